// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a line parser counts for one request, as text-pool ids. One pass counts a row into its
// table at once. A parallel run's workers hand rows, sorted by the shard of their path, to the
// merge lanes instead of folding tables of their own: each lane counts the rows of its keys
// straight into its shard, in file order, so no range builds a table that is merged again.
// Internal to lumeno.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/stats.h"
#include "model/text_pool.h"

namespace vorlane::lumeno::detail {

// The counters of a client's entry, in SourceEntry's order.
enum CounterSlot : unsigned {
    methods_slot,
    status_codes_slot,
    ua_slot,
    sizes_slot,
    frontend_slot,
    request_time_slot,
    backend_slot,
    counter_slots
};

struct RowCounts {
    std::uint32_t label = text_pool::absent_id;  // the client label's id
    // The id each counter counts once; no_id: the line has nothing for that counter.
    std::array<std::uint32_t, counter_slots> ids{};
    // Access lines: the request counts as flagged and its findings go to the client.
    bool flagged = false;
    // Other lines: the URL's verdict counter counts this summary once (no_id: nothing).
    std::uint32_t summary = text_pool::no_id;

    RowCounts() { ids.fill(text_pool::no_id); }
};

// A verdict's findings by text-pool id, shared by every row of the paths that got it.
using SharedFindings = std::shared_ptr<const std::vector<FindingIds>>;

// Counts one request of the URL entry `entry`.
void count_into(UrlEntry& entry, const RowCounts& c, const std::vector<FindingIds>* findings);

// One request whose URL entry is found, waiting to be counted.
struct PendingCount {
    UrlEntry* entry = nullptr;
    RowCounts counts;
    const std::vector<FindingIds>* findings = nullptr;
};

// Counts `n` requests in their order, as count_into one by one would. The look-ups of a large
// table miss the cache at each step (URL entry, label index, client entry, counter items), so
// every step is first started for all of them and the misses overlap.
void count_pending(const PendingCount* rows, std::size_t n);

// Requests of one pass over a file, counted a few at a time by count_pending. The URL entries
// stay where they are until the pass ends (the URL table only grows meanwhile), and a finding
// list is kept alive here while its request waits.
class [[gnu::visibility("default")]] CountBatch {
public:
    static constexpr std::size_t size = 16;

    CountBatch();
    ~CountBatch();
    CountBatch(const CountBatch&) = delete;
    CountBatch& operator=(const CountBatch&) = delete;

    void add(UrlEntry & entry, const RowCounts& c, const SharedFindings& findings) {
        PendingCount& p = rows_[n_];
        p.entry = &entry;
        p.counts = c;
        p.findings = findings.get();
        if (findings)
            keep_[n_] = findings;
        if (++n_ == size)
            flush();
    }
    // Counts what waits.
    void flush();
    // Names this pass: a URL entry remembered under it stays valid while the pass lasts.
    std::uint64_t pass() const {
        return pass_;
    }

private:
    std::array<PendingCount, size> rows_;
    std::array<SharedFindings, size> keep_;
    std::size_t n_ = 0;
    std::uint64_t pass_;
};

// The batch of this thread, or nullptr when lines count at once.
[[gnu::visibility("default")]] CountBatch* count_batch();

// Points this thread's batch at `batch` for its lifetime, then back to what it was.
class [[gnu::visibility("default")]] CountBatchScope {
public:
    explicit CountBatchScope(CountBatch * batch);
    ~CountBatchScope();
    CountBatchScope(const CountBatchScope&) = delete;
    CountBatchScope& operator=(const CountBatchScope&) = delete;

private:
    CountBatch* previous_;
};

// The rows of one range bound for one shard.
struct RowBatch {
    struct Row {
        std::size_t hash;                          // the URL table's hash of the path
        std::uint32_t path_at = 0, path_size = 0;  // the path's bytes in `paths`
        std::uint32_t pos = 0;                     // the row's place among its range's rows
        std::uint32_t findings = none;             // index into `findings`
        bool path_present = false;
        RowCounts counts;
    };
    static constexpr std::uint32_t none = UINT32_MAX;

    std::string paths;
    std::vector<Row> rows;
    std::vector<SharedFindings> findings;

    // Empties the batch and keeps its storage.
    void clear() {
        paths.clear();
        rows.clear();
        findings.clear();
    }
};

// Where the parsers of this thread put their rows while a worker folds a range.
class [[gnu::visibility("default")]] RowSink {
public:
    // Fills `storage` (empty batches of an earlier range) when it has a batch per shard.
    explicit RowSink(std::size_t shards, std::vector<RowBatch>&& storage = {})
        : batches_(std::move(storage)) {
        if (batches_.size() != (shards ? shards : 1))
            batches_ = std::vector<RowBatch>(shards ? shards : 1);
    }
    void push(const OptText& path, std::size_t hash, const RowCounts& c,
              const SharedFindings& findings);
    std::vector<RowBatch> take() {
        return std::move(batches_);
    }

private:
    std::vector<RowBatch> batches_;
    std::uint32_t next_pos_ = 0;
};

// The sink of this thread, or nullptr when lines count into the table they are given.
[[gnu::visibility("default")]] RowSink* row_sink();

// Points this thread's sink at `sink` for its lifetime, then back to what it was.
class [[gnu::visibility("default")]] RowSinkScope {
public:
    explicit RowSinkScope(RowSink * sink);
    ~RowSinkScope();
    RowSinkScope(const RowSinkScope&) = delete;
    RowSinkScope& operator=(const RowSinkScope&) = delete;

private:
    RowSink* previous_;
};

}  // namespace vorlane::lumeno::detail
