// SPDX-License-Identifier: Apache-2.0
#include "rendering/vistel.h"

#include "model/error.h"
#include "model/text.h"

namespace vorlane::vistel {

std::optional<std::string> Specify_save;
std::optional<std::string> request_replay;

namespace {

// A value as the display writes it: the text itself, or "None" when it is absent.
std::string_view shown(const OptText& value) {
    return value ? std::string_view(*value) : "None";
}

const std::string closing_line = "\n" + std::string(50, '=');

std::string header_text(const HttpRecord& r) {
    std::string out;
    if (const auto* map = header_map(r)) {
        bool first = true;
        for (const auto& [name, value] : *map) {
            if (!first)
                out += '\n';
            first = false;
            out += name;
            out += ": ";
            out += value;
        }
        return out;
    }
    if (!std::get<std::string>(r.headers).empty())
        throw ParseError("record of stream " + std::string(shown(r.stream_id)) +
                         ": headers are text, not a header mapping");
    return out;
}

}  // namespace

std::string escape_bytes(std::string_view bytes) {
    const bool apostrophe = bytes.find('\'') != std::string_view::npos;
    const bool quotation = bytes.find('"') != std::string_view::npos;
    const char quote = apostrophe && !quotation ? '"' : '\'';
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 3);
    out += 'b';
    out += quote;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string get_address_info(const HttpRecord& http_data) {
    std::string out;
    if (http_data.http_type == "Response") {
        out = "\n响应的内容：🔗";
        out += shown(http_data.url);
        return out + closing_line;
    }
    // Only the exact key "x_forwarded_for" counts; a text in place of the mapping holds none.
    const std::string* forwarded = nullptr;
    if (const HeaderMap* headers = header_map(http_data)) {
        const auto it = headers->find("x_forwarded_for");
        if (it != headers->end())
            forwarded = &it->second;
    }
    if (forwarded) {
        const std::string_view value = *forwarded;
        out = "\nX-Forwarded-For: ";
        out += text::trim(value.substr(0, value.find(',')));
        out += "\n请求地址: 🔗";
    } else if (!http_data.ip.empty()) {
        out = "\n包头中的源IP地址: ";
        out += http_data.ip;
        out += "\n请求地址: 🔗";
    } else {
        out = "\n请求的内容：🔗";
    }
    out += shown(http_data.url);
    return out + closing_line;
}

std::string complete_data(const HttpRecord& http_data, bool show_body) {
    std::string out;
    if (http_data.http_type == "Request") {
        out += shown(http_data.method);
        out += ' ';
        out += shown(http_data.uri);
        out += ' ';
        out += shown(http_data.http_version);
    } else {
        out += shown(http_data.http_version);
        out += ' ';
        out += shown(http_data.response_code);
        out += ' ';
        out += shown(http_data.response_phrase);
    }
    out += '\n';
    out += header_text(http_data);
    out += "\n\n";
    if (show_body) {
        out += shown(http_data.file_data);
    } else {
        if (!http_data.file_data)
            throw ParseError("record of stream " + std::string(shown(http_data.stream_id)) +
                             ": no body to decode (file_data is absent)");
        if (const auto bytes = text::hex_decode(*http_data.file_data))
            out += escape_bytes(*bytes);
        else
            out += *http_data.file_data;  // not hexadecimal: shown as stored
    }
    return out;
}

std::string visual_output(const HttpRecord& http_data, bool show_body) {
    std::string out = "会话：";
    out += shown(http_data.stream_id);
    out += get_address_info(http_data);
    out += '\n';
    out += complete_data(http_data, show_body);
    out += '\n';
    return out;
}

}  // namespace vorlane::vistel
