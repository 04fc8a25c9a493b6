// SPDX-License-Identifier: Apache-2.0
// The display text of an answer, and the character-set rules for its body (ICU).

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include "model/error.h"
#include "model/text.h"
#include "replay/kestrix.h"
#include "replay/replay_internal.h"

namespace vorlane::kestrix {
namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

struct DetectorCloser {
    void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// Every byte sequence the charset cannot map becomes U+FFFD. ICU's own substitute callback
// writes U+001A for some single-byte charsets, which would hide the damage.
void to_unicode_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                        UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR)
        return;  // reset, close, clone: nothing to write
    static const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// The charset ICU detects in the bytes, or "" when it finds none.
std::string detect_charset(const std::string& body) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> det(ucsdet_open(&err));
    if (U_FAILURE(err))
        return {};
    // The detector reads at most an int32_t's worth; the first megabyte is plenty.
    const auto sample = static_cast<int32_t>(std::min<std::size_t>(body.size(), 1 << 20));
    ucsdet_setText(det.get(), body.data(), sample, &err);
    const UCharsetMatch* match = ucsdet_detect(det.get(), &err);
    if (U_FAILURE(err) || match == nullptr)
        return {};
    const char* name = ucsdet_getName(match, &err);
    return U_FAILURE(err) || name == nullptr ? std::string() : std::string(name);
}

// Converts `bytes` from `charset` to UTF-8. nullopt when ICU does not know the charset.
std::optional<std::string> convert_to_utf8(const std::string& bytes, const std::string& charset) {
    UErrorCode err = U_ZERO_ERROR;
    Converter source(ucnv_open(charset.c_str(), &err));
    if (U_FAILURE(err))
        return std::nullopt;
    Converter utf8(ucnv_open("UTF-8", &err));
    if (U_FAILURE(err))
        throw Error(std::string("cannot open the UTF-8 converter: ") + u_errorName(err));
    ucnv_setToUCallBack(source.get(), to_unicode_replace, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err))
        throw Error(std::string("cannot set up the ") + charset +
                    " converter: " + u_errorName(err));

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    const char* src = bytes.data();
    const char* const src_end = src + bytes.size();
    UChar pivot[4096];
    UChar* pivot_source = pivot;
    UChar* pivot_target = pivot;
    char buffer[16384];
    bool reset = true;
    while (true) {
        char* target = buffer;
        err = U_ZERO_ERROR;
        ucnv_convertEx(utf8.get(), source.get(), &target, buffer + sizeof buffer, &src, src_end,
                       pivot, &pivot_source, &pivot_target, pivot + std::size(pivot),
                       static_cast<UBool>(reset), true, &err);
        reset = false;
        out.append(buffer, static_cast<std::size_t>(target - buffer));
        if (err == U_BUFFER_OVERFLOW_ERROR)
            continue;
        if (U_FAILURE(err))
            throw Error("cannot decode the body as " + charset + ": " + u_errorName(err));
        return out;
    }
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string strip_quotes(std::string s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\''))
        s.erase(0, 1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\''))
        s.pop_back();
    return s;
}

}  // namespace

std::string decode_body(const std::string& body, const OptText& content_type) {
    if (body.empty())
        return {};
    std::string charset;
    if (content_type) {
        const std::string& ct = *content_type;
        std::size_t semi = ct.find(';');
        const std::string media = ascii_lower(text::trim(ct.substr(0, semi)));
        while (semi != std::string::npos) {
            const std::size_t next = ct.find(';', semi + 1);
            const std::string param = ct.substr(semi + 1, next - semi - 1);
            const std::size_t eq = param.find('=');
            if (eq != std::string::npos &&
                ascii_lower(text::trim(param.substr(0, eq))) == "charset")
                charset = strip_quotes(text::trim(param.substr(eq + 1)));
            semi = next;
        }
        if (charset.empty()) {
            if (media.find("text") != std::string::npos) {
                charset = "ISO-8859-1";
            } else if (media.find("application/json") != std::string::npos) {
                charset = "UTF-8";
            }
        }
    }
    if (charset.empty())
        charset = detect_charset(body);
    if (charset.empty())
        charset = "UTF-8";
    if (auto decoded = convert_to_utf8(body, charset))
        return *std::move(decoded);
    return text::utf8_lossy(body);  // a charset ICU does not know: read the bytes as UTF-8
}

std::string process_response(const Answer& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status_code) + "\n";
    OptText content_type;
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += value;
        out += '\n';
        if (!content_type && detail::ascii_iequals(name, "Content-Type"))
            content_type = value;
    }
    out += '\n';
    out += decode_body(response.body, content_type);
    if (response.body_cut)
        out += "\n[响应体过长，只显示前 " + std::to_string(response.body.size()) + " 字节]";
    return out;
}

}  // namespace vorlane::kestrix
