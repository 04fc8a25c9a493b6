// SPDX-License-Identifier: Apache-2.0
#include "model/text_pool.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vorlane::text_pool {

namespace {

using detail::chunk_size;
using detail::max_chunks;

// Chunk 0 exists from the start, so the absent text (id 0) reads before anything is stored.
constinit OptText first_chunk[chunk_size]{};

constexpr unsigned shard_bits = 6;

struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string_view, std::uint32_t> ids;  // views into the chunks
};

struct Store {
    std::array<Shard, 1u << shard_bits> shards;
    std::mutex grow;
    std::atomic<std::uint32_t> next{1};  // 0 is the absent text
    std::atomic<std::size_t> count{1};

    OptText& slot(std::uint32_t id) {
        const std::uint32_t c = id >> detail::chunk_bits;
        if (c >= max_chunks)
            throw std::length_error("too many distinct texts in the statistics tables");
        const OptText* chunk = detail::chunks[c].load(std::memory_order_acquire);
        if (!chunk) {
            std::lock_guard lock(grow);
            chunk = detail::chunks[c].load(std::memory_order_acquire);
            if (!chunk) {
                chunk = new OptText[chunk_size];
                detail::chunks[c].store(chunk, std::memory_order_release);
            }
        }
        return const_cast<OptText&>(chunk[id & (chunk_size - 1)]);
    }
};

Store& store() {
    static Store* s = new Store;  // never destroyed: tables may outlive static destruction
    return *s;
}

// A thread's recent look-ups: hash -> id, checked against the stored text.
struct CacheSlot {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;
};
constexpr std::size_t cache_size = 16384;
// On the heap: a large thread_local array would weigh on every thread's start. Initial-exec:
// the library is loaded with the program, and the general model calls the dynamic linker.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<CacheSlot> cache(cache_size);

std::uint32_t lookup(std::string_view text, bool create) {
    const std::uint64_t h = text_pool::hash(text);
    CacheSlot& hit = cache[h & (cache_size - 1)];
    if (hit.hash == h && *text_pool::text(hit.id) == text)
        return hit.id;
    Store& s = store();
    Shard& shard = s.shards[h >> (64 - shard_bits)];
    std::uint32_t id;
    {
        std::lock_guard lock(shard.mutex);
        if (auto it = shard.ids.find(text); it != shard.ids.end()) {
            id = it->second;
        } else {
            if (!create)
                return no_id;
            id = s.next.fetch_add(1, std::memory_order_relaxed);
            if (id == no_id)
                throw std::length_error("too many distinct texts in the statistics tables");
            OptText& stored = s.slot(id);
            stored.emplace(text);
            shard.ids.emplace(std::string_view(*stored), id);
            s.count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    hit = {h, id};
    return id;
}

}  // namespace

namespace detail {
// Texts are written before their id is handed on (under a shard's lock, or with the table that
// holds the id), so a reader that has an id sees its text without a lock.
constinit std::atomic<const OptText*> chunks[max_chunks] = {first_chunk};
}  // namespace detail

std::uint32_t intern(std::string_view text) {
    return lookup(text, true);
}

std::uint32_t find(std::string_view text) {
    return lookup(text, false);
}

std::size_t size() {
    return store().count.load(std::memory_order_relaxed);
}

}  // namespace vorlane::text_pool
