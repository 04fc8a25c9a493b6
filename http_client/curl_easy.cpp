// SPDX-License-Identifier: Apache-2.0

#include "http_client/curl_easy.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "model/error.h"

namespace vorlane::http {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw Error(curl_easy_strerror(rc));
    });
}

EasyHandle new_handle() {
    EasyHandle handle(curl_easy_init());
    if (!handle)
        throw Error("cannot create an HTTP client handle");
    return handle;
}

void HeaderList::add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (next == nullptr)
        throw Error("out of memory while building the header fields");
    (void)list_.release();  // `next` heads the same chain
    list_.reset(next);
}

void throw_curl_error(CURLcode rc) {
    throw Error(curl_easy_strerror(rc));
}

long at_least_1ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, LONG_MAX));
}

void secure_transport(CURL* curl, const std::optional<std::string>& ca_file,
                      const std::map<std::string, std::string>& proxies,
                      const std::string& scheme) {
    set_option(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_option(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set_option(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    std::optional<std::string> ca = ca_file;
    if (!ca) {
        if (const char* env = std::getenv("VORLANE_CA_BUNDLE"); env != nullptr && *env != '\0')
            ca = env;
    }
    if (ca) {
        set_option(curl, CURLOPT_CAINFO, ca->c_str());
        set_option(curl, CURLOPT_PROXY_CAINFO, ca->c_str());
    }
    if (const auto it = proxies.find(scheme); it != proxies.end() && !it->second.empty())
        set_option(curl, CURLOPT_PROXY, it->second.c_str());
}

}  // namespace vorlane::http
