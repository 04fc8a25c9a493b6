// SPDX-License-Identifier: Apache-2.0
#pragma once
// One process-wide store of the texts that key the statistics tables (client labels, methods,
// status codes, user agents, display times, scanner summaries): each distinct text is kept once
// and named by a 32-bit id, so a counter item is an id and a count instead of a copy of its key.
//
// Texts are never removed: a process keeps every distinct key text it has counted, whatever
// table counted it. Safe from any number of threads; a thread resolves the texts it met
// recently without taking a lock.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane {

using OptText = std::optional<std::string>;

namespace text_pool {

// The id of the absent text (std::nullopt); every present text, "" included, has another.
inline constexpr std::uint32_t absent_id = 0;
// What find returns for a text that was never interned.
inline constexpr std::uint32_t no_id = UINT32_MAX;

// The id of `text`, storing it on first use.
[[gnu::visibility("default")]] std::uint32_t intern(std::string_view text);
inline std::uint32_t intern(const OptText& text) {
    return text ? intern(std::string_view(*text)) : absent_id;
}
inline std::uint32_t intern(const std::string& text) {
    return intern(std::string_view(text));
}
inline std::uint32_t intern(const char* text) {
    return intern(std::string_view(text));
}
// The id of `text`, or no_id when it was never interned (nothing is stored).
[[gnu::visibility("default")]] std::uint32_t find(std::string_view text);
inline std::uint32_t find(const OptText& text) {
    return text ? find(std::string_view(*text)) : absent_id;
}
inline std::uint32_t find(const std::string& text) {
    return find(std::string_view(text));
}
inline std::uint32_t find(const char* text) {
    return find(std::string_view(text));
}

namespace detail {
inline constexpr unsigned chunk_bits = 12;
inline constexpr std::uint32_t chunk_size = 1u << chunk_bits;
inline constexpr std::uint32_t max_chunks = 1u << 18;
// Chunk i holds the texts of ids i * chunk_size and up; chunks are created as ids are given out
// and never moved or freed.
[[gnu::visibility("default")]] extern std::atomic<const OptText*> chunks[max_chunks];
}  // namespace detail

// The text of an id given out by intern; stays valid and unchanged for the whole process.
inline const OptText& text(std::uint32_t id) {
    return detail::chunks[id >> detail::chunk_bits].load(
        std::memory_order_acquire)[id & (detail::chunk_size - 1)];
}

// A fast 64-bit hash of a text (never 0), as the pool's thread caches use it: 16 bytes per
// multiply, against std::hash's 8, which matters for user agents and paths.
inline std::uint64_t hash(std::string_view text) {
    const auto mum = [](std::uint64_t a, std::uint64_t b) {
        // A GCC/Clang extension: the full 128-bit product in one multiply.
        __extension__ using U128 = unsigned __int128;
        const U128 r = static_cast<U128>(a) * b;
        return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
    };
    const auto load64 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load32 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return std::uint64_t{v};
    };
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL,
                            k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t h = k0 ^ (n * k2);
    for (; n > 16; n -= 16, p += 16)
        h = mum(load64(p) ^ k1, load64(p + 8) ^ h);
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
            (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
            static_cast<unsigned char>(p[n - 1]);
    }
    h = mum(a ^ k1 ^ h, b ^ k2);
    h = mum(h ^ k0, text.size() ^ k1);
    return h ? h : 1;
}

// Distinct texts stored so far (the absent one included).
[[gnu::visibility("default")]] std::size_t size();

}  // namespace text_pool
}  // namespace vorlane
