// SPDX-License-Identifier: Apache-2.0
#include "model/json_stream.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>

namespace vorlane::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// 0: written as it is; 1: ASCII written as an escape; 2: starts a multi-byte sequence or is
// not UTF-8.
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c)
        kinds[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
    return kinds;
}();

void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(esc, sizeof esc);
        }
    }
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

// Whether any of the 8 bytes of `v` is a control character, '"', '\\' or not ASCII. It may
// also answer true for a plain byte after one of those, never for 8 plain bytes.
inline bool has_special_byte(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return (((v | ((v - ones * 0x20) & ~v)) & highs) | has_zero(v ^ (ones * '"')) |
            has_zero(v ^ (ones * '\\'))) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* const run = p;
        // Eight bytes at a time over the plain stretch, then byte by byte up to what ends it.
        for (std::uint64_t v; end - p >= 8; p += 8) {
            std::memcpy(&v, p, sizeof v);
            if (has_special_byte(v))
                break;
        }
        while (p < end && byte_kinds[static_cast<unsigned char>(*p)] == 0)
            ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            append_ascii_escape(out, c);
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
        if (length == 0) {
            out += replacement;
            ++p;
            continue;
        }
        std::size_t have = 1;
        for (; have < length && p + have < end; ++have) {
            const auto b = static_cast<unsigned char>(p[have]);
            if (b < (have == 1 ? low : 0x80) || b > (have == 1 ? high : 0xBF))
                break;
        }
        if (have == length)
            out.append(p, length);
        else
            out += replacement;
        p += have;
    }
    out.push_back('"');
}

Writer::Writer(std::ostream& out, int indent) : stream_(&out), out_(&own_), indent_(indent) {
    own_.reserve(flush_at + 4096);
    levels_.reserve(16);
}

Writer::Writer(std::string& text, int indent) : out_(&text), indent_(indent) {
    levels_.reserve(16);
}

Writer::~Writer() {
    flush();
}

void Writer::flush() {
    if (stream_ && !out_->empty()) {
        stream_->write(out_->data(), static_cast<std::streamsize>(out_->size()));
        out_->clear();
    }
}

void Writer::newline_indent() {
    out_->push_back('\n');
    out_->append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level& level = levels_.back();
    if (!level.empty)
        out_->push_back(',');
    level.empty = false;
    if (indent_ >= 0)
        newline_indent();
}

void Writer::key(std::string_view name) {
    Level& level = levels_.back();
    if (!level.empty)
        out_->push_back(',');
    level.empty = false;
    if (indent_ >= 0)
        newline_indent();
    append_string(*out_, name);
    if (indent_ >= 0)
        out_->append(": ", 2);
    else
        out_->push_back(':');
    after_key_ = true;
}

void Writer::begin_object() {
    maybe_flush();
    before_value();
    out_->push_back('{');
    levels_.push_back({false, true});
}

void Writer::begin_array() {
    maybe_flush();
    before_value();
    out_->push_back('[');
    levels_.push_back({true, true});
}

void Writer::end_object() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && indent_ >= 0)
        newline_indent();
    out_->push_back('}');
}

void Writer::end_array() {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && indent_ >= 0)
        newline_indent();
    out_->push_back(']');
}

void Writer::string(std::string_view text) {
    before_value();
    append_string(*out_, text);
    maybe_flush();
}

void Writer::text(const OptText& text) {
    if (text)
        string(*text);
    else
        null();
}

void Writer::null() {
    before_value();
    out_->append("null", 4);
}

void Writer::number(std::int64_t n) {
    before_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_->append(digits, static_cast<std::size_t>(end - digits));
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
        before_value();
        *out_ += dump(v);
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
