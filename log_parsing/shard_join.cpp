// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/shard_join.h"

#include <array>
#include <functional>
#include <queue>

namespace vorlane::lumeno {

namespace detail {

namespace {

// By text-pool id: no key text is hashed or copied.
template <class Key>
void merge_counter(Counter<Key>& into, Counter<Key>&& from) {
    if (into.empty()) {
        into = std::move(from);
        return;
    }
    const auto n = static_cast<std::uint32_t>(from.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto [id, count] = from.item(i);
        into.add_id(id, count);
    }
}

void merge_source(SourceEntry& into, SourceEntry&& from) {
    into.count += from.count;
    merge_counter(into.methods, std::move(from.methods));
    merge_counter(into.status_codes, std::move(from.status_codes));
    merge_counter(into.ua, std::move(from.ua));
    merge_counter(into.sizes, std::move(from.sizes));
    merge_counter(into.frontend, std::move(from.frontend));
    merge_counter(into.request_time, std::move(from.request_time));
    merge_counter(into.backend, std::move(from.backend));
    into.danger.append(std::move(from.danger));
}

}  // namespace

void merge_entry(UrlEntry& dst, UrlEntry&& src) {
    dst.count += src.count;
    dst.danger_count += src.danger_count;
    merge_counter(dst.danger, std::move(src.danger));
    if (dst.source_ips.empty()) {
        dst.source_ips = std::move(src.source_ips);
        return;
    }
    for (auto s = src.source_ips.begin(); s != src.source_ips.end(); ++s) {
        auto [d, new_source] = dst.source_ips.emplace_id(s.label_id());
        if (new_source)
            d->second = std::move(s->second);
        else
            merge_source(d->second, std::move(s->second));
    }
}

ShardedTable::ShardedTable(std::size_t shards) : shards_(shards > 0 ? shards : 1) {}

void ShardedTable::count(std::size_t shard_index, std::size_t range, RowBatch&& batch) {
    Shard& shard = shards_[shard_index];
    [[gnu::tls_model(
        "initial-exec")]] thread_local OptText path;  // keeps its storage from row to row
    // The URL entries are found in row order (new keys get their place then), the rows counted
    // a few at a time; the shard's URL entries do not move as it grows.
    std::array<PendingCount, 16> pending;
    std::size_t waiting = 0;
    for (const RowBatch::Row& row : batch.rows) {
        if (waiting == pending.size()) {
            count_pending(pending.data(), waiting);
            waiting = 0;
        }
        if (row.path_present) {
            if (!path)
                path.emplace();
            path->assign(batch.paths, row.path_at, row.path_size);
        } else {
            path.reset();
        }
        auto at = shard.table.urls.find(path, row.hash);
        if (at == shard.table.urls.end()) {
            at = shard.table.urls.try_emplace(path).first;
            shard.first.emplace_back(range, row.pos);
        }
        pending[waiting++] = {
            &at.value(), row.counts,
            row.findings == RowBatch::none ? nullptr : batch.findings[row.findings].get()};
    }
    count_pending(pending.data(), waiting);
    batch.clear();  // its storage goes back to the workers for later ranges
}

void ShardedTable::join_into(UrlTable& into) {
    // The shards' keys in order of first appearance: a merge of the shards' lists, each already
    // in that order, through a heap of the shards' next keys.
    using Next = std::pair<std::pair<std::size_t, std::uint32_t>, std::size_t>;  // (first, shard)
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    std::vector<std::size_t> at(shards_.size(), 0);
    std::size_t keys = into.urls.size();
    for (std::size_t s = 0; s < shards_.size(); ++s) {
        keys += shards_[s].first.size();
        if (!shards_[s].first.empty())
            next.push({shards_[s].first[0], s});
    }
    into.urls.reserve(keys);  // an upper bound: the table grows once, not by doubling
    while (!next.empty()) {
        const std::size_t best = next.top().second;
        next.pop();
        auto it = shards_[best].table.urls.begin() + static_cast<std::ptrdiff_t>(at[best]++);
        if (at[best] < shards_[best].first.size())
            next.push({shards_[best].first[at[best]], best});
        auto [dst, fresh] = into.urls.try_emplace(it->first);
        if (fresh)
            dst.value() = std::move(it.value());
        else
            merge_entry(dst.value(), std::move(it.value()));
    }
    for (Shard& shard : shards_)
        shard = Shard{};
}

void add_range_report(LogRunReport& r, LogRunReport&& range) {
    r.bytes_read += range.bytes_read;
    const std::uint64_t base = r.lines_read;
    r.lines_read += range.lines_read;
    r.lines_parsed += range.lines_parsed;
    r.lines_skipped += range.lines_skipped;
    r.blank_lines += range.blank_lines;
    r.comment_lines += range.comment_lines;
    for (auto& sample : range.skipped_samples)
        if (r.skipped_samples.size() < LogRunReport::max_samples)
            r.skipped_samples.push_back(
                {base + sample.line_number, std::move(sample.text), std::move(sample.reason)});
    r.lines_refused += range.lines_refused;
    for (auto& sample : range.refused_samples)
        if (r.refused_samples.size() < LogRunReport::max_samples)
            r.refused_samples.push_back(
                {base + sample.line_number, std::move(sample.text), std::move(sample.reason)});
}

}  // namespace detail

void merge_table(UrlTable& into, UrlTable&& from) {
    for (auto it = from.urls.begin(); it != from.urls.end(); ++it) {
        auto [at, fresh] = into.urls.try_emplace(it->first);
        if (fresh)
            at.value() = std::move(it.value());
        else
            detail::merge_entry(at.value(), std::move(it.value()));
    }
    from.urls.clear();
}

}  // namespace vorlane::lumeno
