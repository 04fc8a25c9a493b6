// SPDX-License-Identifier: Apache-2.0
// Replay of a record: reads the fields it needs, in order, and fails before anything is sent.

#include "replay/kestrix.h"

#include <string>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::kestrix {
namespace {

const std::string& need(const OptText& field, const char* key) {
    if (!field)
        throw ParseError(std::string("HTTP record has no \"") + key + "\"");
    return *field;
}

HeaderMap need_headers(const HttpRecord& r) {
    if (const HeaderMap* map = header_map(r))
        return *map;
    const auto& text = std::get<std::string>(r.headers);
    // The empty text stands for headers a record builder could not read: send none.
    if (text.empty())
        return {};
    throw ParseError("HTTP record's \"headers\" is text, not a header mapping: \"" +
                     text::utf8_lossy(text.substr(0, 40)) + (text.size() > 40 ? "...\"" : "\""));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where and why hex_decode refused the text, for the error message.
std::string hex_fault(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_space(s[i])) {
            ++i;
            continue;
        }
        if (!is_hex_digit(s[i]))
            return "character '" + text::utf8_lossy(s.substr(i, 1)) + "' at offset " +
                   std::to_string(i);
        if (i + 1 >= s.size())
            return "a lone last digit at offset " + std::to_string(i);
        if (!is_hex_digit(s[i + 1]))
            return "character '" + text::utf8_lossy(s.substr(i + 1, 1)) + "' at offset " +
                   std::to_string(i + 1);
        i += 2;
    }
    return "unreadable digits";
}

std::string decode_file_data(const std::string& file_data) {
    auto body = text::hex_decode(file_data);
    if (!body)
        throw ParseError("HTTP record's \"file_data\" is not hexadecimal text: " +
                         hex_fault(file_data));
    return *std::move(body);
}

}  // namespace

std::optional<Outcome> replay_record(const HttpRecord& result, const ProxyMap& proxies,
                                     const ReplayOptions& options) {
    const std::string& method = need(result.method, "method");
    if (method == "GET") {
        const std::string& url = need(result.url, "url");
        const HeaderMap headers = need_headers(result);
        return send_request(url, headers, std::nullopt, proxies, options);
    }
    if (method == "POST") {
        const std::string& url = need(result.url, "url");
        const std::string body = decode_file_data(need(result.file_data, "file_data"));
        const HeaderMap headers = need_headers(result);
        return send_request(url, headers, body, proxies, options);
    }
    return std::nullopt;
}

std::optional<std::string> build_send(const HttpRecord& result, const ProxyMap& proxies,
                                      const ReplayOptions& options) {
    auto outcome = replay_record(result, proxies, options);
    if (!outcome)
        return std::nullopt;
    return std::move(outcome->text);
}

}  // namespace vorlane::kestrix
