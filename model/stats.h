// SPDX-License-Identifier: Apache-2.0
#pragma once
// The caller-owned tables of one analysis: URL statistics and the session list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "model/sessions.h"

namespace vorlane {

// A text that may be missing. std::nullopt is "absent"; "" is the empty text.
using OptText = std::optional<std::string>;

// Counts per key in first-seen order; a key never added reads as 0.
template <class Key = std::string>
class Counter {
public:
    void add(const Key& key, std::int64_t n = 1) {
        if (Item* item = find_item(key)) {
            item->second += n;
            return;
        }
        items_.emplace_back(key, n);
        if (!index_.empty() || items_.size() > linear_limit)
            index_last();
    }
    std::int64_t get(const Key& key) const {
        const Item* item = find_item(key);
        return item ? item->second : 0;
    }
    bool contains(const Key& key) const { return find_item(key) != nullptr; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    auto begin() const { return items_.cbegin(); }
    auto end() const { return items_.cend(); }
    bool operator==(const Counter& other) const { return items_ == other.items_; }

private:
    // The items in a plain vector, searched linearly while few (most counters of a table hold
    // one or two keys) and through a hash index of their positions beyond that. A table holds
    // seven counters per client of every URL, so an empty counter allocates nothing and a small
    // one allocates once.
    using Item = std::pair<Key, std::int64_t>;
    static constexpr std::size_t linear_limit = 8;

    const Item* find_item(const Key& key) const {
        if (index_.empty()) {
            for (const Item& item : items_)
                if (item.first == key)
                    return &item;
            return nullptr;
        }
        const std::size_t mask = index_.size() - 1;
        for (std::size_t slot = std::hash<Key>{}(key)&mask;; slot = (slot + 1) & mask) {
            const std::uint32_t at = index_[slot];
            if (at == 0)
                return nullptr;
            if (items_[at - 1].first == key)
                return &items_[at - 1];
        }
    }
    Item* find_item(const Key& key) {
        return const_cast<Item*>(static_cast<const Counter*>(this)->find_item(key));
    }
    // Files the newest item in the index, rebuilding it at twice the size when half full.
    void index_last() {
        if (items_.size() * 2 > index_.size()) {
            std::size_t size = 32;
            while (size < items_.size() * 4)
                size *= 2;
            index_.assign(size, 0);
            for (std::size_t i = 0; i < items_.size(); ++i)
                place(i);
        } else {
            place(items_.size() - 1);
        }
    }
    void place(std::size_t i) {
        const std::size_t mask = index_.size() - 1;
        std::size_t slot = std::hash<Key>{}(items_[i].first) & mask;
        while (index_[slot] != 0)
            slot = (slot + 1) & mask;
        index_[slot] = static_cast<std::uint32_t>(i + 1);
    }

    std::vector<Item> items_;
    std::vector<std::uint32_t> index_;  // 0: empty slot, else position + 1
};

// Counter whose keys may be absent (a log field that did not match); absent stays distinct
// from every text, the empty text included.
using KeyCounter = Counter<OptText>;

// One scanner match filed under a client, in the documented key order.
struct Finding {
    std::string rule_type, rule_name, matched, position, context, severity;
    bool operator==(const Finding&) const = default;
};

struct SourceEntry {
    std::int64_t count = 0;
    KeyCounter methods, status_codes, ua, sizes, frontend, request_time, backend;
    std::vector<Finding> danger;
};

struct UrlEntry {
    std::int64_t count = 0;
    // Client label -> source entry; operator[] creates the entry on first use.
    tsl::ordered_map<std::string, SourceEntry> source_ips;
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
