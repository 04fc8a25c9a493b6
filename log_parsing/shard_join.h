// SPDX-License-Identifier: Apache-2.0
#pragma once
// The URL table of a file run kept as shards of keys, so that several threads can count the
// rows of consecutive ranges at once, each its own shard in file order; and the join of the
// shards and of the ranges' reports, which gives what one pass over the file gives. Internal
// to lumeno.

#include <cstdint>
#include <utility>
#include <vector>

#include "log_parsing/lumeno.h"
#include "log_parsing/request_rows.h"
#include "model/stats.h"

namespace vorlane::lumeno::detail {

class [[gnu::visibility("default")]] ShardedTable {
public:
    explicit ShardedTable(std::size_t shards);

    std::size_t shards() const {
        return shards_.size();
    }
    // Counts the rows of range `range` bound for shard `shard` (RowSink picks it by the path's
    // hash). Each shard takes the ranges in file order; different shards may count at once
    // from different threads. Leaves `rows` empty, with its storage.
    void count(std::size_t shard, std::size_t range, RowBatch && rows);
    // Joins the shards into `into` by where each key first appeared: the table that merging
    // every range's table in file order (merge_table) would give. Leaves the shards empty.
    void join_into(UrlTable & into);

private:
    // The entries of one shard; first[i] is where its i-th key first appeared: (range, place
    // within the range).
    struct Shard {
        UrlTable table;
        std::vector<std::pair<std::size_t, std::uint32_t>> first;
    };
    std::vector<Shard> shards_;
};

// Adds the report of one range (its line numbers counted from the range's first line) to the
// run's report, the ranges taken in file order: counts and bytes add up, sample line numbers
// move past the lines already read, and the first max_samples samples of the file stay.
[[gnu::visibility("default")]] void add_range_report(LogRunReport& run, LogRunReport&& range);

// Adds every count of `from` into `into`; finding lists are appended.
void merge_entry(UrlEntry& into, UrlEntry&& from);

}  // namespace vorlane::lumeno::detail
