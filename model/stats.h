// SPDX-License-Identifier: Apache-2.0
#pragma once
// The caller-owned tables of one analysis: URL statistics and the session list.
//
// A large log makes millions of counter items and hundreds of thousands of client entries, so
// both are kept flat: every key text lives once in the process-wide text pool
// (model/text_pool.h) and a counter item is its id and a count; a counter of one key needs no
// allocation at all, and the clients of a URL sit in one array.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <tsl/ordered_map.h>

#include "model/sessions.h"
#include "model/text_pool.h"

namespace vorlane {

// A text that may be missing. std::nullopt is "absent"; "" is the empty text.
using OptText = std::optional<std::string>;

namespace stats_detail {

// Yields a pair of references by value, so `it->first` works as with a map's iterator.
template <class Pair>
struct Arrow {
    Pair pair;
    const Pair* operator->() const { return &pair; }
};

inline std::uint32_t mix(std::uint32_t id) {
    return id * 0x9E3779B1u;
}

}  // namespace stats_detail

// Counts per key in first-seen order; a key never added reads as 0. Key is std::string or
// OptText (absent stays distinct from every text, the empty text included).
template <class Key = std::string>
class Counter {
    static_assert(std::is_same_v<Key, std::string> || std::is_same_v<Key, OptText>);

public:
    using value_type = std::pair<const Key&, std::int64_t>;
    using reference = value_type;

    class const_iterator {
    public:
        using value_type = Counter::value_type;
        using reference = value_type;
        using pointer = stats_detail::Arrow<value_type>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        value_type operator*() const {
            const auto [id, n] = c_->item(i_);
            return {key_of(id), n};
        }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        friend class Counter;
        const_iterator(const Counter* c, std::uint32_t i) : c_(c), i_(i) {}
        const Counter* c_ = nullptr;
        std::uint32_t i_ = 0;
    };
    using iterator = const_iterator;

    Counter() = default;
    Counter(const Counter& o) : rep_(o.rep_) {
        if (Block* b = o.block())
            rep_ = reinterpret_cast<std::uintptr_t>(b->clone());
    }
    Counter(Counter&& o) noexcept : rep_(std::exchange(o.rep_, 0)) {}
    Counter& operator=(const Counter& o) {
        if (this != &o) {
            Counter copy(o);
            swap(copy);
        }
        return *this;
    }
    Counter& operator=(Counter&& o) noexcept {
        Counter gone(std::move(*this));
        rep_ = std::exchange(o.rep_, 0);
        return *this;
    }
    ~Counter() { std::free(block()); }
    void swap(Counter& o) noexcept { std::swap(rep_, o.rep_); }

    void add(const Key& key, std::int64_t n = 1) { add_id(intern_key(key), n); }
    std::int64_t get(const Key& key) const {
        const std::uint32_t id = find_key(key);
        return id == text_pool::no_id ? 0 : get_id(id);
    }
    bool contains(const Key& key) const {
        const std::uint32_t id = find_key(key);
        return id != text_pool::no_id && find_at(id) != npos;
    }
    bool empty() const { return rep_ == 0; }
    std::size_t size() const {
        if (rep_ == 0)
            return 0;
        return inline_one() ? 1 : block()->size;
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, static_cast<std::uint32_t>(size())}; }
    bool operator==(const Counter& o) const {
        const std::size_t n = size();
        if (n != o.size())
            return false;
        for (std::uint32_t i = 0; i < n; ++i)
            if (item(i) != o.item(i))
                return false;
        return true;
    }

    // By the key's text-pool id: what merging two tables uses.
    void add_id(std::uint32_t id, std::int64_t n) {
        if (rep_ == 0) {
            if (id < (1u << 31) && n >= 0 && n <= INT64_C(0xFFFFFFFF)) {
                rep_ = pack(id, n);
                return;
            }
            grow_from_inline();
        } else if (inline_one()) {
            if (inline_id() == id) {
                const std::int64_t sum = inline_count() + n;
                if (sum >= 0 && sum <= INT64_C(0xFFFFFFFF)) {
                    rep_ = pack(id, sum);
                    return;
                }
            }
            grow_from_inline();
        }
        Block* b = block();
        if (const std::uint32_t at = b->find(id); at != npos) {
            const std::int64_t sum = b->count_at(at) + n;
            if (!b->set_count(at, sum)) {
                b = b->widened();
                rep_ = reinterpret_cast<std::uintptr_t>(b);
                b->set_count(at, sum);
            }
            return;
        }
        if (b->size == b->cap()) {
            b = b->grown();
            rep_ = reinterpret_cast<std::uintptr_t>(b);
        }
        if (!b->wide() && !Block::narrow_fits(n)) {
            b = b->widened();
            rep_ = reinterpret_cast<std::uintptr_t>(b);
        }
        b->append(id, n);
    }
    std::int64_t get_id(std::uint32_t id) const {
        const std::uint32_t at = find_at(id);
        return at == npos ? 0 : item(at).second;
    }
    // The id and count of the i-th key in first-seen order.
    std::pair<std::uint32_t, std::int64_t> item(std::uint32_t i) const {
        if (inline_one())
            return {inline_id(), inline_count()};
        return {block()->id_at(i), block()->count_at(i)};
    }
    // A hint before counting many rows at once: brings the items toward the cache.
    void prefetch() const {
        if (const Block* b = block()) {
            __builtin_prefetch(b);
            __builtin_prefetch(reinterpret_cast<const char*>(b) + 64);
        }
    }
    static const Key& key_of(std::uint32_t id) {
        if constexpr (std::is_same_v<Key, OptText>)
            return text_pool::text(id);
        else
            return *text_pool::text(id);
    }

private:
    static constexpr std::uint32_t npos = UINT32_MAX;
    static constexpr std::uint32_t linear_limit = 16;

    static std::uint32_t intern_key(const Key& key) {
        if constexpr (std::is_same_v<Key, OptText>)
            return text_pool::intern(key);
        else
            return text_pool::intern(std::string_view(key));
    }
    static std::uint32_t find_key(const Key& key) {
        if constexpr (std::is_same_v<Key, OptText>)
            return text_pool::find(key);
        else
            return text_pool::find(std::string_view(key));
    }

    // Items in first-seen order, then (past linear_limit) a hash index of positions + 1. An
    // item is its key's id and a 32-bit count (8 bytes); the first count past 32 bits widens
    // every item of the block to 12 bytes with a 64-bit count.
    struct Block {
        std::uint32_t size, capw, mask;  // capw: room, top bit set once wide; mask: index slots -
                                         // 1, or 0 without an index

        bool wide() const { return capw >> 31; }
        std::uint32_t cap() const { return capw & 0x7FFFFFFFu; }
        std::size_t stride() const { return wide() ? 12 : 8; }
        // The items follow the header in the same allocation.
        char* base() { return reinterpret_cast<char*>(this + 1); }
        const char* base() const { return reinterpret_cast<const char*>(this + 1); }
        std::uint32_t id_at(std::uint32_t i) const {
            std::uint32_t id;
            std::memcpy(&id, base() + i * stride(), sizeof id);
            return id;
        }
        std::int64_t count_at(std::uint32_t i) const {
            if (!wide()) {
                std::uint32_t n;
                std::memcpy(&n, base() + i * 8 + 4, sizeof n);
                return n;
            }
            std::int64_t n;
            std::memcpy(&n, base() + i * 12 + 4, sizeof n);
            return n;
        }
        static bool narrow_fits(std::int64_t n) { return n >= 0 && n <= INT64_C(0xFFFFFFFF); }
        // False, changing nothing, when a narrow item cannot hold `n`.
        bool set_count(std::uint32_t i, std::int64_t n) {
            if (!wide()) {
                if (!narrow_fits(n))
                    return false;
                const auto c = static_cast<std::uint32_t>(n);
                std::memcpy(base() + i * 8 + 4, &c, sizeof c);
                return true;
            }
            std::memcpy(base() + i * 12 + 4, &n, sizeof n);
            return true;
        }

        static std::size_t bytes(std::uint32_t cap, bool wide, std::uint32_t index_slots) {
            return sizeof(Block) + (wide ? 12 : 8) * std::size_t{cap} +
                   sizeof(std::uint32_t) * index_slots;
        }
        std::uint32_t* index() {
            return reinterpret_cast<std::uint32_t*>(base() + cap() * stride());
        }
        const std::uint32_t* index() const {
            return reinterpret_cast<const std::uint32_t*>(base() + cap() * stride());
        }
        static Block* make(std::uint32_t cap, bool wide) {
            std::uint32_t index_slots = 0;
            if (cap > linear_limit) {
                index_slots = 32;
                while (index_slots * 2 < cap * 3)  // at most two thirds full
                    index_slots *= 2;
            }
            void* p = std::malloc(bytes(cap, wide, index_slots));
            if (!p)
                throw std::bad_alloc();
#ifdef __GLIBC__
            // The allocator rounds up: without an index, the rest holds more items.
            if (!index_slots) {
                const std::size_t fit = (malloc_usable_size(p) - sizeof(Block)) / (wide ? 12 : 8);
                cap = static_cast<std::uint32_t>(
                    std::max<std::size_t>(cap, std::min<std::size_t>(fit, linear_limit)));
            }
#endif
            Block* b = static_cast<Block*>(p);
            b->size = 0;
            b->capw = cap | (wide ? 0x80000000u : 0u);
            b->mask = index_slots ? index_slots - 1 : 0;
            if (index_slots)
                std::memset(b->index(), 0, sizeof(std::uint32_t) * index_slots);
            return b;
        }
        std::uint32_t find(std::uint32_t id) const {
            if (!mask) {
                for (std::uint32_t i = 0; i < size; ++i)
                    if (id_at(i) == id)
                        return i;
                return npos;
            }
            const std::uint32_t* ix = index();
            for (std::uint32_t s = stats_detail::mix(id) & mask;; s = (s + 1) & mask) {
                if (ix[s] == 0)
                    return npos;
                if (id_at(ix[s] - 1) == id)
                    return ix[s] - 1;
            }
        }
        // Room and width for `n` must be there.
        void append(std::uint32_t id, std::int64_t n) {
            std::memcpy(base() + size * stride(), &id, sizeof id);
            set_count(size, n);
            if (mask) {
                std::uint32_t* ix = index();
                std::uint32_t s = stats_detail::mix(id) & mask;
                while (ix[s] != 0)
                    s = (s + 1) & mask;
                ix[s] = size + 1;
            }
            ++size;
        }
        // A copy with room for `cap` keys, wide when asked; frees this block.
        Block* moved_to(std::uint32_t new_cap, bool new_wide) {
            Block* b = make(new_cap, new_wide);
            for (std::uint32_t i = 0; i < size; ++i)
                b->append(id_at(i), count_at(i));
            std::free(this);
            return b;
        }
        Block* grown() {
            return moved_to(cap() < 4 ? 4 : cap() + cap() / 2, wide());
        }
        Block* widened() {
            return moved_to(cap(), true);
        }
        Block* clone() const {
            Block* b = make(cap(), wide());
            for (std::uint32_t i = 0; i < size; ++i)
                b->append(id_at(i), count_at(i));
            return b;
        }
    };

    // 0: empty; low bit set: one key inline (id in bits 1-31, count in bits 32-63); else a
    // Block.
    static std::uintptr_t pack(std::uint32_t id, std::int64_t n) {
        return (static_cast<std::uintptr_t>(n) << 32) | (static_cast<std::uintptr_t>(id) << 1) | 1u;
    }
    bool inline_one() const {
        return rep_ & 1u;
    }
    std::uint32_t inline_id() const {
        return static_cast<std::uint32_t>(rep_ >> 1) & 0x7FFFFFFFu;
    }
    std::int64_t inline_count() const {
        return static_cast<std::int64_t>(rep_ >> 32);
    }
    Block* block() const {
        // A tagged word: the low bit marks an inline item, else it is the block's address.
        return (rep_ & 1u) ? nullptr
                           : reinterpret_cast<Block*>(rep_);  // NOLINT(performance-no-int-to-ptr)
    }
    void grow_from_inline() {
        Block* b = Block::make(2, false);
        if (inline_one())
            b->append(inline_id(), inline_count());
        rep_ = reinterpret_cast<std::uintptr_t>(b);
    }
    std::uint32_t find_at(std::uint32_t id) const {
        if (rep_ == 0)
            return npos;
        if (inline_one())
            return inline_id() == id ? 0 : npos;
        return block()->find(id);
    }

    static_assert(sizeof(std::uintptr_t) == 8, "the inline key needs 64-bit words");
    std::uintptr_t rep_ = 0;
};

// Counter whose keys may be absent (a log field that did not match); absent stays distinct
// from every text, the empty text included.
using KeyCounter = Counter<OptText>;

// One scanner match filed under a client, in the documented key order.
struct Finding {
    std::string rule_type, rule_name, matched, position, context, severity;
    // The scanner's decoding steps for this match ("as received", "percent-decoded x2 → ...").
    // Kept beside the six, not written with a table's findings, whose shape stays as it is.
    std::string decoding = {};
    // Where a body finding was found ("body", "body: FIELD"); empty for the request target.
    std::string part = {};
    bool operator==(const Finding&) const = default;
};

// A kept finding: its eight texts as text-pool ids, in Finding's order.
struct FindingIds {
    std::uint32_t rule_type, rule_name, matched, position, context, severity, decoding, part;

    static FindingIds of(const Finding& f) {
        return {text_pool::intern(f.rule_type), text_pool::intern(f.rule_name),
                text_pool::intern(f.matched),   text_pool::intern(f.position),
                text_pool::intern(f.context),   text_pool::intern(f.severity),
                text_pool::intern(f.decoding),  text_pool::intern(f.part)};
    }
    bool operator==(const FindingIds&) const = default;
};

// A kept finding read back: each member is its text in the pool, valid for the whole process.
// Converts to a Finding (a copy) where one is needed.
struct FindingRef {
    const std::string &rule_type, &rule_name, &matched, &position, &context, &severity, &decoding,
        &part;

    explicit FindingRef(const FindingIds& ids)
        : rule_type(*text_pool::text(ids.rule_type)),
          rule_name(*text_pool::text(ids.rule_name)),
          matched(*text_pool::text(ids.matched)),
          position(*text_pool::text(ids.position)),
          context(*text_pool::text(ids.context)),
          severity(*text_pool::text(ids.severity)),
          decoding(*text_pool::text(ids.decoding)),
          part(*text_pool::text(ids.part)) {}
    operator Finding() const {
        return {rule_type, rule_name, matched, position, context, severity, decoding, part};
    }
    bool operator==(const Finding& f) const {
        return rule_type == f.rule_type && rule_name == f.rule_name && matched == f.matched &&
               position == f.position && context == f.context && severity == f.severity &&
               decoding == f.decoding && part == f.part;
    }
};

// The findings of one client in the order they were filed. Their texts live in the text pool,
// so a finding is eight ids (32 bytes), and the list is one word, null while empty: most clients
// of a large log have no findings, and a verdict's findings are appended by id, not copied.
class FindingList {
public:
    using value_type = FindingRef;
    using reference = FindingRef;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using value_type = FindingRef;
        using reference = FindingRef;
        using pointer = stats_detail::Arrow<FindingRef>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        FindingRef operator*() const { return FindingRef(*at_); }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        // The ids of the finding.
        const FindingIds& ids() const { return *at_; }

    private:
        friend class FindingList;
        explicit const_iterator(const FindingIds* at) : at_(at) {}
        const FindingIds* at_ = nullptr;
    };
    using iterator = const_iterator;

    FindingList() = default;
    FindingList(std::initializer_list<Finding> findings) {
        for (const Finding& f : findings)
            push_back(f);
    }
    FindingList(const FindingList& o) { append(o.ids(), o.size()); }
    FindingList(FindingList&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    FindingList& operator=(const FindingList& o) {
        if (this != &o) {
            FindingList copy(o);
            swap(copy);
        }
        return *this;
    }
    FindingList& operator=(FindingList&& o) noexcept {
        FindingList gone(std::move(*this));
        block_ = std::exchange(o.block_, nullptr);
        return *this;
    }
    ~FindingList() { std::free(block_); }
    void swap(FindingList& o) noexcept { std::swap(block_, o.block_); }

    void push_back(const Finding& f) {
        const FindingIds ids = FindingIds::of(f);
        append(&ids, 1);
    }
    // A finding its caller is done with: its texts go to the pool all the same.
    void push_back(Finding&& f) { push_back(std::as_const(f)); }
    // Appends `n` findings by id.
    void append(const FindingIds* ids, std::size_t n) {
        if (n == 0)
            return;
        reserve(size() + n);
        std::memcpy(block_->items() + block_->size, ids, n * sizeof(FindingIds));
        block_->size += static_cast<std::uint32_t>(n);
    }
    void append(const FindingList& o) { append(o.ids(), o.size()); }
    void append(FindingList&& o) {
        if (empty())
            swap(o);
        else
            append(o.ids(), o.size());
        o.clear();
    }
    void reserve(std::size_t n) {
        const std::size_t have = block_ ? block_->cap : 0;
        if (n <= have)
            return;
        if (n > UINT32_MAX)
            throw std::length_error("more findings than one client's list holds");
        std::size_t cap = have < 2 ? 2 : have + have / 2;
        cap = std::min<std::size_t>(std::max(cap, n), UINT32_MAX);
        void* p = std::realloc(block_, sizeof(Block) + cap * sizeof(FindingIds));
        if (!p)
            throw std::bad_alloc();
        const bool fresh = !block_;
        block_ = static_cast<Block*>(p);
        if (fresh)
            block_->size = 0;
        block_->cap = static_cast<std::uint32_t>(cap);
    }
    void clear() { std::free(std::exchange(block_, nullptr)); }

    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    FindingRef operator[](std::size_t i) const { return FindingRef(ids()[i]); }
    FindingRef front() const { return (*this)[0]; }
    FindingRef back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(ids()); }
    const_iterator end() const { return const_iterator(ids() + size()); }
    // The findings as ids, size() of them (null when empty).
    const FindingIds* ids() const { return block_ ? block_->items() : nullptr; }

    // Equal texts have equal ids, so lists compare by id.
    bool operator==(const FindingList& o) const {
        return size() == o.size() &&
               (empty() || std::memcmp(ids(), o.ids(), size() * sizeof(FindingIds)) == 0);
    }
    bool operator==(const std::vector<Finding>& o) const {
        if (size() != o.size())
            return false;
        for (std::size_t i = 0; i < o.size(); ++i)
            if (!((*this)[i] == o[i]))
                return false;
        return true;
    }

private:
    struct Block {
        std::uint32_t size, cap;
        // The items follow the header in the same allocation.
        FindingIds* items() { return reinterpret_cast<FindingIds*>(this + 1); }
        const FindingIds* items() const { return reinterpret_cast<const FindingIds*>(this + 1); }
    };
    static_assert(sizeof(Block) % alignof(FindingIds) == 0);
    Block* block_ = nullptr;
};

struct SourceEntry {
    std::int64_t count = 0;
    KeyCounter methods, status_codes, ua, sizes, frontend, request_time, backend;
    FindingList danger;
};

// Client label -> source entry in first-seen order; operator[] creates the entry on first use.
// Entries sit in one array (adding a client may move them) with a hash index of label ids once
// there are more than a few.
class SourceMap {
    struct Slot {
        SourceEntry entry;
        std::uint32_t label;
    };

    template <class Entry>
    class basic_iterator {
    public:
        using value_type = std::pair<const std::string&, Entry&>;
        using reference = value_type;
        using pointer = stats_detail::Arrow<value_type>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        basic_iterator() = default;
        template <class Other,
                  class = std::enable_if_t<std::is_const_v<Entry> && !std::is_same_v<Other, Entry>>>
        basic_iterator(const basic_iterator<Other>& o) : slot_(o.slot_) {}
        value_type operator*() const { return {*text_pool::text(slot_->label), slot_->entry}; }
        pointer operator->() const { return {**this}; }
        basic_iterator& operator++() {
            ++slot_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++slot_;
            return old;
        }
        bool operator==(const basic_iterator& o) const { return slot_ == o.slot_; }
        // The text-pool id of the label.
        std::uint32_t label_id() const { return slot_->label; }

    private:
        friend class SourceMap;
        template <class>
        friend class basic_iterator;
        using SlotT = std::conditional_t<std::is_const_v<Entry>, const Slot, Slot>;
        explicit basic_iterator(SlotT* slot) : slot_(slot) {}
        SlotT* slot_ = nullptr;
    };

public:
    using iterator = basic_iterator<SourceEntry>;
    using const_iterator = basic_iterator<const SourceEntry>;
    using value_type = iterator::value_type;

    SourceEntry& operator[](std::string_view label) {
        return emplace_id(text_pool::intern(label)).first->second;
    }
    SourceEntry& at(std::string_view label) {
        return const_cast<SourceEntry&>(static_cast<const SourceMap*>(this)->at(label));
    }
    const SourceEntry& at(std::string_view label) const {
        const std::uint32_t id = text_pool::find(label);
        const std::uint32_t i = id == text_pool::no_id ? npos : find_at(id);
        if (i == npos)
            throw std::out_of_range("no source entry for the client label");
        return slots_[i].entry;
    }
    bool contains(std::string_view label) const {
        const std::uint32_t id = text_pool::find(label);
        return id != text_pool::no_id && find_at(id) != npos;
    }
    iterator find(std::string_view label) {
        const std::uint32_t id = text_pool::find(label);
        const std::uint32_t i = id == text_pool::no_id ? npos : find_at(id);
        return i == npos ? end() : iterator(slots_.data() + i);
    }
    const_iterator find(std::string_view label) const {
        return const_cast<SourceMap*>(this)->find(label);
    }
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    iterator begin() { return iterator(slots_.data()); }
    iterator end() { return iterator(slots_.data() + slots_.size()); }
    const_iterator begin() const { return const_iterator(slots_.data()); }
    const_iterator end() const { return const_iterator(slots_.data() + slots_.size()); }

    // The entry of a label by its text-pool id, created when missing; true when created.
    std::pair<iterator, bool> emplace_id(std::uint32_t label) {
        if (const std::uint32_t i = find_at(label); i != npos)
            return {iterator(slots_.data() + i), false};
        if (slots_.size() == slots_.capacity())
            slots_.reserve(slots_.size() < 8 ? std::max<std::size_t>(1, slots_.size() * 2)
                                             : slots_.size() + slots_.size() / 4);
        labels_.reserve(slots_.capacity());
        slots_.push_back(Slot{SourceEntry{}, label});
        labels_.push_back(label);  // room reserved above: cannot throw
        if (!index_.empty() || slots_.size() > linear_limit)
            index_last();
        return {iterator(slots_.data() + slots_.size() - 1), true};
    }
    void reserve(std::size_t n) {
        slots_.reserve(n);
        labels_.reserve(n);
    }

    // Hints before counting many rows at once, each a step further along the look-up of a
    // label; they change nothing. First the index slot (or the packed labels)...
    void prefetch_index(std::uint32_t label) const {
        if (index_.empty())
            __builtin_prefetch(labels_.data());
        else
            __builtin_prefetch(index_.data() + (stats_detail::mix(label) & (index_.size() - 1)));
    }
    // ...then, that slot in the cache, the label and the entry it points at...
    void prefetch_entry(std::uint32_t label) const {
        if (index_.empty())
            return;
        const std::uint32_t at = index_[stats_detail::mix(label) & (index_.size() - 1)];
        if (at == 0)
            return;
        __builtin_prefetch(labels_.data() + at - 1);
        const char* slot = reinterpret_cast<const char*>(slots_.data() + at - 1);
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + sizeof(Slot) - 1);
    }
    // ...then the entry of the label, when there is one.
    const SourceEntry* peek(std::uint32_t label) const {
        const std::uint32_t i = find_at(label);
        return i == npos ? nullptr : &slots_[i].entry;
    }

private:
    static constexpr std::uint32_t npos = UINT32_MAX;
    static constexpr std::size_t linear_limit = 8;

    std::uint32_t find_at(std::uint32_t label) const {
        if (index_.empty()) {
            for (std::size_t i = 0; i < labels_.size(); ++i)
                if (labels_[i] == label)
                    return static_cast<std::uint32_t>(i);
            return npos;
        }
        const std::size_t mask = index_.size() - 1;
        for (std::size_t s = stats_detail::mix(label) & mask;; s = (s + 1) & mask) {
            const std::uint32_t at = index_[s];
            if (at == 0)
                return npos;
            if (labels_[at - 1] == label)
                return at - 1;
        }
    }
    void index_last() {
        if (slots_.size() * 4 > index_.size() * 3) {  // at most three quarters full
            std::size_t size = 32;
            while (size < slots_.size() * 2)
                size *= 2;
            index_.assign(size, 0);
            for (std::size_t i = 0; i < slots_.size(); ++i)
                place(i);
        } else {
            place(slots_.size() - 1);
        }
    }
    void place(std::size_t i) {
        const std::size_t mask = index_.size() - 1;
        std::size_t s = stats_detail::mix(labels_[i]) & mask;
        while (index_[s] != 0)
            s = (s + 1) & mask;
        index_[s] = static_cast<std::uint32_t>(i + 1);
    }

    std::vector<Slot> slots_;
    // The slots' labels again, packed: a look-up reads one or two cache lines instead of one
    // per entry it passes.
    std::vector<std::uint32_t> labels_;
    std::vector<std::uint32_t> index_;  // 0: empty slot, else position + 1
};

struct UrlEntry {
    std::int64_t count = 0;
    SourceMap source_ips;  // client label -> source entry
    std::int64_t danger_count = 0;
    Counter<std::string> danger;  // scanner summary text -> requests
};

// Totals of a processed log file. danger_total is absent where counting it failed.
struct GlobalStats {
    std::int64_t request_total = 0;
    std::optional<std::int64_t> danger_total;
    std::int64_t total_unique_ips = 0;
    std::int64_t total_unique_uris = 0;
    std::int64_t total_unique_status_code = 0;
};

// URL key -> URL entry, in first-seen order. The key is the full request URI of a capture or
// the request path of a log line (absent when a JSON log line has no "url").
// global_stats is the "_global_stats" entry a finished log run adds.
struct UrlTable {
    tsl::ordered_map<OptText, UrlEntry> urls;
    std::optional<GlobalStats> global_stats;

    // Reading a key that is not present creates its entry, as every parser expects.
    UrlEntry& operator[](const OptText& key) { return urls[key]; }
    const UrlEntry* find(const OptText& key) const {
        auto it = urls.find(key);
        return it == urls.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return urls.size(); }
    bool empty() const { return urls.empty() && !global_stats; }
};

}  // namespace vorlane
