// SPDX-License-Identifier: Apache-2.0
// W3C extended log entries cut by the "#Fields:" directive in force.

#include "log_parsing/w3c_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
#include "model/text.h"

namespace vorlane::lumeno::detail {

namespace {

constexpr std::string_view fields_prefix = "#Fields:";

bool separator(char c) {
    return c == ' ' || c == '\t';
}

// The end of the field at `i`: the next blank or tab, or the end of the line. Eight bytes at a
// time: the mask has the high bit of the lowest matching byte set exactly.
std::size_t unquoted_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (const int m =
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab))))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        const std::uint64_t b = w ^ (ones * ' '), t = w ^ (ones * '\t');
        if (const std::uint64_t m = ((b - ones) & ~b & highs) | ((t - ones) & ~t & highs))
            return i + static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
    }
    while (i < s.size() && !separator(s[i]))
        ++i;
    return i;
}

std::size_t skip_separators(std::string_view s, std::size_t i) {
    while (i < s.size() && separator(s[i]))
        ++i;
    return i;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

// The fields read, each with its member of W3cLayout and its W3C name.
enum Slot : std::size_t {
    slot_method,
    slot_stem,
    slot_query,
    slot_uri,
    slot_status,
    slot_client_ip,
    slot_user_agent,
    slot_time_taken,
    slot_version,
    slot_tls,
    slots
};

std::size_t W3cLayout::*const slot_member[slots] = {
    &W3cLayout::method,  &W3cLayout::stem,      &W3cLayout::query,      &W3cLayout::uri,
    &W3cLayout::status,  &W3cLayout::client_ip, &W3cLayout::user_agent, &W3cLayout::time_taken,
    &W3cLayout::version, &W3cLayout::tls};
constexpr std::string_view slot_name[slots] = {
    "cs-method", "cs-uri-stem",    "cs-uri-query", "cs-uri",     "sc-status",
    "c-ip",      "cs(user-agent)", "time-taken",   "cs-version", "crypt-protocol"};

// Bit j set when byte `base + j` is a blank or a tab, or lies past the end of the line.
std::uint64_t separator_bits(std::string_view s, std::size_t base) {
    const char* p = s.data() + base;
    char tail[64];
    if (s.size() - base < 64) {
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, p, s.size() - base);
        p = tail;
    }
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    for (unsigned q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
        const auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab))));
        bits |= std::uint64_t{m} << (16 * q);
    }
#else
    for (unsigned j = 0; j < 64; ++j)
        bits |= std::uint64_t{separator(p[j])} << j;
#endif
    return bits;
}

// Where each field of an entry of one layout goes, made once per layout: a line then costs a
// bit search per field read, and fields after the last one read are only counted.
struct EntryPlan {
    static constexpr std::size_t direct = 64;
    W3cLayout layout;
    bool made = false;
    bool direct_ok = false;  // every field read is among the first 64 and fills one member
    std::array<Field IisFields::*, direct> target{};
    std::size_t last = 0;  // the last field read

    explicit EntryPlan(const W3cLayout& l) : layout(l), made(true) {
        const bool stem = l.stem != W3cLayout::npos;
        const std::pair<std::size_t, Field IisFields::*> reads[] = {
            {l.method, &IisFields::method},
            {stem ? l.stem : l.uri, &IisFields::path},
            {stem ? l.query : W3cLayout::npos, &IisFields::query},
            {l.status, &IisFields::status_code},
            {l.client_ip, &IisFields::client_ip},
            {l.user_agent, &IisFields::user_agent},
            {l.time_taken, &IisFields::time_taken},
            {l.version, &IisFields::version},
            {l.tls, &IisFields::tls}};
        direct_ok = true;
        for (const auto& [at, member] : reads) {
            if (at == W3cLayout::npos)
                continue;
            if (at >= direct || target[at] != nullptr) {
                direct_ok = false;
                return;
            }
            target[at] = member;
            last = std::max(last, at);
        }
    }
    EntryPlan() = default;
};

const EntryPlan& plan_for(const W3cLayout& layout) {
    [[gnu::tls_model("initial-exec")]] thread_local EntryPlan plan;
    if (!plan.made || !(plan.layout == layout))
        plan = EntryPlan(layout);
    return plan;
}

// separator_bits with the block's quotes beside, without copying a short block: bytes past the
// line count as separators.
std::uint64_t separator_quote_bits(std::string_view s, std::size_t base, std::uint64_t& quotes) {
    const std::size_t len = std::min<std::size_t>(s.size() - base, 64);
    const char* p = s.data() + base;
    std::uint64_t bits = 0, q = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), quote = _mm_set1_epi8('"');
    const auto chunk = [&](const char* c, unsigned shift) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        const auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab))));
        bits |= std::uint64_t{m >> shift} << i;
        q |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) >> shift;
    };
    for (; i + 16 <= len; i += 16)
        chunk(p + i, 0);
    if (i < len && s.size() >= 16) {
        // The sixteen bytes that end the line, less those already read.
        chunk(s.data() + s.size() - 16, static_cast<unsigned>(16 - (len - i)));
        i = len;
    }
#endif
    for (; i < len; ++i) {
        bits |= std::uint64_t{separator(p[i])} << i;
        q |= p[i] == '"';
    }
    if (len < 64)
        bits |= ~std::uint64_t{0} << len;
    quotes = q;
    return bits;
}

enum class Cut { fits, not_fit, quoted };

// An entry without quotes, by a plan that reads every field directly.
Cut cut_plain(std::string_view s, const W3cLayout& layout, const EntryPlan& plan, IisFields& out) {
    std::size_t k = 0;         // fields begun so far
    std::uint64_t before = 1;  // the byte before the block is a separator
    Field* open = nullptr;     // a field read that runs past its block, and where it began
    std::size_t open_at = 0;
    for (std::size_t base = 0; base < s.size(); base += 64) {
        std::uint64_t quotes;
        const std::uint64_t sep = separator_quote_bits(s, base, quotes);
        if (quotes != 0)
            return Cut::quoted;
        if (open != nullptr && sep != 0) {
            open->set(
                std::string_view(s.data() + open_at,
                                 base + static_cast<std::size_t>(__builtin_ctzll(sep)) - open_at));
            open = nullptr;
        }
        const std::uint64_t starts = ~sep & ((sep << 1) | before);
        before = sep >> 63;
        for (std::uint64_t st = starts; st != 0; st &= st - 1, ++k) {
            if (k > plan.last) {  // past every field read: only their number matters
                k += static_cast<std::size_t>(__builtin_popcountll(st));
                break;
            }
            if (plan.target[k] == nullptr)
                continue;
            const auto j = static_cast<unsigned>(__builtin_ctzll(st));
            Field& field = out.*plan.target[k];
            // The field's bits are clear from j on until its separator.
            if (const std::uint64_t rest = sep >> j; rest != 0) {
                field.set(std::string_view(s.data() + base + j,
                                           static_cast<std::size_t>(__builtin_ctzll(rest))));
            } else {
                open = &field;
                open_at = base + j;
            }
        }
    }
    if (open != nullptr)  // runs to the end of a line of whole blocks
        open->set(std::string_view(s.data() + open_at, s.size() - open_at));
    if (k != layout.count || !layout.usable())
        return Cut::not_fit;
    out.has_query = layout.stem != W3cLayout::npos && layout.query != W3cLayout::npos;
    return Cut::fits;
}

}  // namespace

bool w3c_fields_directive(std::string_view line, W3cLayout& out) {
    if (line.substr(0, fields_prefix.size()) != fields_prefix)
        return false;
    out = W3cLayout{};
    std::size_t i = skip_separators(line, fields_prefix.size());
    while (i < line.size()) {
        std::size_t e = i;
        while (e < line.size() && !separator(line[e]))
            ++e;
        const std::string_view name = line.substr(i, e - i);
        for (std::size_t k = 0; k < slots; ++k)
            if (out.*slot_member[k] == W3cLayout::npos && same_name(name, slot_name[k]))
                out.*slot_member[k] = out.count;
        ++out.count;
        i = skip_separators(line, e);
    }
    return true;
}

bool w3c_entry_fields(std::string_view s, const W3cLayout& layout, IisFields& out,
                      std::array<std::string, 7>& buffers) {
    out = {};
    if (const EntryPlan& plan = plan_for(layout); plan.direct_ok) {
        const Cut cut = cut_plain(s, layout, plan, out);
        if (cut != Cut::quoted) {
            if (cut == Cut::not_fit)
                out = {};
            return cut == Cut::fits;
        }
        out = {};
    }
    // The value of each field read, by slot; absent until its field is met.
    std::array<Field, slots> value;
    // The slot (+ 1) read from each of the first fields, by position, so that a field costs one
    // look-up; a layout with a slot further on, or two slots on one field, asks every slot.
    constexpr std::size_t direct = 64;
    std::array<std::uint8_t, direct> slot_at{};
    bool by_slot = false;
    // The slots' positions, in slot order (read once, not through the member table per field).
    const std::array<std::size_t, slots> position = {
        layout.method,    layout.stem,       layout.query,      layout.uri,     layout.status,
        layout.client_ip, layout.user_agent, layout.time_taken, layout.version, layout.tls};
    for (std::size_t n = 0; n < slots; ++n) {
        const std::size_t at = position[n];
        if (at == W3cLayout::npos)
            continue;
        if (at >= direct || slot_at[at] != 0)
            by_slot = true;
        else
            slot_at[at] = static_cast<std::uint8_t>(n + 1);
    }
    const auto wanted = [&](std::size_t k) {
        if (!by_slot)
            return k < direct && slot_at[k] != 0;
        for (std::size_t n = 0; n < slots; ++n)
            if (position[n] == k)
                return true;
        return false;
    };
    std::size_t buffer = 0;
    std::size_t k = 0;  // the field at i
    const auto put = [&](std::string_view text) {
        if (!by_slot) {
            if (k < direct && slot_at[k] != 0)
                value[slot_at[k] - 1].set(text);
        } else {
            for (std::size_t n = 0; n < slots; ++n)
                if (position[n] == k)
                    value[n].set(text);
        }
        ++k;
    };
    const bool quoted = std::memchr(s.data(), '"', s.size()) != nullptr;
    if (!quoted) {
        // Without quotes the fields are the runs of bytes other than blank and tab: found 64
        // bytes at a time from where separators begin and end, not byte by byte.
        std::uint64_t before = 1;  // the byte before the block is a separator
        std::size_t start = 0;
        for (std::size_t base = 0; base < s.size(); base += 64) {
            const std::uint64_t sep = separator_bits(s, base);
            const std::uint64_t prev = (sep << 1) | before;
            const std::uint64_t starts = ~sep & prev, ends = sep & ~prev;
            before = sep >> 63;
            for (std::uint64_t events = starts | ends; events != 0; events &= events - 1) {
                const auto j = static_cast<unsigned>(__builtin_ctzll(events));
                if ((starts >> j) & 1) {
                    start = base + j;
                    continue;
                }
                if (k >= layout.count)
                    return false;
                put(std::string_view(s.data() + start, base + j - start));
            }
        }
        if (before == 0) {  // the last field runs to the end of a line of whole blocks
            if (k >= layout.count)
                return false;
            put(std::string_view(s.data() + start, s.size() - start));
        }
    }
    std::size_t i = quoted ? skip_separators(s, 0) : s.size();  // else every field is cut
    while (i < s.size()) {
        if (k >= layout.count)
            return false;
        std::string_view text;
        std::size_t e;
        if (s[i] == '"') {
            // Up to the quote that is not doubled; it must end the field.
            bool doubled = false;
            std::size_t q = i + 1;
            while (true) {
                q = s.find('"', q);
                if (q == std::string_view::npos)
                    return false;
                if (q + 1 < s.size() && s[q + 1] == '"') {
                    doubled = true;
                    q += 2;
                    continue;
                }
                break;
            }
            e = q + 1;
            if (e < s.size() && !separator(s[e]))
                return false;
            text = s.substr(i + 1, q - i - 1);
            if (doubled) {
                if (wanted(k) && buffer < buffers.size()) {
                    std::string& b = buffers[buffer++];
                    b.clear();
                    for (std::size_t j = 0; j < text.size(); ++j) {
                        b += text[j];
                        if (text[j] == '"')
                            ++j;  // the second quote of a pair
                    }
                    text = b;
                }
            }
        } else {
            e = unquoted_end(s, i);
            text = std::string_view(s.data() + i, e - i);
        }
        put(text);
        i = skip_separators(s, e);
    }
    if (k != layout.count || !layout.usable())
        return false;
    out.method = value[slot_method];
    out.status_code = value[slot_status];
    out.client_ip = value[slot_client_ip];
    out.user_agent = value[slot_user_agent];
    out.time_taken = value[slot_time_taken];
    out.version = value[slot_version];
    out.tls = value[slot_tls];
    if (layout.stem != W3cLayout::npos) {
        out.path = value[slot_stem];
        out.has_query = layout.query != W3cLayout::npos;
        out.query = value[slot_query];
    } else {
        out.path = value[slot_uri];
    }
    return true;
}

bool last_w3c_fields_directive(std::string_view data, std::string& out) {
    bool found = false;
    std::string line;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = data.find(fields_prefix, from);
        if (at == std::string_view::npos)
            return found;
        std::size_t begin = at;
        while (begin > 0 && data[begin - 1] != '\n' && data[begin - 1] != '\r')
            --begin;
        std::size_t end = data.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = data.size();
        const std::string_view raw = data.substr(begin, end - begin);
        if (text::is_valid_utf8(raw)) {
            normalise_line_into(raw, line);
            if (line.substr(0, fields_prefix.size()) == fields_prefix) {
                out = line;
                found = true;
            }
        }
        from = end;  // each line is looked at once
    }
}

W3cReader::W3cReader(const std::string& directive) {
    if (!directive.empty() && w3c_fields_directive(directive, layout_))
        in_force_ = layout_.usable();
}

bool W3cReader::fold(const std::string& line, UrlTable& url_count) {
    if (!line.empty() && line.front() == '#') {
        W3cLayout layout;
        if (w3c_fields_directive(line, layout)) {
            layout_ = layout;
            in_force_ = layout_.usable();
        }
    } else if (in_force_ && !line.empty()) {
        if (!iis_parser_checked_) {
            require_iis_parser();  // throws from every line until it holds
            iis_parser_checked_ = true;
        }
        if (w3c_entry_fields(line, layout_, fields_, buffers_)) {
            count_iis_entry(fields_, url_count);
            return true;
        }
    }
    return parse_iis_web_log(line, url_count);
}

}  // namespace vorlane::lumeno::detail
