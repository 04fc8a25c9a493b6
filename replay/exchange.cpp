// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange through libcurl: the request of a record, sent once, and its answer.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "model/text.h"
#include "replay/kestrix.h"
#include "replay/replay_internal.h"

namespace vorlane::kestrix {
namespace {

using detail::ascii_iequals;
using detail::ExchangeError;

// curl_global_init is not safe to run twice at once; the window replays off its UI thread.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw ExchangeError(curl_easy_strerror(rc));
    });
}

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCloser {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

class HeaderList {
public:
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list_.get(), line.c_str());
        if (next == nullptr)
            throw ExchangeError("out of memory while building the header fields");
        (void)list_.release();  // `next` heads the same chain
        list_.reset(next);
    }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, ListCloser> list_;
};

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Throws unless the field can go on the wire as one header line.
void check_field(const std::string& name, const std::string& value) {
    if (name.empty())
        throw ExchangeError("a header field with an empty name cannot be sent");
    for (const char c : name)
        if (!is_token_char(static_cast<unsigned char>(c)))
            throw ExchangeError("header field name '" + text::utf8_lossy(name) +
                                "' cannot be sent: it holds characters not allowed in a name");
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            throw ExchangeError("header field '" + name +
                                "' cannot be sent: its value holds a line break or a NUL byte");
}

bool has_field(const HeaderMap& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name))
            return true;
    return false;
}

// The lower-case scheme of an absolute http or https URL with a host; throws otherwise. libcurl
// itself would guess "http" for a URL without a scheme, so the check comes first.
std::string checked_scheme(const std::string& url) {
    std::unique_ptr<CURLU, UrlCloser> u(curl_url());
    if (!u)
        throw ExchangeError("out of memory while reading the URL");
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK)
        throw ExchangeError("URL rejected: " + std::string(curl_url_strerror(rc)) + " (" +
                            text::utf8_lossy(url) + ")");
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        throw ExchangeError("URL rejected: no scheme (" + text::utf8_lossy(url) + ")");
    const CurlText scheme(raw);
    std::string s = scheme.get();
    if (s != "http" && s != "https")
        throw ExchangeError("Protocol \"" + s +
                            "\" not supported: only http and https are replayed");
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr ||
        *raw == '\0') {
        curl_free(raw);
        throw ExchangeError("URL rejected: no host (" + text::utf8_lossy(url) + ")");
    }
    curl_free(raw);
    return s;
}

// Scheme, host and port of an absolute URL, the port filled in from the scheme.
struct Origin {
    std::string scheme, host, port;
};

Origin origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlCloser> u(curl_url());
    if (!u)
        throw ExchangeError("out of memory while reading the URL");
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw ExchangeError("URL rejected (" + text::utf8_lossy(url) + ")");
    auto part = [&](CURLUPart which, unsigned flags) {
        char* raw = nullptr;
        if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr)
            return std::string();
        const CurlText owned(raw);
        std::string s = owned.get();
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return {part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
            part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool same_origin(const Origin& a, const Origin& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (ascii_iequals(haystack.substr(i, needle.size()), needle))
            return true;
    return false;
}

// Whatever a name's spelling, a field that may authenticate its sender: HTTP's own
// (Authorization, Proxy-Authorization, Cookie) and the custom ones APIs and frameworks name
// after what they carry (X-Api-Key, X-Auth-Token, X-CSRF-Token, X-Session-Id, PHPSESSID, ...):
// any name holding one of these words, in any case. Wide on purpose: a field dropped by
// mistake costs an answer, one sent by mistake leaks a secret.
const std::string_view credential_words[] = {"auth",       "cookie",    "key", "token", "secret",
                                             "sess",       "passw",     "pwd", "csrf",  "xsrf",
                                             "credential", "signature", "jwt", "bearer"};

bool is_credential_field(std::string_view name) {
    for (const std::string_view word : credential_words)
        if (contains_ascii_ci(name, word))
            return true;
    return false;
}

// The fields of `headers` that may go to another origin: none that can carry a credential,
// and no recorded Host, so that libcurl writes the new host's own.
HeaderMap cross_origin_fields(const HeaderMap& headers) {
    HeaderMap out;
    for (const auto& [name, value] : headers)
        if (!ascii_iequals(name, "Host") && !is_credential_field(name))
            out.insert_or_assign(name, value);
    return out;
}

// Header bytes are not promised to be UTF-8; read those that are not as ISO-8859-1.
std::string header_text(const char* bytes) {
    const std::string_view s(bytes == nullptr ? "" : bytes);
    if (text::is_valid_utf8(s))
        return std::string(s);
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

struct BodySink {
    std::string body;
    std::size_t limit = 0;
    bool cut = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    try {
        if (n > sink->limit - sink->body.size()) {
            // Keep what fits and stop the transfer (libcurl reports a write error).
            sink->body.append(data, sink->limit - sink->body.size());
            sink->cut = true;
            return 0;
        }
        sink->body.append(data, n);
    } catch (...) {
        return 0;  // libcurl reports a write error
    }
    return n;
}

long at_least_1ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, LONG_MAX));
}

template <class T>
void set(CURL* curl, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw ExchangeError(curl_easy_strerror(rc));
}

using Clock = std::chrono::steady_clock;

// One request of a redirect chain, not followed: its answer, and in `location` the absolute
// URL that a redirect answer points to.
Answer one_request(const std::string& url, const HeaderMap& headers,
                   const std::optional<std::string>& body, const ProxyMap& proxies,
                   const ReplayOptions& options, Clock::time_point deadline,
                   std::optional<std::string>& location) {
    const std::string scheme = checked_scheme(url);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        throw ExchangeError("Operation timed out after " +
                            std::to_string(at_least_1ms(options.total_timeout)) +
                            " milliseconds, before the redirect to " + text::utf8_lossy(url));

    HeaderList fields;
    for (const auto& [name, value] : headers) {
        check_field(name, value);
        // The body sent is the one declared: the recorded framing does not describe it.
        if (ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding"))
            continue;
        // "Name;" is libcurl's spelling of a field with an empty value ("Name:" removes it).
        fields.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (body) {
        // libcurl would add a form content type and, for larger bodies, wait for a 100.
        if (!has_field(headers, "Content-Type"))
            fields.add("Content-Type:");
        if (!has_field(headers, "Expect"))
            fields.add("Expect:");
    }

    std::unique_ptr<CURL, EasyCloser> handle(curl_easy_init());
    if (!handle)
        throw ExchangeError("cannot create an HTTP client handle");
    CURL* curl = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    BodySink received;
    received.limit = options.max_body_bytes;

    set(curl, CURLOPT_ERRORBUFFER, error);
    set(curl, CURLOPT_NOSIGNAL, 1L);  // signals cannot time out a thread safely
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by exchange(), which decides the fields of each request.
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl reads 0 ms as "no limit"; a replay always has limits.
    set(curl, CURLOPT_CONNECTTIMEOUT_MS,
        std::min(at_least_1ms(options.connect_timeout), at_least_1ms(left)));
    set(curl, CURLOPT_TIMEOUT_MS, at_least_1ms(left));
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    OptText ca_file = options.ca_file;
    if (!ca_file) {
        if (const char* env = std::getenv("VORLANE_CA_BUNDLE"); env != nullptr && *env != '\0')
            ca_file = env;
    }
    if (ca_file) {
        set(curl, CURLOPT_CAINFO, ca_file->c_str());
        set(curl, CURLOPT_PROXY_CAINFO, ca_file->c_str());
    }
    // The recorded fields are HTTP/1 fields; HTTP/2 would rewrite or refuse some of them.
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(curl, CURLOPT_ACCEPT_ENCODING, "");  // every coding libcurl can undo
    set(curl, CURLOPT_USERAGENT, "vorlane-replay");
    set(curl, CURLOPT_FRESH_CONNECT, 1L);
    set(curl, CURLOPT_FORBID_REUSE, 1L);
    set(curl, CURLOPT_HTTPHEADER, fields.get());
    set(curl, CURLOPT_WRITEFUNCTION, append_body);
    set(curl, CURLOPT_WRITEDATA, &received);
    if (const auto it = proxies.find(scheme); it != proxies.end() && !it->second.empty())
        set(curl, CURLOPT_PROXY, it->second.c_str());
    if (body) {
        set(curl, CURLOPT_POST, 1L);
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        set(curl, CURLOPT_POSTFIELDS, body->data());
    } else {
        set(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && received.cut))
        throw ExchangeError(error[0] != '\0' ? error : curl_easy_strerror(rc));

    Answer answer;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status_code);
    location.reset();
    const long code = answer.status_code;
    // The codes libcurl follows; 304 and 305 are no redirects of the request.
    if (code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        char* next = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr)
            location = next;
    }
    // Only the final response of the chain; not proxy CONNECT replies, 1xx or trailers.
    curl_header* previous = nullptr;
    while (curl_header* h = curl_easy_nextheader(curl, CURLH_HEADER, -1, previous)) {
        previous = h;
        std::string name = header_text(h->name);
        std::string value = header_text(h->value);
        bool merged = false;
        for (auto& [n, v] : answer.headers) {
            if (ascii_iequals(n, name)) {
                v += ", ";
                v += value;
                merged = true;
                break;
            }
        }
        if (!merged)
            answer.headers.emplace_back(std::move(name), std::move(value));
    }
    answer.body = std::move(received.body);
    answer.body_cut = received.cut;
    return answer;
}

// The request and its redirect chain. Once a redirect leaves the origin (scheme, host, port)
// of the recorded URL, every later request carries only cross_origin_fields, also back at the
// first origin: the recorded credentials belong to it alone, and another host chose the way.
Answer exchange(const std::string& url, const HeaderMap& headers,
                const std::optional<std::string>& body, const ProxyMap& proxies,
                const ReplayOptions& options) {
    global_init();
    checked_scheme(url);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(at_least_1ms(options.total_timeout));
    const Origin first = origin_of(url);
    const long max_redirects = std::max(0L, options.max_redirects);
    std::string current = url;
    std::optional<std::string> current_body = body;
    std::optional<HeaderMap> stripped;  // set once the chain has left the origin
    for (long followed = 0;; ++followed) {
        std::optional<std::string> location;
        Answer answer = one_request(current, stripped ? *stripped : headers, current_body, proxies,
                                    options, deadline, location);
        if (!location)
            return answer;
        if (followed == max_redirects)
            throw ExchangeError("Maximum (" + std::to_string(max_redirects) +
                                ") redirects followed");
        // As libcurl and browsers do: 301, 302 and 303 turn a POST into a GET without a body.
        const long code = answer.status_code;
        if (current_body && (code == 301 || code == 302 || code == 303))
            current_body.reset();
        if (!stripped && !same_origin(first, origin_of(*location)))
            stripped = cross_origin_fields(headers);
        current = std::move(*location);
    }
}

}  // namespace

Outcome send_request(const std::string& url, const HeaderMap& headers,
                     const std::optional<std::string>& body, const ProxyMap& proxies,
                     const ReplayOptions& options) {
    try {
        return {process_response(exchange(url, headers, body, proxies, options)), false};
    } catch (const std::exception& e) {
        return {e.what(), true};
    } catch (...) {
        return {"the exchange failed for an unknown reason", true};
    }
}

std::string replay_get_request(const std::string& url, const HeaderMap& headers,
                               const ProxyMap& proxies, const ReplayOptions& options) {
    return send_request(url, headers, std::nullopt, proxies, options).text;
}

std::string replay_post_request(const std::string& url, const HeaderMap& headers,
                                const std::string& body, const ProxyMap& proxies,
                                const ReplayOptions& options) {
    return send_request(url, headers, body, proxies, options).text;
}

void release_thread_state() {
    OPENSSL_thread_stop();
}

}  // namespace vorlane::kestrix
