// SPDX-License-Identifier: Apache-2.0
#pragma once
// kestrix: resends a recorded request and formats the answer.
//
// Every function may be called from any thread; each call opens its own connections and closes
// them before it returns, and nothing (cookies, connections) carries over between calls.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/record.h"

namespace vorlane::kestrix {

// URL scheme ("http", "https") -> proxy URL. A scheme missing here (or mapped to the empty
// text) uses the proxy settings of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy), as libcurl reads them.
using ProxyMap = std::map<std::string, std::string>;

// The default bound of a response body: 16 MiB.
inline constexpr std::size_t default_max_body_bytes = 16u << 20;

// Limits and trust of one exchange. Durations below 1 ms read as 1 ms: the limits cannot be
// switched off.
struct ReplayOptions {
    std::chrono::milliseconds connect_timeout{10'000};  // TCP and TLS set-up
    std::chrono::milliseconds total_timeout{60'000};    // the whole exchange, redirects included
    long max_redirects = 10;                            // a negative count reads as 0
    // The most body bytes kept, after content decoding: a larger answer (or a compression
    // bomb) is cut there and the transfer stopped, so a hostile server cannot fill the memory.
    std::size_t max_body_bytes = default_max_body_bytes;
    // PEM file of the trusted certificate authorities; unset: VORLANE_CA_BUNDLE when that
    // environment variable is set, otherwise the system's store.
    OptText ca_file;
};

// What the server answered to the last request of a redirect chain.
struct Answer {
    long status_code = 0;
    // In the order received; a name sent more than once (compared without regard to case) is
    // listed once, at its first position, with its values joined by ", ".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // bytes, transfer and content codings already undone
    bool body_cut = false;  // the body was longer than max_body_bytes and was cut there
};

// The result of one exchange: the response text, or the failure message with `failed` set.
struct Outcome {
    std::string text;
    bool failed = false;
};

// Resends the request of a record: GET or POST (exact, upper case) from "method", to "url",
// with "headers" and, for POST, the body decoded from the hexadecimal "file_data". Returns the
// response text or the failure text; nullopt, with nothing sent, for any other method.
// Throws ParseError, with nothing sent, when a field it reads is absent, when "file_data" is
// not hexadecimal text or when "headers" holds non-empty text instead of a mapping.
[[gnu::visibility("default")]] std::optional<std::string> build_send(
    const HttpRecord& result, const ProxyMap& proxies, const ReplayOptions& options = {});

// As build_send, but tells a failed exchange apart from a response.
[[gnu::visibility("default")]] std::optional<Outcome> replay_record(
    const HttpRecord& result, const ProxyMap& proxies, const ReplayOptions& options = {});

// One GET / POST. Returns the response text, or the failure's message text alone.
[[gnu::visibility("default")]] std::string replay_get_request(const std::string& url,
                                                              const HeaderMap& headers,
                                                              const ProxyMap& proxies,
                                                              const ReplayOptions& options = {});
[[gnu::visibility("default")]] std::string replay_post_request(const std::string& url,
                                                               const HeaderMap& headers,
                                                               const std::string& body,
                                                               const ProxyMap& proxies,
                                                               const ReplayOptions& options = {});

// The exchange behind both: `body` is sent (as a POST) when present. Redirects are followed
// up to ReplayOptions::max_redirects; 301, 302 and 303 turn a POST into a GET without a body.
// Once a redirect leaves the origin (scheme, host, port) of `url`, the rest of the chain is
// sent without the recorded Host (the client writes the new host's) and without any field
// whose name, in any case, holds one of: auth, cookie, key, token, secret, sess, passw, pwd,
// csrf, xsrf, credential, signature, jwt, bearer (Authorization, Cookie, X-Api-Key,
// X-Auth-*, X-CSRF-*, PHPSESSID, ...).
[[gnu::visibility("default")]] Outcome send_request(const std::string& url,
                                                    const HeaderMap& headers,
                                                    const std::optional<std::string>& body,
                                                    const ProxyMap& proxies,
                                                    const ReplayOptions& options = {});

// "HTTP/1.1 <status>\n", one "Name: value\n" per header field, "\n", then the body as UTF-8
// text decoded with the character set of the answer's content type (see decode_body).
[[gnu::visibility("default")]] std::string process_response(const Answer& response);

// The body as UTF-8: in the charset the content type names; without one, ISO-8859-1 for a
// type containing "text", UTF-8 for application/json, else the charset detected from the
// bytes. Bytes that do not decode become U+FFFD; a charset ICU does not know reads as UTF-8.
[[gnu::visibility("default")]] std::string decode_body(const std::string& body,
                                                       const OptText& content_type);

// Frees what the TLS library keeps for the calling thread (its error queue). That library
// frees it itself when a thread ends, unless the process has already begun to tear the library
// down, and a pool thread may well end that late; a pool task that sent requests calls this
// before it returns. Harmless anywhere else: the state is made again when it is next needed.
[[gnu::visibility("default")]] void release_thread_state();

}  // namespace vorlane::kestrix
