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

// Distinct texts stored so far (the absent one included).
[[gnu::visibility("default")]] std::size_t size();

}  // namespace text_pool
}  // namespace vorlane
