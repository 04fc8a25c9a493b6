// SPDX-License-Identifier: Apache-2.0
#include "collab/sentrel_body.h"

#include <cctype>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "model/json.h"
#include "model/text.h"

namespace vorlane::sentrel::detail {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A media type and the parameters that matter here.
struct MediaType {
    std::string type;  // lower case, without parameters
    std::string charset, boundary;
};

// The value of parameter `name` in a header value such as `form-data; name="q"`, unquoted.
std::string parameter(std::string_view value, std::string_view name, bool* found = nullptr) {
    if (found)
        *found = false;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos) {
        std::string_view rest = trim_ascii(value.substr(i + 1));
        const std::size_t eq = rest.find('=');
        const std::size_t semi = rest.find(';');
        if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi) &&
            lower(trim_ascii(rest.substr(0, eq))) == name) {
            std::string_view v = trim_ascii(rest.substr(eq + 1));
            if (found)
                *found = true;
            if (!v.empty() && v.front() == '"') {
                std::string out;
                for (std::size_t k = 1; k < v.size() && v[k] != '"'; ++k) {
                    if (v[k] == '\\' && k + 1 < v.size())
                        ++k;
                    out.push_back(v[k]);
                }
                return out;
            }
            return std::string(trim_ascii(v.substr(0, v.find(';'))));
        }
        const std::size_t next = value.find(';', i + 1);
        i = next;
    }
    return {};
}

MediaType media_type(std::string_view content_type) {
    MediaType m;
    m.type = lower(trim_ascii(content_type.substr(0, content_type.find(';'))));
    m.charset = lower(parameter(content_type, "charset"));
    m.boundary = parameter(content_type, "boundary");
    return m;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool starts_with(std::string_view s, std::string_view head) {
    return s.substr(0, head.size()) == head;
}

bool is_json(std::string_view t) {
    return t == "application/json" || t == "text/json" || ends_with(t, "+json");
}
bool is_xml(std::string_view t) {
    return t == "application/xml" || t == "text/xml" || ends_with(t, "+xml");
}
bool is_text_like(std::string_view t) {
    return t.empty() || starts_with(t, "text/") || is_json(t) || is_xml(t) ||
           t == "application/x-www-form-urlencoded" || t == "application/javascript" ||
           t == "application/graphql";
}
// Types whose bytes are not text an attacker writes rules against.
bool is_binary(std::string_view t) {
    return starts_with(t, "image/") || starts_with(t, "audio/") || starts_with(t, "video/") ||
           starts_with(t, "font/") || t == "application/octet-stream" || t == "application/zip" ||
           t == "application/gzip" || t == "application/pdf" || t == "application/x-protobuf" ||
           t == "application/protobuf" || starts_with(t, "application/grpc") ||
           t == "application/x-tar" || t == "application/x-7z-compressed" ||
           t == "application/msword" || starts_with(t, "application/vnd.");
}

bool is_utf8_charset(std::string_view c) {
    return c.empty() || c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

// `bytes` in `charset` as UTF-8; `step` names the conversion. A charset ICU does not know
// leaves the bytes as they are.
std::string to_utf8(std::string_view bytes, const std::string& charset, std::string& step) {
    if (is_utf8_charset(charset) || bytes.size() > 0x7FFFFFFFu)
        return std::string(bytes);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(
        ucnv_open(charset.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !cnv)
        return std::string(bytes);
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), cnv.get(), status);
    if (U_FAILURE(status))
        return std::string(bytes);
    std::string out;
    u.toUTF8String(out);
    step = "converted from " + charset;
    for (std::size_t k = step.size() - charset.size(); k < step.size(); ++k)
        step[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(step[k])));
    return out;
}

// Form decoding to bytes: %XX and "+" as a blank, nothing read as UTF-8 yet.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && text::hex_value(s[i + 1]) >= 0 &&
                   text::hex_value(s[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(text::hex_value(s[i + 1]) * 16 + text::hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string field_part(std::string_view name) {
    return name.empty() ? std::string("body") : "body: " + std::string(name);
}

void read_form(std::string_view body, const std::string& charset, BodyPieces& out) {
    const bool utf8 = is_utf8_charset(charset);
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        if (amp == std::string_view::npos)
            amp = body.size();
        const std::string_view pair = body.substr(start, amp - start);
        start = amp + 1;
        const std::size_t eq = pair.find('=');
        const std::string_view raw_name = pair.substr(0, eq);
        const std::string_view raw_value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (raw_value.empty())
            continue;
        std::string ignored;
        const std::string name = to_utf8(form_decode(raw_name), charset, ignored);
        if (utf8) {
            // The scanner percent-decodes it itself, and says so in its trail.
            out.pieces.push_back({field_part(name), std::string(raw_value), ""});
        } else {
            std::string step;
            std::string value = to_utf8(form_decode(raw_value), charset, step);
            out.pieces.push_back(
                {field_part(name), std::move(value), step.empty() ? "" : "form-decoded → " + step});
        }
    }
}

void read_json(const json::Value& v, const std::string& path, BodyPieces& out) {
    if (v.is_string()) {
        out.pieces.push_back({field_part(path), v.get<std::string>(), ""});
    } else if (v.is_object()) {
        for (const auto& [key, item] : v.items())
            read_json(item, path.empty() ? key : path + "." + key, out);
    } else if (v.is_array()) {
        std::size_t i = 0;
        for (const auto& item : v)
            read_json(item, path + "[" + std::to_string(i++) + "]", out);
    }
}

void read_text(std::string_view body, const std::string& charset, BodyPieces& out) {
    std::string step;
    std::string text = to_utf8(body, charset, step);
    out.pieces.push_back({"body", std::move(text), step});
}

void read(const MediaType& m, std::string_view body, BodyPieces& out, bool in_multipart);

// One part of a multipart body: its headers, then its content.
void read_part(std::string_view part, BodyPieces& out) {
    std::size_t head_end = part.find("\r\n\r\n");
    std::size_t skip = 4;
    if (head_end == std::string_view::npos) {
        head_end = part.find("\n\n");
        skip = 2;
    }
    if (head_end == std::string_view::npos)
        return;
    const std::string_view head = part.substr(0, head_end);
    const std::string_view content = part.substr(head_end + skip);
    std::string name, type;
    bool has_filename = false;
    std::size_t line_start = 0;
    while (line_start < head.size()) {
        std::size_t eol = head.find('\n', line_start);
        if (eol == std::string_view::npos)
            eol = head.size();
        const std::string_view line = trim_ascii(head.substr(line_start, eol - line_start));
        line_start = eol + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string field = lower(trim_ascii(line.substr(0, colon)));
        const std::string_view value = trim_ascii(line.substr(colon + 1));
        if (field == "content-disposition") {
            name = parameter(value, "name");
            parameter(value, "filename", &has_filename);
        } else if (field == "content-type") {
            type = std::string(value);
        }
    }
    MediaType m = media_type(type);
    if (is_binary(m.type) || (has_filename && !m.type.empty() && !is_text_like(m.type)))
        return;  // an uploaded file of a binary type
    BodyPieces inner;
    read(m, content, inner, true);
    for (BodyPiece& p : inner.pieces) {
        if (p.part == "body")
            p.part = field_part(name);
        else if (!name.empty())
            p.part = "body: " + name + "." + p.part.substr(6);
        out.pieces.push_back(std::move(p));
    }
}

bool read_multipart(std::string_view body, const std::string& boundary, BodyPieces& out) {
    if (boundary.empty())
        return false;
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos)
        return false;
    while (at != std::string_view::npos) {
        std::size_t start = at + delimiter.size();
        if (body.substr(start, 2) == "--")
            break;  // the closing delimiter
        const std::size_t eol = body.find('\n', start);
        if (eol == std::string_view::npos)
            break;
        start = eol + 1;
        std::size_t next = body.find("\n" + delimiter, start);
        std::size_t end = next == std::string_view::npos ? body.size() : next;
        if (end > start && body[end - 1] == '\r')
            --end;
        read_part(body.substr(start, end - start), out);
        at = next == std::string_view::npos ? next : next + 1;
    }
    return true;
}

void read(const MediaType& m, std::string_view body, BodyPieces& out, bool in_multipart) {
    if (m.type == "application/x-www-form-urlencoded") {
        out.read_as = "form";
        read_form(body, m.charset, out);
        return;
    }
    if (is_json(m.type)) {
        std::string step;
        const std::string text = to_utf8(body, m.charset, step);
        try {
            const json::Value v = json::parse(text);
            out.read_as = "json";
            const std::size_t first = out.pieces.size();
            read_json(v, "", out);
            for (std::size_t k = first; k < out.pieces.size(); ++k)
                out.pieces[k].step = step;
            return;
        } catch (const std::exception&) {
            // Not JSON after all (or nested too deep): the text is still scanned.
        }
    }
    if (m.type == "multipart/form-data" && !in_multipart) {
        out.read_as = "multipart";
        if (read_multipart(body, m.boundary, out))
            return;
    }
    if (is_binary(m.type)) {
        out.read_as = "skipped";
        return;
    }
    out.read_as = is_xml(m.type) ? "xml" : "text";
    read_text(body, m.charset, out);
}

}  // namespace

BodyPieces body_pieces(std::string_view content_type, std::string_view body) {
    BodyPieces out;
    read(media_type(content_type), body, out, false);
    return out;
}

}  // namespace vorlane::sentrel::detail
