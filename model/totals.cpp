// SPDX-License-Identifier: Apache-2.0
#include "model/totals.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // Labels and codes by their text-pool ids (one id per distinct text): a large log has
    // hundreds of thousands of source entries, and no text needs hashing.
    enum : std::uint8_t { label_seen = 1, label_requested = 2, code_seen = 4 };
    std::vector<std::uint8_t> marks(text_pool::size());
    const auto mark = [&](std::uint32_t id) -> std::uint8_t& {
        if (id >= marks.size())
            marks.resize(std::max<std::size_t>(id + 1, marks.size() * 2));
        return marks[id];
    };
    for (const auto& [url, entry] : table.urls) {
        t.requests += entry.count;
        t.flagged_by_count += entry.danger_count;
        t.flagged_by_summary += flagged_by_summary(entry);
        if (dangerous_path(entry))
            ++t.dangerous_paths;
        for (auto s = entry.source_ips.begin(); s != entry.source_ips.end(); ++s) {
            const SourceEntry& source = s->second;
            std::uint8_t& m = mark(s.label_id());
            if (!(m & label_seen)) {
                m |= label_seen;
                ++t.labels;
            }
            if (source.count > 0 && !(m & label_requested)) {
                m |= label_requested;
                ++t.clients;
            }
            t.findings += static_cast<std::int64_t>(source.danger.size());
            const auto codes = static_cast<std::uint32_t>(source.status_codes.size());
            for (std::uint32_t i = 0; i < codes; ++i) {
                std::uint8_t& c = mark(source.status_codes.item(i).first);
                if (!(c & code_seen)) {
                    c |= code_seen;
                    ++t.status_codes;
                }
            }
        }
    }
    t.urls = static_cast<std::int64_t>(table.urls.size());
    return t;
}

GlobalStats global_stats_of(const UrlTable& table) {
    if (table.global_stats)
        throw Error("the table already holds \"_global_stats\" from an earlier run");
    return table_totals(table).global_stats();
}

std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table) {
    // By text-pool id (equal texts, equal ids): a large table holds millions of findings of a
    // few types, and no text needs hashing. The last type found is tried first.
    std::vector<std::pair<std::uint32_t, std::int64_t>> counts;  // in first-seen order
    std::unordered_map<std::uint32_t, std::size_t> at;           // type -> position in counts
    std::size_t last = 0;
    const auto add = [&](std::uint32_t type, std::int64_t n) {
        if (last >= counts.size() || counts[last].first != type) {
            const auto [it, fresh] = at.try_emplace(type, counts.size());
            if (fresh)
                counts.emplace_back(type, 0);
            last = it->second;
        }
        counts[last].second += n;
    };
    for (const auto& [url, entry] : table.urls) {
        for (const auto& [label, source] : entry.source_ips)
            for (auto f = source.danger.begin(); f != source.danger.end(); ++f)
                add(f.ids().rule_type, 1);
        const auto keys = static_cast<std::uint32_t>(entry.danger.size());
        for (std::uint32_t i = 0; i < keys; ++i) {
            const auto [id, n] = entry.danger.item(i);
            if (is_finding(*text_pool::text(id)))
                add(id, n);
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(counts.size());
    for (const auto& [id, n] : counts)
        out.emplace_back(*text_pool::text(id), n);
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
