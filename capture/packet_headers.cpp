// SPDX-License-Identifier: Apache-2.0
// Header entries of packet objects, and the path of a URI.

#include <string>

#include "capture/packet.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

constexpr std::string_view display_separator = ": ";

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

OptText PacketField::display_key() const {
    const auto at = showname.find(display_separator);
    if (!has_showname || at == std::string::npos)
        return std::nullopt;
    return showname.substr(0, at);
}

OptText PacketField::display_value() const {
    const auto at = showname.find(display_separator);
    if (!has_showname || at == std::string::npos)
        return std::nullopt;
    return showname.substr(at + display_separator.size());
}

Headers processing_head_json(const std::vector<const PacketField*>& header_string) {
    HeaderMap headers;
    for (const PacketField* entry : header_string) {
        if (!entry)
            return std::string();
        auto key = entry->display_key();
        auto value = entry->display_value();
        if (!key || !value)
            return std::string();
        // The dissector writes line ends as the escapes \n and \r; real control characters
        // are part of the value.
        std::string cleaned = text::replace_all(*value, "\\n", "");
        cleaned = text::replace_all(cleaned, "\\r", "");
        headers.insert_or_assign(std::move(*key), std::move(cleaned));
    }
    return headers;
}

std::string uri_path(std::string_view uri) {
    std::string_view rest = uri;
    // Scheme: letters first, then scheme characters up to the first ":".
    if (const auto colon = rest.find(':');
        colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon; ++i)
            scheme = scheme && is_scheme_char(rest[i]);
        if (scheme)
            rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        const auto end = rest.find_first_of("/?#", 2);
        const std::string_view authority =
            rest.substr(2, end == std::string_view::npos ? end : end - 2);
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close)
            throw ParseError("invalid IPv6 address in the authority of URI '" + std::string(uri) +
                             "'");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    // A ";"-parameter part belongs to the last segment only.
    const auto last_slash = rest.rfind('/');
    const auto params = rest.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    return std::string(rest.substr(0, params));
}

}  // namespace vorlane::tarvik
