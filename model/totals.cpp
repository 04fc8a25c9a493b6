// SPDX-License-Identifier: Apache-2.0
#include "model/totals.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/error.h"
#include "model/scan_summary.h"

namespace vorlane {

std::int64_t flagged_by_summary(const UrlEntry& entry) {
    std::int64_t n = 0;
    for (const auto& [key, count] : entry.danger)
        if (is_finding(key))
            n += count;
    return n;
}

std::int64_t flagged_requests(const UrlEntry& entry) {
    return entry.danger_count + flagged_by_summary(entry);
}

std::int64_t client_findings(const UrlEntry& entry) {
    std::int64_t n = 0;
    for (const auto& [label, source] : entry.source_ips)
        n += static_cast<std::int64_t>(source.danger.size());
    return n;
}

std::size_t requesting_clients(const UrlEntry& entry) {
    std::size_t n = 0;
    for (const auto& [label, source] : entry.source_ips)
        if (source.count > 0)
            ++n;
    return n;
}

bool dangerous_path(const UrlEntry& entry) {
    static const std::string clean(no_finding_key);
    return !entry.danger.empty() && !entry.danger.contains(clean);
}

GlobalStats TableTotals::global_stats() const {
    GlobalStats g;
    g.request_total = requests;
    g.danger_total = dangerous_paths;
    g.total_unique_ips = labels;
    g.total_unique_uris = urls;
    g.total_unique_status_code = status_codes;
    return g;
}

TableTotals table_totals(const UrlTable& table) {
    TableTotals t;
    // Views into the table's own keys: a large log has many labels and codes.
    std::unordered_map<std::string_view, bool> labels;  // label -> sent a request
    std::unordered_set<std::optional<std::string_view>> codes;
    for (const auto& [url, entry] : table.urls) {
        t.requests += entry.count;
        t.flagged_by_count += entry.danger_count;
        t.flagged_by_summary += flagged_by_summary(entry);
        if (dangerous_path(entry))
            ++t.dangerous_paths;
        for (const auto& [label, source] : entry.source_ips) {
            bool& requested = labels[label];
            requested = requested || source.count > 0;
            t.findings += static_cast<std::int64_t>(source.danger.size());
            for (const auto& [code, n] : source.status_codes)
                codes.insert(code ? std::optional<std::string_view>(*code) : std::nullopt);
        }
    }
    t.urls = static_cast<std::int64_t>(table.urls.size());
    t.labels = static_cast<std::int64_t>(labels.size());
    for (const auto& [label, requested] : labels)
        t.clients += requested ? 1 : 0;
    t.status_codes = static_cast<std::int64_t>(codes.size());
    return t;
}

GlobalStats global_stats_of(const UrlTable& table) {
    if (table.global_stats)
        throw Error("the table already holds \"_global_stats\" from an earlier run");
    return table_totals(table).global_stats();
}

std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::unordered_map<std::string_view, std::size_t> at;  // type -> position in out
    const auto add = [&](const std::string& type, std::int64_t n) {
        const auto [it, fresh] = at.try_emplace(type, out.size());
        if (fresh)
            out.emplace_back(type, 0);
        out[it->second].second += n;
    };
    for (const auto& [url, entry] : table.urls) {
        for (const auto& [label, source] : entry.source_ips)
            for (const Finding& f : source.danger)
                add(f.rule_type, 1);
        for (const auto& [key, n] : entry.danger)
            if (is_finding(key))
                add(key, n);
    }
    return out;
}

std::vector<std::pair<OptText, std::int64_t>> flagged_paths(const UrlTable& table) {
    std::vector<std::pair<OptText, std::int64_t>> out;
    for (const auto& [url, entry] : table.urls)
        if (const std::int64_t n = flagged_requests(entry))
            out.emplace_back(url, n);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace vorlane
