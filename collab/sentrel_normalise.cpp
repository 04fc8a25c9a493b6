// SPDX-License-Identifier: Apache-2.0
#include "collab/sentrel_normalise.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::sentrel::detail {
namespace {

const icu::Normalizer2& nfkc() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || n == nullptr)
            throw Error(std::string("sentrel: the Unicode NFKC data cannot be loaded (") +
                        u_errorName(status) + ")");
        return n;
    }();
    return *instance;
}

// Look-alikes that NFKC keeps but best-fit code pages and some servers read as ASCII.
char32_t best_fit(char32_t cp) {
    switch (cp) {
        case 0x2215:  // division slash
        case 0x2044:  // fraction slash
            return '/';
        case 0x2216:  // set minus
            return '\\';
        default:
            return cp;
    }
}

// The compatibility form of `cp` (NFKC, then best_fit) into `out`, when it differs from `cp`:
// full-width and small forms, ligatures, dot leaders and the like become what servers,
// databases and browsers that fold them read.
bool compatibility_form(char32_t cp, std::u32string& out) {
    out.clear();
    if (const char32_t b = best_fit(cp); b != cp) {
        out.push_back(b);
        return true;
    }
    // Only a code point whose NFKC quick check says "no" changes when it stands alone: a
    // "maybe" needs a code point before it to compose with.
    if (u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NFKC_QUICK_CHECK) != UNORM_NO)
        return false;
    const icu::Normalizer2& n = nfkc();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString folded =
        n.normalize(icu::UnicodeString(static_cast<UChar32>(cp)), status);
    if (U_FAILURE(status))
        return false;
    auto utf8_length = [](char32_t c) -> std::size_t {
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    };
    std::size_t bytes = 0;
    for (int32_t k = 0; k < folded.length();) {
        const UChar32 c = folded.char32At(k);
        out.push_back(best_fit(static_cast<char32_t>(c)));
        bytes += utf8_length(out.back());
        k += U16_LENGTH(c);
    }
    // Forms that fold to ASCII never grow; keeping only those that do not (so not U+FDFA's
    // eighteen letters) means decoding never lengthens a target, whatever it holds.
    if (bytes > utf8_length(cp))
        return false;
    return !(out.size() == 1 && out[0] == cp);
}

// The code point of the well-formed UTF-8 sequence at t[i] and its length, or 0.
std::size_t utf8_at(const std::string& t, std::size_t i, char32_t* cp) {
    const auto b = static_cast<unsigned char>(t[i]);
    std::size_t len;
    char32_t v, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > t.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(t[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (c & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

// Writes into `out` what a pass produced, keeping each byte's origin.
struct Writer {
    Variant& out;
    std::uint16_t& steps;

    // Starts `out` as a copy of in[0, first).
    Writer(Variant& o, const Variant& in, std::size_t first, std::uint16_t& s) : out(o), steps(s) {
        out.text.assign(in.text, 0, first);
        out.origin.resize(first);
        if (in.origin.empty()) {
            for (std::size_t i = 0; i < first; ++i)
                out.origin[i] = static_cast<std::uint32_t>(i);
        } else {
            std::copy_n(in.origin.begin(), first, out.origin.begin());
        }
    }
    void put(char c, std::uint32_t origin) {
        out.text.push_back(c);
        out.origin.push_back(origin);
    }
    // A decoded code point, in its compatibility form.
    void put_code_point(char32_t cp, std::uint32_t origin) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp >= 0x80 && compatibility_form(cp, folded)) {
            steps |= step_fold;
            for (const char32_t c : folded)
                put_utf8(c, origin);
            return;
        }
        put_utf8(cp, origin);
    }
    void put_utf8(char32_t cp, std::uint32_t origin) {
        if (cp < 0x80) {
            put(static_cast<char>(cp), origin);
        } else if (cp < 0x800) {
            put(static_cast<char>(0xC0 | (cp >> 6)), origin);
            put(static_cast<char>(0x80 | (cp & 0x3F)), origin);
        } else if (cp < 0x10000) {
            put(static_cast<char>(0xE0 | (cp >> 12)), origin);
            put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), origin);
            put(static_cast<char>(0x80 | (cp & 0x3F)), origin);
        } else {
            put(static_cast<char>(0xF0 | (cp >> 18)), origin);
            put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), origin);
            put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), origin);
            put(static_cast<char>(0x80 | (cp & 0x3F)), origin);
        }
    }
    std::u32string folded;
};

// One round of percent-decoding: %XX, IIS's %uXXXX and, in the first round, "+" as a blank.
// `classic` tells whether %XX or "+" was among what it decoded.
bool percent_round(const Variant& in, Variant& out, bool plus, std::uint16_t& steps,
                   bool& classic) {
    classic = false;
    const std::string& t = in.text;
    const std::size_t n = t.size();
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        if ((t[i] == '%' && i + 2 < n) || (plus && t[i] == '+')) {
            first = i;
            break;
        }
    }
    if (first == n)
        return false;
    Writer w(out, in, first, steps);
    bool changed = false;
    for (std::size_t i = first; i < n;) {
        const std::uint32_t origin = in.origin_of(i);
        const char c = t[i];
        if (c == '%' && i + 2 < n) {
            const int h = text::hex_value(t[i + 1]), l = text::hex_value(t[i + 2]);
            if (h >= 0 && l >= 0) {
                w.put(static_cast<char>(h * 16 + l), origin);
                i += 3;
                changed = classic = true;
                continue;
            }
            if ((t[i + 1] == 'u' || t[i + 1] == 'U') && i + 5 < n) {
                int v = 0;
                bool ok = true;
                for (std::size_t k = i + 2; k < i + 6 && ok; ++k) {
                    const int d = text::hex_value(t[k]);
                    ok = d >= 0;
                    v = v * 16 + d;
                }
                if (ok) {
                    w.put_code_point(static_cast<char32_t>(v), origin);
                    i += 6;
                    steps |= step_percent_u;
                    changed = true;
                    continue;
                }
            }
        } else if (plus && c == '+') {
            w.put(' ', origin);
            ++i;
            changed = classic = true;
            continue;
        }
        w.put(c, origin);
        ++i;
    }
    return changed;
}

// Compatibility forms written as UTF-8 (＜script＞, ．．／), folded as the escaped ones are.
bool fold_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    std::optional<Writer> w;
    std::u32string folded;
    for (std::size_t i = 0; i < n;) {
        char32_t cp = 0;
        const std::size_t len = static_cast<unsigned char>(t[i]) < 0x80 ? 1 : utf8_at(t, i, &cp);
        if (len > 1 && compatibility_form(cp, folded)) {
            if (!w) {
                w.emplace(out, in, i, steps);
                steps |= step_fold;
            }
            for (const char32_t c : folded)
                w->put_utf8(c, in.origin_of(i));
        } else if (w) {
            for (std::size_t k = 0; k < std::max<std::size_t>(len, 1); ++k)
                w->put(t[i + k], in.origin_of(i + k));
        }
        i += std::max<std::size_t>(len, 1);
    }
    return w.has_value();
}

// Overlong UTF-8 forms of ASCII (%c0%ae for "."), which old servers decoded.
bool overlong_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    auto cont = [&](std::size_t i) { return i < n && (u(i) & 0xC0) == 0x80; };
    auto at = [&](std::size_t i) -> int {  // length of an overlong ASCII form at i, or 0
        if ((u(i) == 0xC0 || u(i) == 0xC1) && cont(i + 1))
            return 2;
        if (u(i) == 0xE0 && i + 1 < n && u(i + 1) == 0x80 && cont(i + 2))
            return 3;
        return 0;
    };
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (u(i) >= 0xC0 && at(i)) {
            first = i;
            break;
        }
    }
    if (first == n)
        return false;
    steps |= step_overlong;
    Writer w(out, in, first, steps);
    for (std::size_t i = first; i < n;) {
        const int len = u(i) >= 0xC0 ? at(i) : 0;
        if (len == 2) {
            w.put(static_cast<char>(((u(i) & 0x1F) << 6) | (u(i + 1) & 0x3F)), in.origin_of(i));
        } else if (len == 3) {
            w.put(static_cast<char>(u(i + 2) & 0x3F), in.origin_of(i));
        } else {
            w.put(t[i], in.origin_of(i));
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(len);
    }
    return true;
}

struct Entity {
    const char* name;
    char32_t cp;
};
// Named references that rebuild markup, script or paths; others stay as written.
constexpr Entity entities[] = {
    {"lt", '<'},     {"gt", '>'},     {"quot", '"'},     {"apos", '\''},  {"amp", '&'},
    {"nbsp", 0xA0},  {"tab", '\t'},   {"newline", '\n'}, {"colon", ':'},  {"semi", ';'},
    {"lpar", '('},   {"rpar", ')'},   {"sol", '/'},      {"bsol", '\\'},  {"grave", '`'},
    {"lsqb", '['},   {"rsqb", ']'},   {"lbrack", '['},   {"rbrack", ']'}, {"lcub", '{'},
    {"rcub", '}'},   {"lbrace", '{'}, {"rbrace", '}'},   {"excl", '!'},   {"quest", '?'},
    {"num", '#'},    {"percnt", '%'}, {"equals", '='},   {"plus", '+'},   {"comma", ','},
    {"period", '.'}, {"ast", '*'},    {"lowbar", '_'},   {"Hat", '^'},    {"vert", '|'},
    {"verbar", '|'}, {"dollar", '$'}, {"commat", '@'},   {"hyphen", '-'}, {"dash", '-'},
};

// The length of a character reference at t[i] == '&' and its code point, or 0.
std::size_t entity_at(const std::string& t, std::size_t i, char32_t* cp) {
    const std::size_t n = t.size();
    std::size_t j = i + 1;
    if (j < n && t[j] == '#') {
        ++j;
        const bool hex = j < n && (t[j] == 'x' || t[j] == 'X');
        if (hex)
            ++j;
        const std::size_t digits = j;
        while (j < n && t[j] == '0')
            ++j;  // browsers accept any number of leading zeros
        const std::size_t significant = j;
        std::uint32_t v = 0;
        while (j < n && j - significant < 8) {
            const int d =
                hex ? text::hex_value(t[j]) : (t[j] >= '0' && t[j] <= '9' ? t[j] - '0' : -1);
            if (d < 0)
                break;
            v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            ++j;
        }
        if (j == digits)
            return 0;
        if (j < n && t[j] == ';')
            ++j;
        *cp = v > 0x10FFFF ? 0xFFFD : v;
        return j - i;
    }
    const std::size_t name = j;
    while (j < n && j - name < 8 && ((t[j] | 0x20) >= 'a' && (t[j] | 0x20) <= 'z'))
        ++j;
    if (j == name || j >= n || t[j] != ';')
        return 0;
    const std::string_view word(t.data() + name, j - name);
    for (const auto& e : entities) {
        if (word == e.name) {
            *cp = e.cp;
            return j + 1 - i;
        }
    }
    return 0;
}

// Decodes the escapes that start with `lead` and stand for one code point; `escape_at(i, &cp)`
// is the length of the escape at t[i] == lead and its code point, or 0.
template <typename EscapeAt>
bool code_point_pass(const Variant& in, Variant& out, char lead, std::uint16_t step,
                     std::uint16_t& steps, EscapeAt&& escape_at) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    char32_t cp;
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == lead && escape_at(i, &cp)) {
            first = i;
            break;
        }
    }
    if (first == n)
        return false;
    steps |= step;
    Writer w(out, in, first, steps);
    for (std::size_t i = first; i < n;) {
        const std::size_t len = t[i] == lead ? escape_at(i, &cp) : 0;
        if (len) {
            w.put_code_point(cp, in.origin_of(i));
            i += len;
        } else {
            w.put(t[i], in.origin_of(i));
            ++i;
        }
    }
    return true;
}

bool entity_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    return code_point_pass(
        in, out, '&', step_html, steps,
        [&t = in.text](std::size_t i, char32_t* cp) { return entity_at(t, i, cp); });
}

// JavaScript escapes (\x3c, \u003c) that script sinks and URL parsers decode.
bool js_escape_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    return code_point_pass(in, out, '\\', step_js, steps,
                           [&](std::size_t i, char32_t* cp) -> std::size_t {
                               if (t[i] != '\\' || i + 1 >= n)
                                   return 0;
                               const std::size_t digits = t[i + 1] == 'x' || t[i + 1] == 'X'   ? 2
                                                          : t[i + 1] == 'u' || t[i + 1] == 'U' ? 4
                                                                                               : 0;
                               if (!digits || i + 1 + digits >= n)
                                   return 0;
                               char32_t v = 0;
                               for (std::size_t k = i + 2; k < i + 2 + digits; ++k) {
                                   const int d = text::hex_value(t[k]);
                                   if (d < 0)
                                       return 0;
                                   v = v * 16 + static_cast<char32_t>(d);
                               }
                               *cp = v;
                               return 2 + digits;
                           });
}

// Backslash as slash (Windows paths, IIS) and NUL bytes dropped (they split keywords).
bool slash_nul_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == '\\' || t[i] == '\0') {
            first = i;
            break;
        }
    }
    if (first == n)
        return false;
    Writer w(out, in, first, steps);
    for (std::size_t i = first; i < n; ++i) {
        if (t[i] == '\0') {
            steps |= step_nul;
            continue;
        }
        if (t[i] == '\\')
            steps |= step_backslash;
        w.put(t[i] == '\\' ? '/' : t[i], in.origin_of(i));
    }
    return true;
}

bool comment_pass(const Variant& in, Variant& out, std::uint16_t& steps) {
    const std::string& t = in.text;
    const std::size_t n = t.size();
    const std::size_t first = t.find("/*");
    if (first == std::string::npos)
        return false;
    Writer w(out, in, first, steps);
    int versioned_open = 0;
    bool changed = false;
    for (std::size_t i = first; i < n;) {
        if (t[i] == '/' && i + 1 < n && t[i + 1] == '*') {
            if (i + 2 < n && t[i + 2] == '!') {
                w.put(' ', in.origin_of(i));
                i += 3;
                for (int k = 0; k < 6 && i < n && t[i] >= '0' && t[i] <= '9'; ++k)
                    ++i;
                ++versioned_open;
                changed = true;
                continue;
            }
            const std::size_t close = t.find("*/", i + 2);
            if (close != std::string::npos) {
                w.put(' ', in.origin_of(i));
                i = close + 2;
                changed = true;
                continue;
            }
        } else if (versioned_open > 0 && t[i] == '*' && i + 1 < n && t[i + 1] == '/') {
            w.put(' ', in.origin_of(i));
            i += 2;
            --versioned_open;
            continue;
        }
        w.put(t[i], in.origin_of(i));
        ++i;
    }
    if (changed)
        steps |= step_comment;
    return changed;
}

// Which passes a text needs, found in one look at every byte.
struct Needs {
    bool percent = false, plus = false, entity = false, backslash = false, nul = false,
         overlong = false, comment = false, utf7 = false, non_ascii = false;
};

// Bytes that make a pass necessary; most bytes of a request target are none of them.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'%', '+', '&', '\\', '\0', '/'})
        t[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = true;
    return t;
}();

Needs needs_of(std::string_view s) {
    Needs n;
    const std::size_t size = s.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!special_bytes[c])
            continue;
        switch (c) {
            case '%':
                n.percent = true;
                break;
            case '+':
                n.plus = true;
                if (i + 1 < size && (s[i + 1] == 'A' || s[i + 1] == 'a'))
                    n.utf7 = true;
                break;
            case '&':
                n.entity = true;
                break;
            case '\\':
                n.backslash = true;
                break;
            case '\0':
                n.nul = true;
                break;
            case '/':
                if (i + 1 < size && s[i + 1] == '*')
                    n.comment = true;
                break;
            default:
                n.non_ascii = true;
                if (c == 0xC0 || c == 0xC1 || c == 0xE0)
                    n.overlong = true;
                break;
        }
    }
    return n;
}

}  // namespace

// Decoding repeats until nothing changes, within these bounds: no client encodes that deep,
// and each round costs one pass over the target.
constexpr int max_percent_rounds = 16;
constexpr int max_decoding_rounds = 8;  // of the whole chain, which can reveal new escapes

void normalise(std::string_view target, Normalised& out) {
    out.has_uncommented = false;
    out.decoded_is_original = true;
    out.trail = {};
    Variant& cur = out.decoded;
    Needs need = needs_of(target);
    out.raw_worthy = need.percent || need.backslash || need.utf7;
    if (!need.percent && !need.plus && !need.entity && !need.backslash && !need.nul &&
        !need.overlong && !need.comment && !need.non_ascii)
        return;
    cur.text.assign(target);
    cur.origin.clear();
    Variant& tmp = out.uncommented;  // free until the last step
    // Each change counts; a pass that has already seen the text as it is now has nothing to do.
    int changes = 0, needs_seen = 0;
    std::uint16_t& steps = out.trail.steps;
    auto run = [&](bool (*pass)(const Variant&, Variant&, std::uint16_t&), int& seen) {
        if (seen == changes)
            return;
        seen = changes;
        if (pass(cur, tmp, steps)) {
            std::swap(cur.text, tmp.text);
            std::swap(cur.origin, tmp.origin);
            ++changes;
        }
    };
    auto refresh_needs = [&] {
        if (needs_seen != changes) {
            need = needs_of(cur.text);  // decoding reveals what it hid
            needs_seen = changes;
        }
    };
    int percent_seen = -1, overlong_seen = -1, entity_seen = -1, fold_seen = -1;
    int percent_rounds = 0;
    for (int round = 0; round < max_decoding_rounds; ++round) {
        const int before = changes;
        // "+" is a blank only in the form encoding of the target as sent.
        if ((need.percent || (need.plus && percent_rounds == 0)) && percent_seen != changes) {
            bool classic = false;
            while (percent_rounds < max_percent_rounds &&
                   percent_round(cur, tmp, percent_rounds == 0, steps, classic)) {
                std::swap(cur.text, tmp.text);
                std::swap(cur.origin, tmp.origin);
                ++percent_rounds;
                if (classic) {
                    steps |= step_percent;
                    ++out.trail.percent_rounds;
                }
                ++changes;
                if (cur.text.find('%') == std::string::npos)
                    break;
            }
            percent_seen = changes;
            refresh_needs();
        }
        if (need.overlong)
            run(overlong_pass, overlong_seen);
        if (need.entity)
            run(entity_pass, entity_seen);
        if (need.non_ascii || need.overlong)
            run(fold_pass, fold_seen);
        refresh_needs();
        if (changes == before)
            break;
    }
    int once = -1;
    if (need.backslash)
        run(js_escape_pass, once);
    once = -1;
    if (need.backslash || need.nul)
        run(slash_nul_pass, once);
    out.decoded_is_original = changes == 0;
    if (need.comment || (changes > 0 && cur.text.find("/*") != std::string::npos)) {
        std::uint16_t comment_steps = 0;
        out.has_uncommented = comment_pass(cur, out.uncommented, comment_steps);
    }
}

std::string trail_text(Trail t) {
    if (t.steps == 0)
        return "as received";
    std::string s;
    auto add = [&](std::uint16_t step, std::string_view name) {
        if (!(t.steps & step))
            return;
        if (!s.empty())
            s += " → ";
        s += name;
        if (step == step_percent && t.percent_rounds > 1)
            s += " x" + std::to_string(t.percent_rounds);
    };
    add(step_percent, "percent-decoded");
    add(step_percent_u, "%u-decoded");
    add(step_overlong, "overlong UTF-8 folded");
    add(step_html, "HTML references decoded");
    add(step_fold, "full-width folded");
    add(step_js, "JavaScript escapes decoded");
    add(step_backslash, "backslash as slash");
    add(step_nul, "NUL removed");
    add(step_comment, "SQL comment removed");
    return s;
}

Span original_span(const Variant& v, std::size_t begin, std::size_t end,
                   std::size_t original_size) {
    const std::size_t n = v.text.size();
    if (begin >= n)
        return {original_size, original_size};
    const std::size_t b = v.origin_of(begin);
    if (end <= begin)
        return {b, b};
    const std::uint32_t last = v.origin_of(end - 1);
    std::size_t k = end;
    while (k < n && v.origin_of(k) == last)
        ++k;
    const std::size_t e = k < n ? v.origin_of(k) : original_size;
    return {b, std::max(e, b)};
}

}  // namespace vorlane::sentrel::detail
