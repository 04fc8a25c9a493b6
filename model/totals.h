// SPDX-License-Identifier: Apache-2.0
#pragma once
// Totals of a URL statistics table, the same for every face that shows them (command line,
// report, window) and for every road that filled the table.
//
// Two ways of filing the scanner's verdicts meet in one table shape: the capture roads and the
// access-log lines raise "danger_count" and file findings under the client; the packet road and
// the structured log lines count every scanned request under its summary key in "danger".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/stats.h"

namespace vorlane {

// Requests of one URL counted under a summary key that is a finding.
std::int64_t flagged_by_summary(const UrlEntry& entry);
// Requests of one URL whose path the scanner flagged, in either way of filing.
std::int64_t flagged_requests(const UrlEntry& entry);
// Finding entries filed under the clients of one URL.
std::int64_t client_findings(const UrlEntry& entry);
// Clients that sent one URL at least one request. A label that only responses name (the
// "Unknown" of a response without its request) is in source_ips but is no client here.
std::size_t requesting_clients(const UrlEntry& entry);
// A URL scanned under summary keys that never scanned clean (the packet road, JSON, HAProxy and
// IIS lines; the others leave "danger" empty).
bool dangerous_path(const UrlEntry& entry);

struct TableTotals {
    std::int64_t urls = 0;
    std::int64_t requests = 0;            // "count" summed over the URLs
    std::int64_t clients = 0;             // distinct labels with at least one request
    std::int64_t labels = 0;              // distinct labels of source_ips, every one
    std::int64_t status_codes = 0;        // distinct status codes, the absent one included
    std::int64_t flagged_by_count = 0;    // "danger_count" summed
    std::int64_t flagged_by_summary = 0;  // flagged_by_summary summed
    std::int64_t findings = 0;            // client_findings summed
    std::int64_t dangerous_paths = 0;     // URLs for which dangerous_path holds

    std::int64_t flagged_requests() const { return flagged_by_count + flagged_by_summary; }
    // The "_global_stats" figures: requests, dangerous paths, labels, URLs, status codes.
    GlobalStats global_stats() const;
};

TableTotals table_totals(const UrlTable& table);
// The same, a large table walked on up to `threads` threads (the caller's among them).
TableTotals table_totals(const UrlTable& table, unsigned threads);

// The "_global_stats" of a table that does not hold them yet; throws Error when it does, as
// totals of an earlier run would no longer describe it.
GlobalStats global_stats_of(const UrlTable& table);
GlobalStats global_stats_of(const UrlTable& table, unsigned threads);

// Finding types with their counts in first-seen order (URL by URL, the clients' findings before
// the URL's summary keys): a client finding counts 1 under its rule type, a summary key that is a
// finding its requests.
std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table);
// The same, a large table walked on up to `threads` threads (the caller's among them).
std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table,
                                                                   unsigned threads);

// The URLs with flagged requests and their flagged_requests, most flagged first; URLs with as
// many keep the table's order.
std::vector<std::pair<OptText, std::int64_t>> flagged_paths(const UrlTable& table);

}  // namespace vorlane
