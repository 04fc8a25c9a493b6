// SPDX-License-Identifier: Apache-2.0
// The splitters for the shipped line patterns, and the choice between splitter and pattern.
//
// Each splitter follows its pattern the way the regular-expression engine walks it: at every
// choice it takes the branch the engine tries first, and it declines (the pattern decides) as
// soon as that branch would fail and the engine would go on to try another. So a line it
// accepts gets the groups of the engine's first successful walk, which is the match.
// The access, HAProxy and IIS splitters decline lines with tabs, CR, LF, VT or FF, with invalid
// UTF-8 or longer than 16 KiB: then the only white space the patterns' \s can meet is the
// blank, and no line they take is one the pattern might refuse for its match limits.

#include "log_parsing/line_fields.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/json.h"
#include "model/text.h"

namespace vorlane::lumeno::detail {

// Kept equal to config.yaml; a test checks that they are.
const std::string_view shipped_access_pattern =
    R"re((?:(?<vhost>[A-Za-z0-9.-]+(?::\d+)?) (?=[^\s"]+ \S+ \S+ \[))?"?(?<ip>[^\s,"]+)(?)re"
    R"re(:,\s*[^\s,"]+)*"?(?: [^\s\[]+)*? \S+ \S+ \[(?<time>[^\]]+)\] "(?:(?<method>[A-Za)re"
    R"re(-z][A-Za-z_-]*+) (?<path>(?:[^"\\ ]++|\\.| ++(?!"|HTTP/\d(?:\.\d)? *+"))*+)(?: +)re"
    R"re((?<protocol>HTTP/\d(?:\.\d)?))? *+|(?:[^"\\]++|\\.)*+)" (?<status_code>\d{3}|-)(?: (?<size>\d)re"
    R"re(+|-))?(?: (?:[^\s"]+ )*?"(?<referrer>(?:[^"\\]++|\\.)*+)" "(?<user_agent>(?:[^"\)re"
    R"re(\]++|\\.)*+)")?)re";
const std::string_view shipped_haproxy_pattern =
    R"re((?:<\d+>)?(?:(?:[A-Z][a-z]{2} +\d{1,2} \d\d:\d\d:\d\d|\d{4}-\d\d-\d\dT\S+) (?:)re"
    R"re([^\s\[]+ )?\S+\[\d+\]: )?(?<ip>\S+):(?<port>\d+) \[(?<time>[^\]]+)\] (?<fronte)re"
    R"re(nd>\S+) (?<backend>[^\s/]+)/(?<server>\S+) (?:(?:\{[^}]*+\}|"[^"]*+"|[^\s{"]\S)re"
    R"re(*+) ){0,3}?(?<timers>\S+) (?<status_code>-?\d+) (?<size>\+?\d+) \S+ \S+ (?<ter)re"
    R"re(mination_state>\S+) (?<connections>\S+) (?<queues>\S+) (?:\{(?<request_headers)re"
    R"re(>[^}]*)\} )?(?:\{(?<response_headers>[^}]*)\} )?"(?:(?<method>[A-Za-z]+) (?<pa)re"
    R"re(th>[^\s"]+)|[^"]*))re";
const std::string_view shipped_iis_pattern =
    R"re(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (?:(?:\S+ ){1,3}?(?<method>[A-Z]+) (?<path>\S+) ()re"
    R"re(?<query>\S+) \d+ \S+ (?<client_ip>\S+) (?:HTTP/\S+ )?(?<user_agent>\S+) (?:\S+ ))re"
    R"re({0,3}?(?<status_code>\d{3}) \d+ \d+|(?<client_ip>\S+) \S+ \S+ \d+ (?<method>[A-Z)re"
    R"re(]+) (?<path>\S+) (?<query>\S+) (?<status_code>\d{3})(?: (?<user_agent>\S+))?))re";

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::atomic<bool> splitters_on{true};

bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool letter(char c) {
    return upper(c) || lower(c);
}

// Longer lines go to the pattern, which may refuse them for its match limits.
constexpr std::size_t max_split_bytes = 16 * 1024;

// True when the only white space of the line is the blank and it is valid UTF-8: what the
// splitters of the blank-separated formats assume. Eight bytes at a time while all are
// printable ASCII.
bool plain_line(std::string_view s) {
    if (s.size() > max_split_bytes)
        return false;
    bool high = false;
    std::size_t i = 0;
    const auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
            const auto c = static_cast<unsigned char>(s[j]);
            if (c >= 0x80)
                high = true;
            else if (c == '\t' || (c >= '\n' && c <= '\r'))
                return false;
        }
        return true;
    };
#if defined(__SSE2__)
    // Thirty-two bytes at a time, then sixteen: as signed bytes, those at or above 0x80 are below
    // the blank too. The last sixteen bytes of the line are read from its end, less those
    // already read, instead of byte by byte.
    const __m128i blank = _mm_set1_epi8(0x20);
    const auto below = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
        return _mm_cmplt_epi8(v, blank);
    };
    for (; i + 32 <= s.size(); i += 32)
        if (_mm_movemask_epi8(_mm_or_si128(below(i), below(i + 16))) != 0 && !look(i, i + 32))
            return false;
    if (i + 16 <= s.size()) {
        if (_mm_movemask_epi8(below(i)) != 0 && !look(i, i + 16))
            return false;
        i += 16;
    }
    if (i < s.size() && s.size() >= 16) {
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(below(s.size() - 16)));
        if ((m >> (16 - (s.size() - i))) != 0 && !look(i, s.size()))
            return false;
        i = s.size();
    }
#endif
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        // A high bit set in a byte below 0x20 or at or above 0x80.
        if ((((w - 0x2020202020202020ull) | w) & 0x8080808080808080ull) && !look(i, i + 8))
            return false;
    }
    if (!look(i, s.size()))
        return false;
    return !high || text::is_valid_utf8(s);
}

// Eight bytes at a time: a mask with the high bit of every byte equal to `c` (exact for the
// lowest such byte, which is all the scans below use).
constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
std::uint64_t bytes_equal(std::uint64_t w, char c) {
    const std::uint64_t v = w ^ (ones * static_cast<unsigned char>(c));
    return (v - ones) & ~v & highs;
}
std::uint64_t bytes_below_blank(std::uint64_t w) {
    return (w - ones * 0x20) & ~w & highs;
}
std::uint64_t load(std::string_view s, std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    return w;
}
std::size_t lowest(std::uint64_t mask) {
    return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
}

// The end of the blank-free run at `i`: the next blank, or the end of the line.
[[gnu::always_inline]] inline std::size_t token_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    for (const __m128i blank = _mm_set1_epi8(' '); i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, blank)))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i + 8 <= s.size(); i += 8)
        if (const std::uint64_t m = bytes_equal(load(s, i), ' '))
            return i + lowest(m);
    while (i < s.size() && s[i] != ' ')
        ++i;
    return i;
}

// The first quote, backslash or blank at or after `i`, or the end of the line.
std::size_t next_quote_backslash_blank(std::string_view s, std::size_t i) {
    for (; i + 8 <= s.size(); i += 8) {
        const std::uint64_t w = load(s, i);
        if (const std::uint64_t m =
                bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_equal(w, ' '))
            return i + lowest(m);
    }
    while (i < s.size() && s[i] != '"' && s[i] != '\\' && s[i] != ' ')
        ++i;
    return i;
}

// s.substr(pos, len) where both are known to be in range: no check, no call.
std::string_view sub(std::string_view s, std::size_t pos, std::size_t len) {
    return {s.data() + pos, len};
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i;
}

bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!digit(c))
            return false;
    return true;
}

// s.substr(pos, len) is non-empty and all digits, for a field inside the line: a short one is
// checked as one eight-byte word when the line holds eight bytes from `pos`.
bool digits_at(std::string_view s, std::size_t pos, std::size_t len) {
    if (len == 0 || len > 8 || pos + 8 > s.size())
        return all_digits(s.substr(pos, len));
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, sizeof w);
    // A byte is a digit when b ^ '0' is below 10: then adding 0x76 leaves its high bit clear.
    // A byte that is not sets a high bit in its own place (a carry out of it only reaches the
    // bytes after it, which cannot turn a failing word into a passing one).
    const std::uint64_t x = w ^ 0x3030303030303030ull;
    const std::uint64_t bad = (x | (x + 0x7676767676767676ull)) & 0x8080808080808080ull;
    const std::uint64_t mine = len == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
    return (bad & mine) == 0;
}

// The first `c` at or after `i`, or npos: inline, for the short distances of a log line.
std::size_t find_byte(std::string_view s, std::size_t i, char c) {
#if defined(__SSE2__)
    for (const __m128i want = _mm_set1_epi8(c); i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i < s.size(); ++i)
        if (s[i] == c)
            return i;
    return npos;
}

// (?:[^"\\]++|\\.)*+ from `i`, then a quote: the position of that quote, or npos. Quoted
// fields are the long ones (agents, referers), so the quote and the backslashes are found by
// memchr rather than byte by byte.
std::size_t quoted_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i < n) {
        const void* q = std::memchr(s.data() + i, '"', n - i);
        const std::size_t quote =
            q ? static_cast<std::size_t>(static_cast<const char*>(q) - s.data()) : n;
        const void* b = std::memchr(s.data() + i, '\\', quote - i);
        if (!b)
            return q ? quote : npos;
        // An escape: the byte after the backslash is taken whatever it is (a quote included).
        i = static_cast<std::size_t>(static_cast<const char*>(b) - s.data()) + 2;
    }
    return npos;
}

// ---------------------------------------------------------------------------------------------
// Access lines

// HTTP/\d(?:\.\d)? *+" at `j`: the position of the quote, or npos.
std::size_t version_then_quote(std::string_view s, std::size_t j) {
    const std::size_t n = s.size();
    if (s.substr(j, 5) != "HTTP/" || j + 5 >= n || !digit(s[j + 5]))
        return npos;
    const std::size_t k = j + 6;
    if (k + 1 < n && s[k] == '.' && digit(s[k + 1])) {
        const std::size_t q = skip_blanks(s, k + 2);
        if (q < n && s[q] == '"')
            return q;
    }
    const std::size_t q = skip_blanks(s, k);
    return q < n && s[q] == '"' ? q : npos;
}

// (?:[^"\\ ]++|\\.| ++(?!"|HTTP/\d(?:\.\d)? *+"))*+ from `i`: where the path ends.
std::size_t path_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= n)
                break;
            i += 2;
        } else if (c == ' ') {
            const std::size_t j = skip_blanks(s, i);
            if (j < n && (s[j] == '"' || version_then_quote(s, j) != npos))
                break;
            i = j;
        } else {
            i = next_quote_backslash_blank(s, i);
        }
    }
    return i;
}

// (?: +(?<protocol>HTTP/\d(?:\.\d)?))? *+" after the path: the position of the closing
// quote, or npos; the version in `protocol` when taken.
std::size_t request_close(std::string_view s, std::size_t pe, Field& protocol) {
    const std::size_t n = s.size();
    if (pe < n && s[pe] == ' ') {
        const std::size_t j = skip_blanks(s, pe);
        const std::size_t q = version_then_quote(s, j);
        if (q != npos) {
            // HTTP/\d, then .\d when the pattern's optional part was taken.
            std::size_t e = j + 6;
            if (e + 1 < n && s[e] == '.' && digit(s[e + 1]) && skip_blanks(s, e + 2) == q)
                e += 2;
            protocol.set(s.substr(j, e - j));
            return q;
        }
    }
    const std::size_t q = skip_blanks(s, pe);
    return q < n && s[q] == '"' ? q : npos;
}

// Whether the optional leading virtual host, which the pattern tries first, is taken:
// [A-Za-z0-9.-]+(?::\d+)? (?=[^\s"]+ \S+ \S+ \[) at the start, the first token ending at s1.
bool vhost_taken(std::string_view s, std::size_t s1) {
    std::size_t i = 0;
    while (i < s1 && (letter(s[i]) || digit(s[i]) || s[i] == '.' || s[i] == '-'))
        ++i;
    if (i == 0)
        return false;
    if (i < s1 && (s[i] != ':' || !all_digits(s.substr(i + 1, s1 - i - 1))))
        return false;
    const std::size_t n = s.size();
    std::size_t p = s1 + 1;
    for (int t = 0; t < 3; ++t) {
        const std::size_t e = token_end(s, p);
        if (e == p || e >= n)
            return false;
        if (t == 0 && s.substr(p, e - p).find('"') != npos)
            return false;
        p = e + 1;
    }
    return p < n && s[p] == '[';
}

bool address_char(char c) {
    return c != ' ' && c != ',' && c != '"';
}

}  // namespace

bool access_fields_fast(std::string_view s, AccessFields& out) {
    out = {};
    if (!plain_line(s))
        return false;
    const std::size_t n = s.size();
    // The virtual host, when the pattern takes it, then the address:
    // "?(?<ip>[^\s,"]+)(?:,\s*[^\s,"]+)*"? with every part as long as it goes.
    const std::size_t s1 = token_end(s, 0);
    if (s1 == 0 || s1 >= n)
        return false;
    std::size_t p = 0;
    if (vhost_taken(s, s1)) {
        out.vhost.set(s.substr(0, s1));
        p = s1 + 1;
    }
    if (p < n && s[p] == '"')
        ++p;
    const std::size_t ip_begin = p;
    while (p < n && address_char(s[p]))
        ++p;
    if (p == ip_begin)
        return false;
    out.ip.set(s.substr(ip_begin, p - ip_begin));
    while (p < n && s[p] == ',') {
        const std::size_t j = skip_blanks(s, p + 1);
        std::size_t e = j;
        while (e < n && address_char(s[e]))
            ++e;
        if (e == j)
            break;
        p = e;
    }
    if (p < n && s[p] == '"')
        ++p;
    // (?: [^\s\[]+)*? \S+ \S+ \[ : the fewest extra tokens after which two tokens and "["
    // follow.
    std::size_t tb = npos;
    while (p < n && s[p] == ' ') {
        const std::size_t e2 = token_end(s, p + 1);
        if (e2 == p + 1)
            return false;
        if (e2 < n) {
            const std::size_t e3 = token_end(s, e2 + 1);
            if (e3 > e2 + 1 && e3 + 1 < n && s[e3 + 1] == '[') {
                tb = e3 + 2;
                break;
            }
        }
        // One more token, which holds no "[".
        if (s.substr(p + 1, e2 - p - 1).find('[') != npos)
            return false;
        p = e2;
    }
    if (tb == npos)
        return false;
    const std::size_t te = s.find(']', tb);
    if (te == npos || te == tb || te + 2 >= n || s[te + 1] != ' ' || s[te + 2] != '"')
        return false;
    out.time.set(s.substr(tb, te - tb));

    // The request: "METHOD path [HTTP/x.y]", else any quoted text without method and path.
    const std::size_t q = te + 3;
    std::size_t close = npos;
    if (q < n && letter(s[q])) {
        std::size_t m = q + 1;
        while (m < n && (letter(s[m]) || s[m] == '_' || s[m] == '-'))
            ++m;
        if (m < n && s[m] == ' ') {
            const std::size_t pe = path_end(s, m + 1);
            close = request_close(s, pe, out.protocol);
            if (close != npos) {
                out.method.set(s.substr(q, m - q));
                out.path.set(s.substr(m + 1, pe - m - 1));
            }
        }
    }
    if (close == npos) {
        // Both alternatives end at the first unescaped quote, so the second one gives the same
        // end when the first one would fail later.
        close = quoted_end(s, q);
        if (close == npos)
            return false;
    }

    // The status code; what follows it can only add the user agent.
    const std::size_t st = close + 2;
    if (close + 1 >= n || s[close + 1] != ' ')
        return false;
    std::size_t se;
    if (st + 3 <= n && digit(s[st]) && digit(s[st + 1]) && digit(s[st + 2]))
        se = st + 3;
    else if (st < n && s[st] == '-')
        se = st + 1;
    else
        return false;
    out.status_code.set(s.substr(st, se - st));

    // (?: (?:\d+|-))? then (?: (?:[^\s"]+ )*?"referer" "(?<user_agent>...)")?: when the second
    // fails the engine takes it as absent, which ends the match; it never backtracks into the
    // size.
    std::size_t r = se;
    if (r + 1 < n && s[r] == ' ' && digit(s[r + 1])) {
        r += 2;
        while (r < n && digit(s[r]))
            ++r;
        out.size.set(s.substr(se + 1, r - se - 1));
    } else if (r + 1 < n && s[r] == ' ' && s[r + 1] == '-') {
        r += 2;
        out.size.set(s.substr(se + 1, 1));
    }
    if (r < n && s[r] == ' ') {
        ++r;
        while (r < n) {
            if (s[r] == '"') {
                const std::size_t ref_end = quoted_end(s, r + 1);
                if (ref_end != npos && ref_end + 2 < n && s[ref_end + 1] == ' ' &&
                    s[ref_end + 2] == '"') {
                    const std::size_t ua_end = quoted_end(s, ref_end + 3);
                    if (ua_end != npos) {
                        out.referrer.set(s.substr(r + 1, ref_end - r - 1));
                        out.user_agent.set(s.substr(ref_end + 3, ua_end - ref_end - 3));
                    }
                }
                break;  // another unquoted field cannot begin with a quote
            }
            std::size_t t = r;
            while (t < n && s[t] != ' ' && s[t] != '"')
                ++t;
            if (t == r || t >= n || s[t] != ' ')
                break;
            r = t + 1;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// HAProxy lines

namespace {

// \S+\[\d+\]:  at `i` (the process and its id): the position after its blank, or npos.
std::size_t process_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    const std::size_t e = token_end(s, i);
    if (e >= n || e < i + 5 || s[e - 1] != ':' || s[e - 2] != ']')
        return npos;
    const std::size_t lb = s.rfind('[', e - 3);
    if (lb == npos || lb <= i || !digits_at(s, lb + 1, e - 3 - lb))
        return npos;
    return e + 1;
}

// The optional syslog header at `i`: the position after it, or npos when the pattern skips it.
std::size_t syslog_header_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    if (i < n && upper(s[i])) {
        // [A-Z][a-z]{2} +\d{1,2} \d\d:\d\d:\d\d
        if (i + 3 >= n || !lower(s[i + 1]) || !lower(s[i + 2]) || s[i + 3] != ' ')
            return npos;
        i = skip_blanks(s, i + 3);
        if (i >= n || !digit(s[i]))
            return npos;
        ++i;
        if (i < n && digit(s[i]))
            ++i;
        if (i >= n || s[i] != ' ')
            return npos;
        ++i;
        if (i + 8 > n)
            return npos;
        const std::string_view t = sub(s, i, 8);
        if (!digit(t[0]) || !digit(t[1]) || t[2] != ':' || !digit(t[3]) || !digit(t[4]) ||
            t[5] != ':' || !digit(t[6]) || !digit(t[7]))
            return npos;
        i += 8;
    } else if (i < n && digit(s[i])) {
        // \d{4}-\d\d-\d\dT\S+
        if (i + 11 >= n)
            return npos;
        const std::string_view t = sub(s, i, 11);
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
            if (!digit(t[k]))
                return npos;
        if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || s[i + 11] == ' ')
            return npos;
        i = token_end(s, i + 11);
    } else {
        return npos;
    }
    if (i >= n || s[i] != ' ')
        return npos;
    ++i;
    // (?:[^\s\[]+ )? is taken when the next token has no "[" and a blank follows; the process
    // token after it must then match, since without the host it would be this "["-free token.
    const std::size_t e = token_end(s, i);
    if (e > i && e < n && find_byte(sub(s, 0, e), i, '[') == npos)
        return process_end(s, e + 1);
    return process_end(s, i);
}

// A token of at least one byte followed by a blank, at `p`: its end, or npos.
[[gnu::always_inline]] inline std::size_t field_end(std::string_view s, std::size_t p) {
    const std::size_t e = token_end(s, p);
    return e == p || e >= s.size() ? npos : e;
}

}  // namespace

bool haproxy_fields_fast(std::string_view s, HaproxyFields& out) {
    out = {};
    if (!plain_line(s))
        return false;
    const std::size_t n = s.size();
    std::size_t p = 0;
    if (n > 0 && s[0] == '<') {
        std::size_t i = 1;
        while (i < n && digit(s[i]))
            ++i;
        if (i > 1 && i < n && s[i] == '>')
            p = i + 1;
    }
    if (const std::size_t h = syslog_header_end(s, p); h != npos)
        p = h;
    // ip:port, split at the last colon, then the bracketed time.
    std::size_t e = field_end(s, p);
    if (e == npos)
        return false;
    const std::size_t colon = s.rfind(':', e - 1);
    if (colon == npos || colon <= p || !digits_at(s, colon + 1, e - colon - 1))
        return false;
    if (e + 1 >= n || s[e + 1] != '[')
        return false;
    out.ip.set(sub(s, p, colon - p));
    const std::size_t tb = e + 2;
    const std::size_t te = find_byte(s, tb, ']');
    if (te == npos || te == tb || te + 1 >= n || s[te + 1] != ' ')
        return false;
    p = te + 2;
    // frontend, backend/server, timers
    if ((e = field_end(s, p)) == npos)
        return false;
    out.frontend.set(sub(s, p, e - p));
    p = e + 1;
    if ((e = field_end(s, p)) == npos)
        return false;
    const std::size_t slash = find_byte(sub(s, 0, e), p, '/');
    if (slash == npos || slash == p || slash + 1 >= e)
        return false;
    out.backend.set(sub(s, p, slash - p));
    p = e + 1;
    if ((e = field_end(s, p)) == npos)
        return false;
    out.timers.set(sub(s, p, e - p));
    p = e + 1;
    // -?\d+ and \+?\d+
    if ((e = field_end(s, p)) == npos)
        return false;
    std::string_view t = sub(s, p, e - p);
    if (const std::size_t sign = t.front() == '-'; !digits_at(s, p + sign, e - p - sign))
        return false;
    out.status_code.set(t);
    p = e + 1;
    if ((e = field_end(s, p)) == npos)
        return false;
    t = sub(s, p, e - p);
    if (const std::size_t sign = t.front() == '+'; !digits_at(s, p + sign, e - p - sign))
        return false;
    out.size.set(t);
    p = e + 1;
    // two cookie fields, termination state, connections, queues
    for (int k = 0; k < 5; ++k) {
        if ((e = field_end(s, p)) == npos)
            return false;
        p = e + 1;
    }
    // {request headers} {response headers}, each taken when present
    for (int k = 0; k < 2 && p < n && s[p] == '{'; ++k) {
        const std::size_t c = s.find('}', p + 1);
        if (c == npos || c + 1 >= n || s[c + 1] != ' ')
            return false;
        p = c + 2;
    }
    if (p >= n || s[p] != '"')
        return false;
    // "(?:(?<method>[A-Za-z]+) (?<path>[^\s"]+)|[^"]*): the second always matches.
    const std::size_t q = p + 1;
    std::size_t m = q;
    while (m < n && letter(s[m]))
        ++m;
    if (m > q && m + 1 < n && s[m] == ' ' && s[m + 1] != ' ' && s[m + 1] != '"') {
        std::size_t pe = m + 1;
#if defined(__SSE2__)
        for (const __m128i blank = _mm_set1_epi8(' '), quote = _mm_set1_epi8('"'); pe + 16 <= n;
             pe += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pe));
            if (const int mask = _mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, quote)))) {
                pe += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
        }
#endif
        while (pe < n && s[pe] != ' ' && s[pe] != '"')
            ++pe;
        out.method.set(sub(s, q, m - q));
        out.path.set(sub(s, m + 1, pe - m - 1));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// IIS lines

namespace {

// The blank-separated tokens after the date and time, as the pattern's \S+ sees them.
struct Tokens {
    static constexpr std::size_t max = 18;  // the most the pattern reads
    std::array<std::string_view, max> text;
    std::array<bool, max> blank{};  // a blank follows
    std::size_t count = 0;

    // \S+ followed by a blank
    bool field(std::size_t i) const { return i < count && !text[i].empty() && blank[i]; }
    bool upper_field(std::size_t i) const {
        if (!field(i))
            return false;
        for (char c : text[i])
            if (!upper(c))
                return false;
        return true;
    }
    bool digit_field(std::size_t i) const { return field(i) && all_digits(text[i]); }
};

bool iis_date_time(std::string_view s) {
    if (s.size() < 20)
        return false;
    static constexpr char shape[] = "dddd-dd-dd dd:dd:dd ";
    for (std::size_t k = 0; k < 20; ++k)
        if (shape[k] == 'd' ? !digit(s[k]) : s[k] != shape[k])
            return false;
    return true;
}

}  // namespace

bool iis_fields_fast(std::string_view s, IisFields& out) {
    out = {};
    out.has_query = true;
    if (!plain_line(s) || !iis_date_time(s))
        return false;
    Tokens tk;
    for (std::size_t p = 20; tk.count < Tokens::max;) {
        const std::size_t e = token_end(s, p);
        tk.text[tk.count] = s.substr(p, e - p);
        tk.blank[tk.count] = e < s.size();
        ++tk.count;
        if (e >= s.size())
            break;
        p = e + 1;
    }
    // IIS order: (?:\S+ ){1,3}? method path query port user client (HTTP/x )? agent
    // (?:\S+ ){0,3}? status substatus win32, every choice in the engine's order.
    for (std::size_t k1 = 1; k1 <= 3 && tk.field(k1 - 1); ++k1) {
        const std::size_t i = k1;
        if (!(tk.upper_field(i) && tk.field(i + 1) && tk.field(i + 2) && tk.digit_field(i + 3) &&
              tk.field(i + 4) && tk.field(i + 5)))
            continue;
        const std::size_t j = i + 6;
        for (int http = 1; http >= 0; --http) {
            if (http &&
                !(tk.field(j) && tk.text[j].size() > 5 && tk.text[j].substr(0, 5) == "HTTP/"))
                continue;
            const std::size_t u = j + static_cast<std::size_t>(http);
            if (!tk.field(u))
                continue;
            for (std::size_t k2 = 0; k2 <= 3; ++k2) {
                const std::size_t st = u + 1 + k2;
                if (k2 > 0 && !tk.field(st - 1))
                    break;
                if (tk.digit_field(st) && tk.text[st].size() == 3 && tk.digit_field(st + 1) &&
                    st + 2 < tk.count && !tk.text[st + 2].empty() && digit(tk.text[st + 2][0])) {
                    out.method.set(tk.text[i]);
                    out.path.set(tk.text[i + 1]);
                    out.query.set(tk.text[i + 2]);
                    out.client_ip.set(tk.text[i + 5]);
                    out.user_agent.set(tk.text[u]);
                    out.status_code.set(tk.text[st]);
                    return true;
                }
            }
        }
    }
    // HTTP.sys order: client user s-ip port method path query status [agent]
    if (tk.field(0) && tk.field(1) && tk.field(2) && tk.digit_field(3) && tk.upper_field(4) &&
        tk.field(5) && tk.field(6) && tk.count > 7 && tk.text[7].size() >= 3 &&
        digit(tk.text[7][0]) && digit(tk.text[7][1]) && digit(tk.text[7][2])) {
        out.client_ip.set(tk.text[0]);
        out.method.set(tk.text[4]);
        out.path.set(tk.text[5]);
        out.query.set(tk.text[6]);
        out.status_code.set(tk.text[7].substr(0, 3));
        if (tk.text[7].size() == 3 && tk.blank[7] && tk.count > 8 && !tk.text[8].empty())
            out.user_agent.set(tk.text[8]);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// JSON lines

namespace {

// The top-level keys under which a line may hold an alternative of a field, each with the
// fields (bit k for json_field_names[k]) it may serve: an alternative itself under any value,
// and every part of it before a dot when its value is an object.
struct AlternativeHead {
    unsigned whole = 0;   // the key is an alternative
    unsigned prefix = 0;  // the key begins a dotted alternative
};
using AlternativeHeads = std::unordered_map<std::string, AlternativeHead>;

const AlternativeHeads& alternative_heads() {
    static const AlternativeHeads heads = [] {
        AlternativeHeads h;
        const auto& keys = state().CONFIG.json_field_keys;
        for (std::size_t k = 0; k < keys.size(); ++k)
            for (const std::string& alt : keys[k]) {
                for (std::size_t dot = alt.find('.'); dot != npos; dot = alt.find('.', dot + 1))
                    h[alt.substr(0, dot)].prefix |= 1u << k;
                h[alt].whole |= 1u << k;
            }
        return h;
    }();
    return heads;
}

// One pass over a JSON text that checks its syntax as the JSON reader does and keeps the
// values of the five top-level keys. A line that lacks one of them (or holds null there) and
// holds a key under which an alternative of that field may be found is declined: the reader
// looks the alternatives up. It declines (false) whatever it is not sure the reader
// accepts alike: any syntax error, exponents and very long numbers (the reader may find them
// out of range), deep nesting, surrogate escapes that do not pair, and field values other than
// texts, null, whole numbers and booleans.
class JsonScan {
public:
    explicit JsonScan(std::string_view s) : s_(s) {}

    bool fields(JsonFields& out) {
        std::array<OptText, 5> v;  // url, client_ip, method, status_code, user_agent
        std::array<bool, 5> null{};
        const AlternativeHeads& heads = alternative_heads();
        unsigned alternatives = 0;  // fields an alternative may serve
        skip_ws();
        if (!take('{'))
            return false;
        skip_ws();
        if (!take('}')) {
            while (true) {
                if (!peek('"'))
                    return false;
                ++i_;
                key_.clear();
                if (!string_into(&key_))
                    return false;
                skip_ws();
                if (!take(':'))
                    return false;
                skip_ws();
                if (!heads.empty())
                    if (auto it = heads.find(key_); it != heads.end())
                        alternatives |= it->second.whole | (peek('{') ? it->second.prefix : 0u);
                const int field = field_index(key_);
                if (field >= 0) {
                    auto& slot = v[static_cast<std::size_t>(field)];
                    if (!scalar(slot, null[static_cast<std::size_t>(field)]))
                        return false;
                } else if (!value(1)) {
                    return false;
                }
                skip_ws();
                if (take(','))
                    skip_ws();
                else if (take('}'))
                    break;
                else
                    return false;
            }
        }
        skip_ws();
        if (i_ != s_.size())
            return false;
        unsigned missing = 0;
        for (std::size_t k = 0; k < v.size(); ++k)
            if (!v[k])
                missing |= 1u << k;
        if (missing & alternatives)
            return false;
        out.mapped = v[0] || v[1] || v[2] || v[3];
        out.url = std::move(v[0]);
        out.client_ip = std::move(v[1]);
        out.method = std::move(v[2]);
        out.status_code = v[3] ? std::move(*v[3]) : std::string("None");
        out.user_agent = std::move(v[4]);
        return true;
    }

private:
    static constexpr int max_depth = 256;  // deeper goes to the reader and its limit

    static int field_index(const std::string& key) {
        static constexpr std::array<std::string_view, 5> names = {"url", "client_ip", "method",
                                                                  "status_code", "user_agent"};
        for (std::size_t k = 0; k < names.size(); ++k)
            if (key == names[k])
                return static_cast<int>(k);
        return -1;
    }

    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c))
            return false;
        ++i_;
        return true;
    }
    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    static int hex(char c) {
        if (digit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    bool hex4(std::uint32_t& out) {
        if (i_ + 4 > s_.size())
            return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0)
                return false;
            out = out << 4 | static_cast<std::uint32_t>(h);
        }
        i_ += 4;
        return true;
    }
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The rest of a string after its opening quote, decoded into `out` when given. The line is
    // valid UTF-8, checked beforehand, so only control characters and escapes need a look.
    bool string_into(std::string* out) {
        const std::size_t n = s_.size();
        std::size_t run = i_;
        while (i_ < n) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                if (out)
                    out->append(s_.data() + run, i_ - run);
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                // Skip the run of plain bytes up to the next quote, backslash or control byte.
                ++i_;
                for (; i_ + 8 <= n; i_ += 8) {
                    const std::uint64_t w = load(s_, i_);
                    if (const std::uint64_t m =
                            bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below_blank(w)) {
                        i_ += lowest(m);
                        break;
                    }
                }
                continue;
            }
            if (out)
                out->append(s_.data() + run, i_ - run);
            if (++i_ >= n)
                return false;
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp))
                        return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out)
                        append_utf8(*out, cp);
                    break;
                }
                default:
                    return false;
            }
            if (plain && out)
                *out += plain;
            run = i_;
        }
        return false;
    }

    // A number; `whole` is set when it is an integer of at most 18 digits, with its value.
    bool number(bool& whole, std::int64_t& value) {
        const std::size_t n = s_.size();
        const bool negative = take('-');
        const std::size_t int_start = i_;
        if (peek('0')) {
            ++i_;
        } else if (i_ < n && s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < n && digit(s_[i_]))
                ++i_;
        } else {
            return false;
        }
        const std::size_t int_digits = i_ - int_start;
        if (int_digits > 300)
            return false;
        bool fraction = false;
        if (take('.')) {
            fraction = true;
            if (i_ >= n || !digit(s_[i_]))
                return false;
            while (i_ < n && digit(s_[i_]))
                ++i_;
        }
        if (peek('e') || peek('E'))
            return false;
        whole = !fraction && int_digits <= 18;
        if (whole) {
            value = 0;
            for (std::size_t k = int_start; k < i_; ++k)
                value = value * 10 + (s_[k] - '0');
            if (negative)
                value = -value;
        }
        return true;
    }

    // Any value, checked and skipped.
    bool value(int depth) {
        if (i_ >= s_.size())
            return false;
        switch (s_[i_]) {
            case '"':
                ++i_;
                return string_into(nullptr);
            case '{':
            case '[': {
                if (depth >= max_depth)
                    return false;
                const char close = s_[i_] == '{' ? '}' : ']';
                const bool object = close == '}';
                ++i_;
                skip_ws();
                if (take(close))
                    return true;
                while (true) {
                    if (object) {
                        if (!take('"') || !string_into(nullptr))
                            return false;
                        skip_ws();
                        if (!take(':'))
                            return false;
                        skip_ws();
                    }
                    if (!value(depth + 1))
                        return false;
                    skip_ws();
                    if (take(','))
                        skip_ws();
                    else if (take(close))
                        return true;
                    else
                        return false;
                }
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default: {
                bool whole;
                std::int64_t v;
                return number(whole, v);
            }
        }
    }

    // A value of one of the five keys, as the parser keys it: a text stays, null is absent,
    // whole numbers and booleans become their JSON text. A repeated key keeps its last value.
    bool scalar(OptText& out, bool& null) {
        if (i_ >= s_.size())
            return false;
        null = false;
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            if (!out)
                out.emplace();
            out->clear();
            return string_into(&*out);
        }
        if (c == 'n') {
            out.reset();
            null = true;
            return literal("null");
        }
        if (c == 't' || c == 'f') {
            const bool t = c == 't';
            if (!literal(t ? "true" : "false"))
                return false;
            out = t ? "true" : "false";
            return true;
        }
        bool whole = false;
        std::int64_t v = 0;
        if (!number(whole, v) || !whole)
            return false;
        out = std::to_string(v);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string key_;
};

}  // namespace

bool json_fields_fast(std::string_view line, JsonFields& out) {
    if (!text::is_valid_utf8(line))
        return false;
    return JsonScan(line).fields(out);
}

// ---------------------------------------------------------------------------------------------
// Through the configured pattern or the JSON reader

namespace {

const ParserEntry& parser_named(const char* name) {
    const Config& config = state().CONFIG;
    const ParserEntry* parser = config.parser(name);
    if (!parser)
        throw ConfigError(config.path + ": no parser \"" + std::string(name) +
                          "\" under \"parsers\"");
    return *parser;
}

// A parser's pattern with its groups resolved once, and whether its splitter stands for it.
// The configuration never changes once loaded, so one plan per parser serves the process.
template <std::size_t N>
struct Plan {
    const Pattern* pattern = nullptr;
    std::array<GroupRef, N> groups;
    bool fast = false;
};

template <std::size_t N>
Plan<N> make_plan(const char* parser, const std::array<const char*, N>& names,
                  std::string_view shipped) {
    const ParserEntry& entry = parser_named(parser);
    Plan<N> plan;
    plan.pattern = entry.compiled_pattern.get();
    for (std::size_t i = 0; i < N; ++i)
        plan.groups[i] = plan.pattern->group_ref(names[i]);
    plan.fast = entry.pattern == shipped;
    return plan;
}

// Static locals: a missing parser throws from every call, as the look-up by name did.
const Plan<10>& access_plan() {
    static const Plan<10> plan =
        make_plan<10>("access_log",
                      {"ip", "time", "path", "method", "status_code", "user_agent", "vhost", "size",
                       "referrer", "protocol"},
                      shipped_access_pattern);
    return plan;
}
const Plan<8>& haproxy_plan() {
    static const Plan<8> plan = make_plan<8>(
        "haproxy_access",
        {"ip", "path", "method", "status_code", "frontend", "backend", "size", "timers"},
        shipped_haproxy_pattern);
    return plan;
}
const Plan<6>& iis_plan() {
    static const Plan<6> plan = make_plan<6>(
        "iis_log", {"path", "method", "status_code", "client_ip", "user_agent", "query"},
        shipped_iis_pattern);
    return plan;
}

[[gnu::tls_model("initial-exec")]] thread_local MatchResult line_match;

void read(const GroupRef& group, Field& out) {
    out.present = line_match.group_view(group, out.text);
    if (!out.present)
        out.text = {};
}

using Json = nlohmann::json;

// A key, or a dotted path: nested objects first (at each dot, the part before it as a key
// holding an object, the rest looked up in that object), else the path as one key.
const Json* find_path(const Json& node, std::string_view path) {
    if (!node.is_object())
        return nullptr;
    for (std::size_t dot = path.find('.'); dot != npos; dot = path.find('.', dot + 1)) {
        auto it = node.find(std::string(path.substr(0, dot)));
        if (it != node.end() && it->is_object())
            if (const Json* inner = find_path(*it, path.substr(dot + 1)))
                return inner;
    }
    auto it = node.find(std::string(path));
    return it == node.end() ? nullptr : &*it;
}

// A field of a line without a "fields" mapping: its own key, else its alternatives in order.
// The first that holds a value wins; null holds none, and an object (a group of fields such as
// ECS's "url": {"original": ...}) only when nothing later holds a plain value.
const Json* field_value(const Json& doc, std::size_t field, const std::vector<std::string>& alts) {
    const Json* object = nullptr;
    const auto holds = [&](const Json* v) {
        if (!v || v->is_null())
            return false;
        if (v->is_object()) {
            if (!object)
                object = v;
            return false;
        }
        return true;
    };
    if (const Json* v = find_path(doc, json_field_names[field]); holds(v))
        return v;
    for (const std::string& alt : alts)
        if (const Json* v = find_path(doc, alt); holds(v))
            return v;
    return object;
}

// Texts stay texts; null is absent; a list of texts (a header's values) is joined by ", ";
// every other value is keyed by its JSON text.
OptText field_text(const Json* value) {
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_array() && !value->empty()) {
        bool texts = true;
        for (const auto& v : *value)
            texts = texts && v.is_string();
        if (texts) {
            std::string joined;
            for (const auto& v : *value) {
                if (!joined.empty())
                    joined += ", ";
                joined += v.get<std::string>();
            }
            return joined;
        }
    }
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whole numbers become their digits, texts stay, a missing value is "None".
std::string status_text(const Json* value) {
    if (!value || value->is_null())
        return "None";
    if (value->is_string())
        return value->get<std::string>();
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

const JsonFieldMap* configured_json_fields() {
    const ParserEntry* parser = state().CONFIG.parser("json_log");
    return parser && parser->fields ? &*parser->fields : nullptr;
}

}  // namespace

bool access_fields_by_pattern(std::string_view line, AccessFields& out) {
    const Plan<10>& plan = access_plan();
    if (!plan.pattern->match(line, line_match))
        return false;
    const auto& g = plan.groups;
    read(g[0], out.ip);
    read(g[1], out.time);
    read(g[2], out.path);
    read(g[3], out.method);
    read(g[4], out.status_code);
    read(g[5], out.user_agent);
    // The panels' groups are optional: an edited pattern without them still parses.
    for (auto [group, field] : {std::pair{&g[6], &out.vhost},
                                {&g[7], &out.size},
                                {&g[8], &out.referrer},
                                {&g[9], &out.protocol}}) {
        if (group->known())
            read(*group, *field);
        else
            *field = {};
    }
    return true;
}

bool haproxy_fields_by_pattern(std::string_view line, HaproxyFields& out) {
    const Plan<8>& plan = haproxy_plan();
    if (!plan.pattern->match(line, line_match))
        return false;
    const auto& g = plan.groups;
    read(g[0], out.ip);
    read(g[1], out.path);
    read(g[2], out.method);
    read(g[3], out.status_code);
    read(g[4], out.frontend);
    read(g[5], out.backend);
    read(g[6], out.size);
    if (g[7].known())
        read(g[7], out.timers);
    else
        out.timers = {};
    return true;
}

bool iis_fields_by_pattern(std::string_view line, IisFields& out) {
    const Plan<6>& plan = iis_plan();
    if (!plan.pattern->match(line, line_match))
        return false;
    const auto& g = plan.groups;
    read(g[0], out.path);
    read(g[1], out.method);
    read(g[2], out.status_code);
    read(g[3], out.client_ip);
    read(g[4], out.user_agent);
    // "query" is optional: a pattern without it keeps the path as it is.
    out.has_query = g[5].known();
    if (out.has_query)
        read(g[5], out.query);
    else
        out.query = {};
    return true;
}

void json_fields_by_reader(const std::string& line, JsonFields& out) {
    Json doc;
    try {
        doc = json::parse<Json>(line);
    } catch (const Json::out_of_range& e) {
        // Valid JSON that no double holds (1e999999): the line is refused, not the log.
        throw LimitError(std::string("a JSON number out of range: ") + e.what());
    } catch (const Json::exception& e) {
        throw ParseError(std::string("not a JSON line: ") + e.what());
    }
    if (!doc.is_object())
        throw ParseError("the JSON line is not an object");
    std::array<const Json*, 5> value{};
    if (const JsonFieldMap* configured = configured_json_fields()) {
        for (std::size_t k = 0; k < value.size(); ++k)
            value[k] = find_path(doc, configured->source[k]);
    } else {
        const auto& alternatives = state().CONFIG.json_field_keys;
        for (std::size_t k = 0; k < value.size(); ++k)
            value[k] = field_value(doc, k, alternatives[k]);
    }
    out.url = field_text(value[0]);
    out.client_ip = field_text(value[1]);
    out.method = field_text(value[2]);
    out.status_code = status_text(value[3]);
    out.user_agent = field_text(value[4]);
    out.mapped = out.url || out.client_ip || out.method || (value[3] && !value[3]->is_null());
}

std::string json_top_level_keys(const std::string& line) {
    constexpr std::size_t max_keys = 20;
    std::string keys;
    try {
        const auto doc = nlohmann::ordered_json::parse(line);
        if (!doc.is_object())
            return keys;
        std::size_t n = 0;
        for (const auto& item : doc.items()) {
            if (n++ == max_keys) {
                keys += ", ...";
                break;
            }
            if (!keys.empty())
                keys += ", ";
            keys += item.key();
        }
    } catch (const nlohmann::ordered_json::exception&) {
    }
    return keys.empty() ? std::string("(none)") : keys;
}

// ---------------------------------------------------------------------------------------------
// The choice

bool access_fields(std::string_view line, AccessFields& out) {
    const Plan<10>& plan = access_plan();
    if (plan.fast && splitters_on.load(std::memory_order_relaxed) && access_fields_fast(line, out))
        return true;
    return access_fields_by_pattern(line, out);
}

bool haproxy_fields(std::string_view line, HaproxyFields& out) {
    const Plan<8>& plan = haproxy_plan();
    if (plan.fast && splitters_on.load(std::memory_order_relaxed) && haproxy_fields_fast(line, out))
        return true;
    return haproxy_fields_by_pattern(line, out);
}

bool iis_fields(std::string_view line, IisFields& out) {
    const Plan<6>& plan = iis_plan();
    if (plan.fast && splitters_on.load(std::memory_order_relaxed) && iis_fields_fast(line, out))
        return true;
    return iis_fields_by_pattern(line, out);
}

void require_iis_parser() {
    iis_plan();
}

void json_fields(const std::string& line, JsonFields& out) {
    static const bool plain_keys = configured_json_fields() == nullptr;
    if (plain_keys && splitters_on.load(std::memory_order_relaxed) && json_fields_fast(line, out))
        return;
    json_fields_by_reader(line, out);
}

FastPathState fast_path_state(const Config& config) {
    FastPathState s;
    auto shipped = [&](const char* name, std::string_view pattern) {
        const ParserEntry* p = config.parser(name);
        return p && p->pattern == pattern;
    };
    s.access = shipped("access_log", shipped_access_pattern);
    s.haproxy = shipped("haproxy_access", shipped_haproxy_pattern);
    s.iis = shipped("iis_log", shipped_iis_pattern);
    const ParserEntry* json = config.parser("json_log");
    s.json = !json || !json->fields;
    return s;
}

void set_splitters_enabled(bool enabled) {
    splitters_on.store(enabled, std::memory_order_relaxed);
}

bool splitters_enabled() {
    return splitters_on.load(std::memory_order_relaxed);
}

}  // namespace vorlane::lumeno::detail
