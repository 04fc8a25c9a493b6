// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/request_rows.h"

#include <atomic>
#include <limits>

#include "model/error.h"

namespace vorlane::lumeno::detail {

namespace {
[[gnu::tls_model("initial-exec")]] thread_local RowSink* sink = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local CountBatch* batch = nullptr;
std::atomic<std::uint64_t> passes{1};
}  // namespace

void count_into(UrlEntry& entry, const RowCounts& c, const std::vector<FindingIds>* findings) {
    ++entry.count;
    SourceEntry& source = entry.source_ips.emplace_id(c.label).first->second;
    ++source.count;
    KeyCounter* counters[counter_slots] = {
        &source.methods,  &source.status_codes, &source.ua,     &source.sizes,
        &source.frontend, &source.request_time, &source.backend};
    for (unsigned i = 0; i < counter_slots; ++i)
        if (c.ids[i] != text_pool::no_id)
            counters[i]->add_id(c.ids[i], 1);
    if (c.flagged) {
        ++entry.danger_count;
        if (findings)
            source.danger.append(findings->data(), findings->size());
    }
    if (c.summary != text_pool::no_id)
        entry.danger.add_id(c.summary, 1);
}

void count_pending(const PendingCount* rows, std::size_t n) {
    // Hints only: each step reads what the one before brought in; the counting is count_into's.
    for (std::size_t i = 0; i < n; ++i)
        rows[i].entry->source_ips.prefetch_index(rows[i].counts.label);
    for (std::size_t i = 0; i < n; ++i)
        rows[i].entry->source_ips.prefetch_entry(rows[i].counts.label);
    for (std::size_t i = 0; i < n; ++i) {
        const SourceEntry* s = rows[i].entry->source_ips.peek(rows[i].counts.label);
        if (!s)
            continue;
        const RowCounts& c = rows[i].counts;
        if (c.ids[methods_slot] != text_pool::no_id)
            s->methods.prefetch();
        if (c.ids[status_codes_slot] != text_pool::no_id)
            s->status_codes.prefetch();
        if (c.ids[ua_slot] != text_pool::no_id)
            s->ua.prefetch();
        if (c.ids[sizes_slot] != text_pool::no_id)
            s->sizes.prefetch();
        if (c.ids[frontend_slot] != text_pool::no_id)
            s->frontend.prefetch();
        if (c.ids[request_time_slot] != text_pool::no_id)
            s->request_time.prefetch();
        if (c.ids[backend_slot] != text_pool::no_id)
            s->backend.prefetch();
    }
    for (std::size_t i = 0; i < n; ++i)
        count_into(*rows[i].entry, rows[i].counts, rows[i].findings);
}

CountBatch::CountBatch() : pass_(passes.fetch_add(1, std::memory_order_relaxed)) {}

CountBatch::~CountBatch() = default;

void CountBatch::flush() {
    const std::size_t n = std::exchange(n_, 0);
    count_pending(rows_.data(), n);
    for (std::size_t i = 0; i < n; ++i)
        keep_[i].reset();
}

CountBatch* count_batch() {
    return batch;
}

CountBatchScope::CountBatchScope(CountBatch* b) : previous_(batch) {
    batch = b;
}

CountBatchScope::~CountBatchScope() {
    batch = previous_;
}

void RowSink::push(const OptText& path, std::size_t hash, const RowCounts& c,
                   const SharedFindings& findings) {
    // The high half: a shard's table finds its keys by the low bits, which would otherwise be
    // the same for every key of the shard.
    RowBatch& batch = batches_[(static_cast<std::uint64_t>(hash) >> 32) % batches_.size()];
    RowBatch::Row row;
    row.hash = hash;
    row.pos = next_pos_++;
    row.counts = c;
    if (path) {
        // A range is at most a few megabytes of text, so its paths fit 32-bit offsets; the
        // check keeps a bad chunk size from corrupting the table instead of failing.
        if (batch.paths.size() + path->size() > std::numeric_limits<std::uint32_t>::max())
            throw LimitError("more than 4 GiB of paths in one range");
        row.path_present = true;
        row.path_at = static_cast<std::uint32_t>(batch.paths.size());
        row.path_size = static_cast<std::uint32_t>(path->size());
        batch.paths.append(*path);
    }
    if (c.flagged && findings) {
        row.findings = static_cast<std::uint32_t>(batch.findings.size());
        batch.findings.push_back(findings);
    }
    batch.rows.push_back(row);
}

RowSink* row_sink() {
    return sink;
}

RowSinkScope::RowSinkScope(RowSink* s) : previous_(sink) {
    sink = s;
}

RowSinkScope::~RowSinkScope() {
    sink = previous_;
}

}  // namespace vorlane::lumeno::detail
