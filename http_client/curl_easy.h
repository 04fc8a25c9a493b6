// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every HTTP exchange of the program shares over libcurl: the process-wide start, owned
// handles and header lists, options that fail loudly, and the transport rules (TLS always
// verified, the CA file or VORLANE_CA_BUNDLE, a proxy by URL scheme). Internal to the libraries
// that send requests (replay, review); never prints.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace vorlane::http {

// Starts libcurl once per process; safe from any thread (curl_global_init is not). Throws
// vorlane::Error when libcurl cannot start.
void global_init();

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;

// A fresh handle; throws vorlane::Error when libcurl cannot make one.
EasyHandle new_handle();

// Header lines in the order added, for CURLOPT_HTTPHEADER.
class HeaderList {
public:
    void add(const std::string& line);  // throws vorlane::Error when out of memory
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, ListCloser> list_;
};

[[noreturn]] void throw_curl_error(CURLcode rc);

// curl_easy_setopt that throws vorlane::Error with libcurl's reason. `value` must have the type
// the option takes (long, curl_off_t, a pointer, a callback).
template <class T>
void set_option(CURL* curl, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK)
        throw_curl_error(rc);
}

// libcurl reads 0 ms as "no limit"; an exchange of the program always has one.
long at_least_1ms(std::chrono::milliseconds ms);

// TLS verified for the origin and for a proxy; the CA file, else the VORLANE_CA_BUNDLE file,
// else the system's; the proxy `proxies` names for `scheme` ("http", "https"), else the
// environment's (libcurl reads http_proxy, https_proxy, no_proxy, ...).
void secure_transport(CURL* curl, const std::optional<std::string>& ca_file,
                      const std::map<std::string, std::string>& proxies, const std::string& scheme);

}  // namespace vorlane::http
