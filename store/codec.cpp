// SPDX-License-Identifier: Apache-2.0
#include "store/codec.h"

#include <limits>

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

}  // namespace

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
        for (const auto& f : s.danger)  // the texts in the pool, not copies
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
