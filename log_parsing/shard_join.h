// SPDX-License-Identifier: Apache-2.0
#pragma once
// The URL table of a file run kept as shards of keys, so that several threads can merge the
// tables of consecutive ranges at once, each its own shard in file order; and the join of the
// shards and of the ranges' reports, which gives what one pass over the file gives. Internal
// to lumeno.

#include <cstdint>
#include <utility>
#include <vector>

#include "log_parsing/lumeno.h"
#include "model/stats.h"

namespace vorlane::lumeno::detail {

// One URL entry of a range, bound for the shard of its key; `pos` is its place among the URL
// keys of the range in first-seen order.
struct PieceItem {
    OptText key;
    UrlEntry entry;
    std::uint32_t pos = 0;
};
using Piece = std::vector<PieceItem>;

class [[gnu::visibility("default")]] ShardedTable {
public:
    explicit ShardedTable(std::size_t shards);

    std::size_t shards() const {
        return shards_.size();
    }
    // Cuts the table of one range by key into one piece per shard. Safe from any thread.
    std::vector<Piece> cut(UrlTable && range_table) const;
    // Merges the piece of range `range` into shard `shard`. Each shard takes the ranges in file
    // order; different shards may be merged at once from different threads.
    void merge(std::size_t shard, std::size_t range, Piece && piece);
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
