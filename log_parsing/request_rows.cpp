// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/request_rows.h"

#include <limits>

#include "model/error.h"

namespace vorlane::lumeno::detail {

namespace {
[[gnu::tls_model("initial-exec")]] thread_local RowSink* sink = nullptr;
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

void RowSink::push(const OptText& path, std::size_t hash, const RowCounts& c,
                   const SharedFindings& findings) {
    RowBatch& batch = batches_[hash % batches_.size()];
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
