// SPDX-License-Identifier: Apache-2.0
#include "store/codec.h"

#include <array>
#include <bit>
#include <limits>
#include <memory>

#include <zstd.h>

#include "model/text.h"
#include "store/vorlane_store.h"

namespace vorlane::store::codec {
namespace {

class Out {
public:
    void number(std::int64_t n) {
        std::uint64_t z =
            (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
        while (z >= 0x80) {
            bytes.push_back(static_cast<char>((z & 0x7F) | 0x80));
            z >>= 7;
        }
        bytes.push_back(static_cast<char>(z));
    }
    void size(std::size_t n) { number(static_cast<std::int64_t>(n)); }
    void text(std::string_view t) {
        size(t.size());
        bytes.append(t);
    }
    void opt_text(const OptText& t) {
        bytes.push_back(t ? '\1' : '\0');
        if (t)
            text(std::string_view(*t));
    }
    template <class Key>
    void counter(const Counter<Key>& c) {
        size(c.size());
        for (const auto& [key, n] : c) {
            if constexpr (std::is_same_v<Key, OptText>)
                opt_text(key);
            else
                text(std::string_view(key));
            number(n);
        }
    }

    void real(double d) { number(std::bit_cast<std::int64_t>(d)); }

    std::string bytes;
};

class In {
public:
    In(std::string_view bytes, const char* what) : rest_(bytes), what_(what) {}

    std::int64_t number() {
        std::uint64_t z = 0;
        for (int shift = 0;; shift += 7) {
            if (rest_.empty() || shift > 63)
                bad("a number runs past its end");
            const auto b = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            z |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80))
                break;
        }
        return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    // A count of items that each take at least `least` bytes, so a damaged count cannot ask
    // for more memory than the bytes could describe.
    std::size_t size(std::size_t least = 1) {
        const std::int64_t n = number();
        if (n < 0 || static_cast<std::uint64_t>(n) > rest_.size() / least)
            bad("a length is larger than what follows it");
        return static_cast<std::size_t>(n);
    }
    std::string text() {
        const std::size_t n = size();
        std::string t(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return t;
    }
    std::optional<std::int64_t> opt_number() {
        if (flag())
            return number();
        return std::nullopt;
    }
    OptText opt_text() {
        if (rest_.empty())
            bad("a text is missing");
        const char tag = rest_.front();
        rest_.remove_prefix(1);
        if (tag == '\0')
            return std::nullopt;
        if (tag != '\1')
            bad("a text has an unknown tag");
        return text();
    }
    template <class Key>
    void counter(Counter<Key>& c) {
        for (std::size_t n = size(2); n > 0; --n) {
            Key key;
            if constexpr (std::is_same_v<Key, OptText>)
                key = opt_text();
            else
                key = text();
            c.add(key, number());
        }
    }
    bool flag() {
        const std::int64_t n = number();
        if (n != 0 && n != 1)
            bad("a flag is neither 0 nor 1");
        return n == 1;
    }
    double real() { return std::bit_cast<double>(number()); }
    void done() const {
        if (!rest_.empty())
            bad("bytes follow the end");
    }

    [[noreturn]] void bad(const std::string& what) const {
        throw StoreError(std::string("damaged ") + what_ + ": " + what);
    }

private:
    std::string_view rest_;
    const char* what_;
};

// The form byte of a body blob: what the payload is, and whether zstd packed it.
enum BodyForm : unsigned char { body_text = 0, body_hex_lower = 1, body_hex_upper = 2 };
constexpr unsigned char body_packed = 0x80;
// Bodies of this size or more are worth a try at compressing.
constexpr std::size_t pack_from = 64;
// No body is larger than SQLite keeps in one value (SQLITE_MAX_LENGTH), so no damaged frame
// makes the reader ask for more.
constexpr std::size_t largest_body = 1000000000;

// Per byte: 1 a lowercase hex digit (0-9 too), 2 an uppercase one, and its value above.
constexpr std::array<unsigned char, 256> hex_table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int value = text::hex_value(static_cast<char>(c));
        if (value < 0)
            continue;
        const int kind = value < 10 ? 3 : (c >= 'a' ? 1 : 2);
        t[c] = static_cast<unsigned char>(kind | value << 4);
    }
    return t;
}();

[[noreturn]] void bad_body(const std::string& what) {
    throw StoreError("damaged body: " + what);
}

// A finding's eight texts: the six of the statistics file, its decoding trail and its part.
constexpr std::array<std::string Finding::*, 8> finding_texts = {
    &Finding::rule_type, &Finding::rule_name, &Finding::matched,  &Finding::position,
    &Finding::context,   &Finding::severity,  &Finding::decoding, &Finding::part};

// A list of findings, or the table's (whose texts stay in the pool, not copied).
template <class List>
void findings(Out& out, const List& list) {
    out.size(list.size());
    for (const auto& f : list)
        for (const std::string* t : {&f.rule_type, &f.rule_name, &f.matched, &f.position,
                                     &f.context, &f.severity, &f.decoding, &f.part})
            out.text(std::string_view(*t));
}

template <class List>
void findings(In& in, List& list) {
    for (std::size_t n = in.size(finding_texts.size()); n > 0; --n) {
        Finding f;
        for (const auto member : finding_texts)
            f.*member = in.text();
        list.push_back(std::move(f));
    }
}

void texts(Out& out, const std::vector<std::string>& list) {
    out.size(list.size());
    for (const std::string& t : list)
        out.text(t);
}

std::vector<std::string> texts(In& in) {
    std::vector<std::string> list(in.size());
    for (std::string& t : list)
        t = in.text();
    return list;
}

void rows(Out& out, const PanelRows& rows) {
    out.size(rows.size());
    for (const auto& [key, n] : rows) {
        out.text(key);
        out.number(n.requests);
        out.number(n.bytes);
    }
}

void rows(In& in, PanelRows& rows) {
    for (std::size_t n = in.size(3); n > 0; --n) {
        std::string key = in.text();
        PanelCount c;
        c.requests = in.number();
        c.bytes = in.number();
        if (!rows.emplace(std::move(key), c).second)
            in.bad("a panel repeats a key");
    }
}

void time_taken(Out& out, const TimeTaken& t) {
    out.number(t.requests);
    out.number(t.total_ms);
    out.number(t.max_ms);
}

TimeTaken time_taken(In& in) {
    TimeTaken t;
    t.requests = in.number();
    t.total_ms = in.number();
    t.max_ms = in.number();
    return t;
}

}  // namespace

BodyEncoder::BodyEncoder() : zstd_(ZSTD_createCCtx()) {
    if (!zstd_)
        throw StoreError("cannot start the body compressor: out of memory");
    ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(zstd_, ZSTD_c_checksumFlag, 0);
}

BodyEncoder::~BodyEncoder() {
    ZSTD_freeCCtx(zstd_);
}

std::string_view BodyEncoder::encode(std::string_view text) {
    // raw_ is the form byte and the payload; one pass checks the digits and packs them.
    const std::size_t n = text.size();
    unsigned kinds = n % 2 == 0 ? 3 : 0;
    raw_.resize(1 + n / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i + 1 < n && kinds; i += 2) {
        const unsigned char hi = hex_table[in[i]], lo = hex_table[in[i + 1]];
        kinds &= hi & lo;
        raw_[1 + i / 2] = static_cast<char>((hi & 0xF0) | lo >> 4);
    }
    if (kinds) {
        raw_[0] = static_cast<char>(kinds & 1 ? body_hex_lower : body_hex_upper);
    } else {
        raw_.assign(1, static_cast<char>(body_text));
        raw_.append(text);
    }
    const std::size_t payload = raw_.size() - 1;
    if (payload < pack_from)
        return raw_;
    const std::size_t bound = ZSTD_compressBound(payload);
    out_.resize(1 + bound);
    const std::size_t packed =
        ZSTD_compress2(zstd_, out_.data() + 1, bound, raw_.data() + 1, payload);
    if (ZSTD_isError(packed) || packed >= payload)
        return raw_;
    out_[0] = static_cast<char>(static_cast<unsigned char>(raw_[0]) | body_packed);
    return {out_.data(), 1 + packed};
}

std::string decode_body(std::string_view blob) {
    if (blob.empty())
        bad_body("no form");
    const auto form = static_cast<unsigned char>(blob.front());
    const unsigned kind = form & ~body_packed;
    if (kind > body_hex_upper)
        bad_body("unknown form " + std::to_string(form));
    std::string_view payload = blob.substr(1);
    std::string unpacked;
    if (form & body_packed) {
        const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
            bad_body("no zstd frame of known size");
        if (size > (kind == body_text ? largest_body : largest_body / 2))
            bad_body("larger than any body");
        if (ZSTD_findFrameCompressedSize(payload.data(), payload.size()) != payload.size())
            bad_body("the zstd frame does not end with the blob");
        // One context per thread, kept: a store's pages decode many bodies.
        thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(
            ZSTD_createDCtx(), &ZSTD_freeDCtx);
        if (!dctx)
            throw StoreError("cannot start the body decompressor: out of memory");
        unpacked.resize(static_cast<std::size_t>(size));
        const std::size_t got = ZSTD_decompressDCtx(dctx.get(), unpacked.data(), unpacked.size(),
                                                    payload.data(), payload.size());
        if (ZSTD_isError(got))
            bad_body(std::string("zstd: ") + ZSTD_getErrorName(got));
        if (got != unpacked.size())
            bad_body("the zstd frame is shorter than it says");
        payload = unpacked;
    }
    if (kind == body_text)
        return unpacked.empty() ? std::string(payload) : std::move(unpacked);
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char* digits = kind == body_hex_lower ? lower : upper;
    std::string text(payload.size() * 2, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const auto b = static_cast<unsigned char>(payload[i]);
        text[2 * i] = digits[b >> 4];
        text[2 * i + 1] = digits[b & 15];
    }
    return text;
}

std::string encode(const Headers& headers) {
    Out out;
    if (const auto* map = std::get_if<HeaderMap>(&headers)) {
        out.bytes.push_back('M');
        out.size(map->size());
        for (const auto& [name, value] : *map) {
            out.text(std::string_view(name));
            out.text(std::string_view(value));
        }
    } else {
        out.bytes.push_back('T');
        out.text(std::string_view(std::get<std::string>(headers)));
    }
    return std::move(out.bytes);
}

Headers decode_headers(std::string_view bytes) {
    if (bytes.empty())
        throw StoreError("damaged headers: no kind");
    const char kind = bytes.front();
    In in(bytes.substr(1), "headers");
    Headers headers;
    if (kind == 'M') {
        HeaderMap map;
        for (std::size_t n = in.size(2); n > 0; --n) {
            std::string name = in.text();
            map.insert_or_assign(std::move(name), in.text());
        }
        headers = std::move(map);
    } else if (kind == 'T') {
        headers = in.text();
    } else {
        throw StoreError("damaged headers: unknown kind");
    }
    in.done();
    return headers;
}

std::string encode(const UrlEntry& entry) {
    Out out;
    out.number(entry.count);
    out.number(entry.danger_count);
    out.counter(entry.danger);
    out.size(entry.source_ips.size());
    for (const auto& [label, s] : entry.source_ips) {
        out.text(std::string_view(label));
        out.number(s.count);
        for (const KeyCounter* c : {&s.methods, &s.status_codes, &s.ua, &s.sizes, &s.frontend,
                                    &s.request_time, &s.backend})
            out.counter(*c);
        findings(out, s.danger);
    }
    return std::move(out.bytes);
}

void decode_entry(std::string_view bytes, UrlEntry& entry) {
    In in(bytes, "entry");
    entry.count = in.number();
    entry.danger_count = in.number();
    in.counter(entry.danger);
    for (std::size_t n = in.size(9); n > 0; --n) {
        const std::string label = in.text();
        SourceEntry& s = entry.source_ips[label];
        s.count = in.number();
        for (KeyCounter* c : {&s.methods, &s.status_codes, &s.ua, &s.sizes, &s.frontend,
                              &s.request_time, &s.backend})
            in.counter(*c);
        findings(in, s.danger);
    }
    in.done();
}

std::string encode_extras(const HttpRecord& record) {
    if (record.body_findings.empty() && !record.body_scan_note)
        return {};
    Out out;
    findings(out, record.body_findings);
    out.opt_text(record.body_scan_note);
    return std::move(out.bytes);
}

void decode_extras(std::string_view bytes, HttpRecord& record) {
    In in(bytes, "record extras");
    findings(in, record.body_findings);
    record.body_scan_note = in.opt_text();
    in.done();
}

std::string encode(const Attack& a) {
    Out out;
    out.number(static_cast<std::int64_t>(a.position));
    for (const std::string* t :
         {&a.client, &a.target, &a.path, &a.method, &a.user_agent, &a.time, &a.url})
        out.text(*t);
    texts(out, a.types);
    texts(out, a.rules);
    out.size(a.matches);
    out.text(a.status);
    out.number(a.size ? 1 : 0);
    if (a.size)
        out.number(*a.size);
    out.number(a.response_ms ? 1 : 0);
    if (a.response_ms)
        out.real(*a.response_ms);
    out.text(a.block_marker);
    out.text(a.telltale);
    out.number(static_cast<std::int64_t>(a.outcome));
    out.number(a.possibly_successful ? 1 : 0);
    out.text(a.evidence);
    return std::move(out.bytes);
}

Attack decode_attack(std::string_view bytes) {
    In in(bytes, "attack");
    Attack a;
    a.position = static_cast<std::uint64_t>(in.number());
    for (std::string* t :
         {&a.client, &a.target, &a.path, &a.method, &a.user_agent, &a.time, &a.url})
        *t = in.text();
    a.types = texts(in);
    a.rules = texts(in);
    a.matches = static_cast<std::size_t>(in.number());
    a.status = in.text();
    a.size = in.opt_number();
    if (in.flag())
        a.response_ms = in.real();
    a.block_marker = in.text();
    a.telltale = in.text();
    const std::int64_t outcome = in.number();
    if (outcome < 0 || outcome >= static_cast<std::int64_t>(outcome_kinds))
        in.bad("an unknown outcome");
    a.outcome = static_cast<Outcome>(outcome);
    a.possibly_successful = in.flag();
    a.evidence = in.text();
    in.done();
    return a;
}

std::string encode(const Panels& p) {
    Out out;
    out.text(p.time_zone);
    out.number(p.requests);
    out.number(p.bytes);
    out.number(p.undated);
    for (const PanelRows* r :
         {&p.urls, &p.virtual_hosts, &p.clients, &p.status_codes, &p.not_found, &p.server_errors,
          &p.referring_sites, &p.referring_urls, &p.browsers, &p.operating_systems, &p.crawlers})
        rows(out, *r);
    for (const PanelCount& h : p.hours) {
        out.number(h.requests);
        out.number(h.bytes);
    }
    rows(out, p.days);
    out.size(p.visitors.size());
    for (const auto& [day, keys] : p.visitors) {
        out.text(day);
        out.size(keys.size());
        for (const VisitorKey& k : keys) {
            out.number(static_cast<std::int64_t>(k.a));
            out.number(static_cast<std::int64_t>(k.b));
        }
    }
    time_taken(out, p.timed);
    for (const std::int64_t n : p.time_buckets)
        out.number(n);
    out.size(p.url_times.size());
    for (const auto& [url, t] : p.url_times) {
        out.text(url);
        time_taken(out, t);
    }
    rows(out, p.protocols);
    rows(out, p.tls_versions);
    return std::move(out.bytes);
}

Panels decode_panels(std::string_view bytes) {
    In in(bytes, "panels");
    Panels p;
    p.time_zone = in.text();
    p.requests = in.number();
    p.bytes = in.number();
    p.undated = in.number();
    for (PanelRows* r :
         {&p.urls, &p.virtual_hosts, &p.clients, &p.status_codes, &p.not_found, &p.server_errors,
          &p.referring_sites, &p.referring_urls, &p.browsers, &p.operating_systems, &p.crawlers})
        rows(in, *r);
    for (PanelCount& h : p.hours) {
        h.requests = in.number();
        h.bytes = in.number();
    }
    rows(in, p.days);
    for (std::size_t n = in.size(2); n > 0; --n) {
        std::string day = in.text();
        auto& keys = p.visitors[day];
        for (std::size_t k = in.size(2); k > 0; --k) {
            VisitorKey key;
            key.a = static_cast<std::uint64_t>(in.number());
            key.b = static_cast<std::uint64_t>(in.number());
            keys.insert(key);
        }
    }
    p.timed = time_taken(in);
    for (std::int64_t& n : p.time_buckets)
        n = in.number();
    for (std::size_t n = in.size(4); n > 0; --n) {
        std::string url = in.text();
        p.url_times.insert_or_assign(std::move(url), time_taken(in));
    }
    rows(in, p.protocols);
    rows(in, p.tls_versions);
    in.done();
    return p;
}

}  // namespace vorlane::store::codec
