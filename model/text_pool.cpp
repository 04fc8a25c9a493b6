// SPDX-License-Identifier: Apache-2.0
#include "model/text_pool.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace vorlane::text_pool {

namespace {

using detail::chunk_size;
using detail::max_chunks;

// Chunk 0 exists from the start, so the absent text (id 0) reads before anything is stored.
constinit OptText first_chunk[chunk_size]{};

constexpr unsigned shard_bits = 6;

// The ids of one shard's texts by their text_pool::hash, open addressing: no node to allocate
// per new text and no second hash of it, which a log with a new size or agent on most lines
// would pay on every line.
struct Shard {
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty (text_pool::hash is never 0)
        std::uint32_t id = 0;
    };
    std::mutex mutex;
    std::vector<Slot> slots;
    std::size_t used = 0;

    // The slot of `text` (hash `h`), or the empty one where it would go.
    Slot& at(std::string_view text, std::uint64_t h) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.hash == 0 || (slot.hash == h && *text_pool::text(slot.id) == text))
                return slot;
        }
    }
    // Room for one more text, at most three quarters full.
    void make_room() {
        if ((used + 1) * 4 <= slots.size() * 3)
            return;
        std::vector<Slot> old(slots.empty() ? 64 : slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.hash == 0)
                continue;
            std::size_t i = slot.hash & mask;
            while (slots[i].hash != 0)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
    }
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
        Shard::Slot* slot = shard.slots.empty() ? nullptr : &shard.at(text, h);
        if (slot && slot->hash != 0) {
            id = slot->id;
        } else {
            if (!create)
                return no_id;
            shard.make_room();  // first, so that a failure leaves no id given out
            id = s.next.fetch_add(1, std::memory_order_relaxed);
            if (id == no_id)
                throw std::length_error("too many distinct texts in the statistics tables");
            OptText& stored = s.slot(id);
            stored.emplace(text);
            Shard::Slot& free_slot = shard.at(text, h);
            free_slot.hash = h;
            free_slot.id = id;
            ++shard.used;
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
