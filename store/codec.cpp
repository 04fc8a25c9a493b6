// SPDX-License-Identifier: Apache-2.0
#include "store/codec.h"

#include <array>
#include <limits>
#include <memory>

#include <zstd.h>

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
    void done() const {
        if (!rest_.empty())
            bad("bytes follow the end");
    }

private:
    [[noreturn]] void bad(const std::string& what) const {
        throw StoreError(std::string("damaged ") + what_ + ": " + what);
    }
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
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<unsigned char>(3 | (c - '0') << 4);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<unsigned char>(1 | (10 + c) << 4);
        t['A' + c] = static_cast<unsigned char>(2 | (10 + c) << 4);
    }
    return t;
}();

[[noreturn]] void bad_body(const std::string& what) {
    throw StoreError("damaged body: " + what);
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
        out.size(s.danger.size());
        for (const Finding& f : s.danger)
            for (const std::string* t :
                 {&f.rule_type, &f.rule_name, &f.matched, &f.position, &f.context, &f.severity})
                out.text(std::string_view(*t));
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
        for (std::size_t f = in.size(6); f > 0; --f) {
            Finding finding;
            for (std::string* t : {&finding.rule_type, &finding.rule_name, &finding.matched,
                                   &finding.position, &finding.context, &finding.severity})
                *t = in.text();
            s.danger.push_back(std::move(finding));
        }
    }
    in.done();
}

}  // namespace vorlane::store::codec
