#pragma once
// The caller-owned tables of one analysis: URL statistics and the session list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

namespace vorlane {

// A text that may be missing. std::nullopt is "absent"; "" is the empty text.
using OptText = std::optional<std::string>;

// Counts per key in first-seen order; a key never added reads as 0.
template <class Key = std::string>
class Counter {
public:
    void add(const Key& key, std::int64_t n = 1) { counts_[key] += n; }
    std::int64_t get(const Key& key) const {
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    bool contains(const Key& key) const { return counts_.find(key) != counts_.end(); }
    bool empty() const { return counts_.empty(); }
    std::size_t size() const { return counts_.size(); }
    auto begin() const { return counts_.begin(); }
    auto end() const { return counts_.end(); }
    bool operator==(const Counter&) const = default;

private:
    // A vector, not tsl's default deque: an empty deque allocates about 600 bytes, and a table
    // holds seven counters per client of every URL.
    using Item = std::pair<Key, std::int64_t>;
    tsl::ordered_map<Key, std::int64_t, std::hash<Key>, std::equal_to<Key>, std::allocator<Item>,
                     std::vector<Item>>
        counts_;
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

struct SessionEntry {
    std::string stream_id, client_ip, url;
    bool operator==(const SessionEntry&) const = default;
};

// Appended to, never changed; shared by reference between the records of one run.
using SessionList = std::vector<SessionEntry>;
using SessionListPtr = std::shared_ptr<SessionList>;

}  // namespace vorlane
