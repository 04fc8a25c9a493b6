// SPDX-License-Identifier: Apache-2.0
#include "model/json_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

#if !defined(__SSE2__)
// 0: written as it is; 1: ASCII written as an escape; 2: starts a multi-byte sequence or is
// not UTF-8.
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c)
        kinds[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
    return kinds;
}();
#endif

// Writes the escape of an ASCII byte that needs one; at most 6 bytes.
char* put_ascii_escape(char* out, unsigned char c) {
    char letter = 0;
    switch (c) {
        case '\b':
            letter = 'b';
            break;
        case '\t':
            letter = 't';
            break;
        case '\n':
            letter = 'n';
            break;
        case '\f':
            letter = 'f';
            break;
        case '\r':
            letter = 'r';
            break;
        case '"':
        case '\\':
            letter = static_cast<char>(c);
            break;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            std::memcpy(out, esc, sizeof esc);
            return out + sizeof esc;
        }
    }
    out[0] = '\\';
    out[1] = letter;
    return out + 2;
}

// Text of a key that may be absent: an absent key is spelled as a lone NUL (see key_text).
std::string_view key_view(const OptText& key) {
    return key ? std::string_view(*key) : std::string_view("\0", 1);
}

bool is_nul_text(std::string_view k) {
    return k.size() == 1 && k[0] == '\0';
}

// The item among [it, end) whose key spells `k` last: the value an ordered document keeps
// when the same key is assigned twice.
template <class It>
It last_spelled(It it, It end, std::string_view k) {
    It found = it;
    for (++it; it != end; ++it)
        if (key_view((*it).first) == k)
            found = it;
    return found;
}

const Value* member(const Value& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() == name)
            return &it.value();
    return nullptr;
}

// Keys that could be assigned twice, already written at their first place.
class Written {
public:
    bool take(std::string_view k) {
        for (const auto seen : keys_)
            if (seen == k)
                return false;
        keys_.push_back(k);
        return true;
    }

private:
    std::vector<std::string_view> keys_;
};

// A counter keyed by OptText: only an absent key and a literal NUL can share their text.
template <class C>
void write_counter(Writer& w, const C& counter) {
    w.begin_object();
    bool nul_written = false;
    for (auto it = counter.begin(); it != counter.end(); ++it) {
        const auto& item = *it;
        const std::string_view k = key_view(item.first);
        if (is_nul_text(k)) {
            if (nul_written)
                continue;
            nul_written = true;
            w.key(k);
            w.number((*last_spelled(it, counter.end(), k)).second);
            continue;
        }
        w.key(k);
        w.number(item.second);
    }
    w.end_object();
}

// A body finding: where in the body, then a finding's keys and its decoding.
void write_body_finding(Writer& w, const Finding& f) {
    const std::pair<std::string_view, const std::string*> keys[] = {
        {"part", &f.part},         {"rule_type", &f.rule_type}, {"rule_name", &f.rule_name},
        {"matched", &f.matched},   {"position", &f.position},   {"context", &f.context},
        {"severity", &f.severity}, {"decoding", &f.decoding}};
    w.begin_object();
    for (const auto& [name, value] : keys) {
        w.key(name);
        w.string(*value);
    }
    w.end_object();
}

void write_record(Writer& w, const HttpRecord& r, bool with_sessions) {
    w.begin_object();
    w.key("http_type");
    w.string(r.http_type);
    w.key("uri");
    w.text(r.uri);
    w.key("url");
    w.text(r.url);
    w.key("method");
    w.text(r.method);
    w.key("ip");
    w.string(r.ip);
    w.key("stream_id");
    w.text(r.stream_id);
    w.key("headers");
    write(w, r.headers);
    w.key("file_data");
    w.text(r.file_data);
    w.key("http_version");
    w.text(r.http_version);
    w.key("response_phrase");
    w.text(r.response_phrase);
    w.key("response_code");
    w.text(r.response_code);
    w.key("request_time");
    w.text(r.request_time);
    if (with_sessions) {
        w.key("session_data");
        if (r.session_data)
            write(w, *r.session_data);
        else
            w.null();
    }
    const std::pair<std::string_view, const OptText*> extras[] = {
        {"src_ip", &r.src_ip},
        {"server_ip", &r.server_ip},
        {"server_port", &r.server_port},
        {"http2_stream", &r.http2_stream}};
    for (const auto& [name, value] : extras)
        if (*value) {
            w.key(name);
            w.string(**value);
        }
    if (!r.body_findings.empty()) {
        w.key("body_findings");
        w.begin_array();
        for (const Finding& f : r.body_findings)
            write_body_finding(w, f);
        w.end_array();
    }
    if (r.body_scan_note) {
        w.key("body_scan_note");
        w.string(*r.body_scan_note);
    }
    w.end_object();
}

#if !defined(__SSE2__)
// Whether any of the 8 bytes of `v` is a control character, '"', '\\' or not ASCII. It may
// also answer true for a plain byte after one of those, never for 8 plain bytes.
inline bool has_special_byte(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return (((v | ((v - ones * 0x20) & ~v)) & highs) | has_zero(v ^ (ones * '"')) |
            has_zero(v ^ (ones * '\\'))) != 0;
}
#endif

// The first byte of [p, stop) that is not written as it is, or stop.
inline const char* plain_end(const char* p, const char* const stop) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a control byte and a byte >= 0x80 are both below 0x20 as signed.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    const auto special = [&](__m128i v) {
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmplt_epi8(v, space),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    };
    for (; stop - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const unsigned mask = special(v))
            return p + __builtin_ctz(mask);
    }
    if (p == stop)
        return p;
    // The short rest through a copy, so nothing past `stop` is read.
    alignas(16) char tail[16] = {};
    const auto n = static_cast<std::size_t>(stop - p);
    std::memcpy(tail, p, n);
    const unsigned mask =
        special(_mm_load_si128(reinterpret_cast<const __m128i*>(tail))) & ((1u << n) - 1);
    return mask ? p + __builtin_ctz(mask) : stop;
#else
    for (std::uint64_t v; stop - p >= 8; p += 8) {
        std::memcpy(&v, p, sizeof v);
        if (has_special_byte(v))
            break;
    }
    while (p < stop && byte_kinds[static_cast<unsigned char>(*p)] == 0)
        ++p;
    return p;
#endif
}

// Escapes [p, stop) into `out`, which has room for 6 bytes per input byte and 4 more: a
// multi-byte sequence that starts before `stop` is read to its end (at most 3 bytes past `stop`,
// never past `end`). Returns the end of what was written; `p` is left where reading stopped.
char* escape(char* out, const char*& p, const char* const end, const char* const stop) {
    while (p < stop) {
        const char* const run = p;
        p = plain_end(p, stop);
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        if (p == stop)
            break;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out = put_ascii_escape(out, c);
            ++p;
            continue;
        }
        // Well-formed UTF-8 is copied. Otherwise each maximal start of a sequence, or a byte
        // that starts none, becomes one U+FFFD, and the byte that broke a sequence is read
        // again on its own: the replacement dump() makes.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        }
        std::size_t have = 1;
        for (; have < length && p + have < end; ++have) {
            const auto b = static_cast<unsigned char>(p[have]);
            if (b < (have == 1 ? low : 0x80) || b > (have == 1 ? high : 0xBF))
                break;
        }
        if (length != 0 && have == length) {
            std::memcpy(out, p, length);
            out += length;
        } else {
            std::memcpy(out, replacement.data(), replacement.size());
            out += replacement.size();
        }
        p += length == 0 ? 1 : have;
    }
    return out;
}

// Input bytes escaped per look at the room: long texts go in slices so the buffer stays small.
constexpr std::size_t slice = 8 * 1024;
constexpr std::size_t room_for(std::size_t bytes) {
    return 6 * bytes + 4;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    out.resize(start + room_for(s.size()) + 2);
    char* o = out.data() + start;
    *o++ = '"';
    const char* p = s.data();
    o = escape(o, p, p + s.size(), p + s.size());
    *o++ = '"';
    out.resize(static_cast<std::size_t>(o - out.data()));
}

Writer::Writer(std::ostream& out, int indent)
    : stream_(&out), out_(&own_), start_(0), indent_(indent) {
    own_.resize(flush_at + 4096);
    pos_ = own_.data();
    end_ = pos_ + own_.size();
    empty_.reserve(16);
}

Writer::Writer(std::string& text, int indent) : out_(&text), start_(text.size()), indent_(indent) {
    text.resize(start_ + 256);
    pos_ = text.data() + start_;
    end_ = text.data() + text.size();
    empty_.reserve(16);
}

Writer::~Writer() {
    flush();
}

void Writer::make_room(std::size_t n) {
    const auto used = static_cast<std::size_t>(pos_ - out_->data());
    if (stream_) {
        if (used > 0)
            stream_->write(out_->data(), static_cast<std::streamsize>(used));
        if (n > out_->size())
            out_->resize(n);
        pos_ = out_->data();
    } else {
        out_->resize(std::max(2 * out_->size(), used + n));
        pos_ = out_->data() + used;
    }
    end_ = out_->data() + out_->size();
}

void Writer::flush() {
    const auto used = static_cast<std::size_t>(pos_ - out_->data());
    if (stream_) {
        if (used > 0)
            stream_->write(out_->data(), static_cast<std::streamsize>(used));
        pos_ = out_->data();
    } else {
        out_->resize(used);
        pos_ = out_->data() + used;
        end_ = pos_;
    }
}

void Writer::put(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    pos_ += bytes.size();
}

void Writer::put_string(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (text.size() <= slice) {
        char* o = room(room_for(text.size()) + 2);
        *o++ = '"';
        o = escape(o, p, end, end);
        *o++ = '"';
        pos_ = o;
        return;
    }
    *room(1) = '"';
    ++pos_;
    while (p < end) {
        const auto n = std::min(slice, static_cast<std::size_t>(end - p));
        pos_ = escape(room(room_for(n)), p, end, p + n);
    }
    *room(1) = '"';
    ++pos_;
}

namespace {

// A line break and the blanks of `depth` levels at `o`, which has separator_room() for them.
char* line_break(char* o, std::size_t depth, int indent) {
    static constexpr char blanks16[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const std::size_t blanks = depth * static_cast<std::size_t>(indent);
    *o++ = '\n';
    // Whole sixteens, the last one partly past the blanks: each copy is one store.
    for (std::size_t i = 0; i < blanks; i += 16)
        std::memcpy(o + i, blanks16, 16);
    return o + blanks;
}

// Room for a separator: comma, line break and the blanks of `depth` levels, with the sixteen
// line_break() may write past them.
std::size_t separator_room(std::size_t depth, int indent) {
    return 2 + (indent > 0 ? depth * static_cast<std::size_t>(indent) + 16 : 0);
}

}  // namespace

void Writer::separate() {
    if (empty_.back())
        empty_.back() = 0;
    else
        *pos_++ = ',';  // room() was asked for by the caller
    if (indent_ >= 0)
        pos_ = line_break(pos_, empty_.size(), indent_);
}

// Room for `extra` bytes after the separator the next value needs, and that separator.
inline void Writer::before_value(std::size_t extra) {
    if (after_key_) {
        after_key_ = false;
        room(extra);
    } else if (empty_.empty()) {
        room(extra);
    } else {
        room(separator_room(empty_.size(), indent_) + extra);
        separate();
    }
}

void Writer::key(std::string_view name) {
    room(separator_room(empty_.size(), indent_));
    separate();
    put_string(name);
    if (indent_ >= 0) {
        std::memcpy(room(2), ": ", 2);
        pos_ += 2;
    } else {
        *room(1) = ':';
        ++pos_;
    }
    after_key_ = true;
}

void Writer::begin_object() {
    before_value(1);
    *pos_++ = '{';
    empty_.push_back(1);
}

void Writer::begin_array() {
    before_value(1);
    *pos_++ = '[';
    empty_.push_back(1);
}

void Writer::close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    char* o = room(separator_room(empty_.size(), indent_));
    if (!empty && indent_ >= 0)
        o = line_break(o, empty_.size(), indent_);
    *o++ = bracket;
    pos_ = o;
}

void Writer::end_object() {
    close('}');
}

void Writer::end_array() {
    close(']');
}

void Writer::string(std::string_view text) {
    before_value(0);
    put_string(text);
}

void Writer::text(const OptText& text) {
    if (text)
        string(*text);
    else
        null();
}

void Writer::null() {
    before_value(4);
    std::memcpy(pos_, "null", 4);
    pos_ += 4;
}

void Writer::number(std::int64_t n) {
    before_value(24);
    pos_ = std::to_chars(pos_, pos_ + 24, n).ptr;
}

void Writer::value(const Value& v) {
    if (v.is_object()) {
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
    } else if (v.is_array()) {
        begin_array();
        for (const auto& element : v)
            value(element);
        end_array();
    } else if (v.is_string()) {
        string(v.get_ref<const std::string&>());
    } else {
        // Numbers, booleans, null: their text does not depend on where they stand.
        const std::string text = dump(v);
        before_value(text.size());
        put(text);
    }
}

void write(Writer& w, const KeyCounter& counter) {
    write_counter(w, counter);
}

void write(Writer& w, const Counter<std::string>& counter) {
    w.begin_object();
    for (auto it = counter.begin(); it != counter.end(); ++it) {
        const auto& item = *it;
        w.key(item.first);
        w.number(item.second);
    }
    w.end_object();
}

namespace {

// A Finding or a table's FindingRef: the six keys a table's finding is written with.
template <class F>
void write_finding(Writer& w, const F& f) {
    w.begin_object();
    w.key("rule_type");
    w.string(f.rule_type);
    w.key("rule_name");
    w.string(f.rule_name);
    w.key("matched");
    w.string(f.matched);
    w.key("position");
    w.string(f.position);
    w.key("context");
    w.string(f.context);
    w.key("severity");
    w.string(f.severity);
    w.end_object();
}

}  // namespace

void write(Writer& w, const Finding& f) {
    write_finding(w, f);
}

void write(Writer& w, const FindingRef& f) {
    write_finding(w, f);
}

void write(Writer& w, const SourceEntry& e) {
    w.begin_object();
    w.key("count");
    w.number(e.count);
    w.key("methods");
    write(w, e.methods);
    w.key("status_codes");
    write(w, e.status_codes);
    w.key("UA");
    write(w, e.ua);
    w.key("sizes");
    write(w, e.sizes);
    w.key("frontend");
    write(w, e.frontend);
    w.key("request_time");
    write(w, e.request_time);
    w.key("backend");
    write(w, e.backend);
    w.key("danger");
    w.begin_array();
    for (const auto& f : e.danger)
        write(w, f);
    w.end_array();
    w.end_object();
}

void write(Writer& w, const UrlEntry& e) {
    w.begin_object();
    w.key("count");
    w.number(e.count);
    w.key("source_ips");
    w.begin_object();
    for (auto it = e.source_ips.begin(); it != e.source_ips.end(); ++it) {
        const auto& item = *it;
        w.key(item.first);
        write(w, item.second);
    }
    w.end_object();
    w.key("danger_count");
    w.number(e.danger_count);
    w.key("danger");
    write(w, e.danger);
    w.end_object();
}

void write(Writer& w, const GlobalStats& s) {
    w.begin_object();
    w.key("request_total");
    w.number(s.request_total);
    w.key("danger_total");
    if (s.danger_total)
        w.number(*s.danger_total);
    else
        w.string("");
    w.key("total_unique_ips");
    w.number(s.total_unique_ips);
    w.key("total_unique_uris");
    w.number(s.total_unique_uris);
    w.key("total_unique_status_code");
    w.number(s.total_unique_status_code);
    w.end_object();
}

void write(Writer& w, const UrlTable& t, const Value& after) {
    constexpr std::string_view totals_key = "_global_stats";
    const bool has_after = after.is_object() && !after.empty();
    Written written;
    w.begin_object();
    const auto end = t.urls.end();
    for (auto it = t.urls.begin(); it != end; ++it) {
        const auto& item = *it;
        const std::string_view k = key_view(item.first);
        const bool nul = is_nul_text(k);
        const bool totals = t.global_stats && k == totals_key;
        const Value* late = has_after ? member(after, k) : nullptr;
        if (!nul && !totals && !late) {
            w.key(k);
            write(w, item.second);
            continue;
        }
        // A key assigned again later: its first place, its last value.
        if (!written.take(k))
            continue;
        w.key(k);
        if (late)
            w.value(*late);
        else if (totals)
            write(w, *t.global_stats);
        else
            write(w, (*last_spelled(it, end, k)).second);
    }
    if (t.global_stats && written.take(totals_key)) {
        w.key(totals_key);
        if (const Value* late = has_after ? member(after, totals_key) : nullptr)
            w.value(*late);
        else
            write(w, *t.global_stats);
    }
    if (has_after)
        for (auto it = after.begin(); it != after.end(); ++it)
            if (written.take(it.key())) {
                w.key(it.key());
                w.value(it.value());
            }
    w.end_object();
}

void write(Writer& w, const SessionEntry& e) {
    w.begin_object();
    w.key("stream_id");
    w.string(e.stream_id);
    w.key("client_ip");
    w.string(e.client_ip);
    w.key("url");
    w.string(e.url);
    w.end_object();
}

void write(Writer& w, const SessionList& list) {
    w.begin_array();
    for (const auto& e : list)
        write(w, e);
    w.end_array();
}

void write(Writer& w, const HeaderMap& headers) {
    w.begin_object();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        w.key(it->first);
        w.string(it->second);
    }
    w.end_object();
}

void write(Writer& w, const Headers& headers) {
    if (const auto* map = std::get_if<HeaderMap>(&headers))
        write(w, *map);
    else
        w.string(std::get<std::string>(headers));
}

void write(Writer& w, const HttpRecord& record) {
    write_record(w, record, true);
}

void write_line(Writer& w, const HttpRecord& record) {
    write_record(w, record, false);
}

void write_table(std::ostream& out, const UrlTable& table, int indent, const Value& after) {
    Writer w(out, indent);
    write(w, table, after);
    w.flush();
}

void write_sessions(std::ostream& out, const SessionList& list, int indent) {
    Writer w(out, indent);
    write(w, list);
    w.flush();
}

void append_record_line(std::string& out, const HttpRecord& record) {
    Writer w(out);
    write_line(w, record);
}

}  // namespace vorlane::json
