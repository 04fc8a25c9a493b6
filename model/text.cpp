// SPDX-License-Identifier: Apache-2.0
#include "model/text.h"

#include <cstdint>
#include <cstring>

namespace vorlane::text {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not well-formed.
// Also reports the length of the maximal invalid subpart through `bad` (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp, std::size_t* bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *bad = 1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size())
            return 0;
        const auto b = static_cast<unsigned char>(s[i + j]);
        const unsigned char l = j == 1 ? lo : 0x80;
        const unsigned char h = j == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return 0;
        value = (value << 6) | (b & 0x3F);
        *bad = j + 1;
    }
    *cp = value;
    return need + 1;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Start of the last code point that ends at `end` (exclusive), or npos when it is not valid.
std::size_t last_code_point(std::string_view s, std::size_t end, char32_t* cp) {
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const std::size_t start = end - back;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80)
            continue;
        std::size_t bad;
        const std::size_t len = utf8_sequence(s, start, cp, &bad);
        return len == back ? start : std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string trim_left(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_sequence(s, i, &cp, &bad);
        if (len == 0 || !is_unicode_space(cp))
            break;
        i += len;
    }
    return std::string(s.substr(i));
}

std::string trim_right(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        char32_t cp;
        const std::size_t start = last_code_point(s, end, &cp);
        if (start == std::string_view::npos || !is_unicode_space(cp))
            break;
        end = start;
    }
    return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) {
    return trim_left(trim_right(s));
}

std::optional<std::string> hex_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 2);
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_ascii_space(s[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= s.size())
            return std::nullopt;
        const int hi = hex_value(s[i]);
        const int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // Bodies run to megabytes: write into a sized buffer rather than append per digit.
    std::string out(bytes.size() * 2, '\0');
    char* p = out.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = digits[b >> 4];
        *p++ = digits[b & 0x0F];
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs, eight bytes at a time: dissector output is mostly ASCII.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_sequence(s, i, &cp, &bad);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_sequence(s, i, &cp, &bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
    // Escaped bytes and literal text are decoded as separate runs, so an escape can never
    // complete (or be swallowed by) an invalid literal byte next to it.
    std::string out, run;
    out.reserve(s.size());
    bool escaped = false;
    auto flush = [&] {
        out += utf8_lossy(run);
        run.clear();
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                if (!escaped)
                    flush();
                escaped = true;
                run += static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        if (escaped)
            flush();
        escaped = false;
        run += (plus_as_space && c == '+') ? ' ' : c;
    }
    flush();
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty())
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string display_key(const std::optional<std::string>& key) {
    return key ? *key : std::string(absent_display);
}

std::string display_status(const std::optional<std::string>& code) {
    return code && *code != "None" ? *code : std::string(absent_display);
}

}  // namespace vorlane::text
