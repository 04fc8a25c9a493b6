// SPDX-License-Identifier: Apache-2.0
// The figures of a report, taken from the URL statistics table.

#include <algorithm>
#include <map>

#include "model/scan_summary.h"
#include "model/text.h"
#include "model/totals.h"
#include "report.h"

namespace vorlane::report {
namespace {

// Adds into an insertion-ordered tally.
class Tally {
public:
    void add(const std::string& key, std::int64_t n) {
        auto [it, fresh] = index_.try_emplace(key, bars_.size());
        if (fresh)
            bars_.emplace_back(key, 0);
        bars_[it->second].second += n;
    }
    // Most first, ties in first-seen order.
    Bars most_first() const {
        Bars out = bars_;
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        return out;
    }
    const Bars& in_order() const { return bars_; }

private:
    Bars bars_;
    std::map<std::string, std::size_t> index_;
};

Bars top_with_other(Bars bars, std::size_t top) {
    if (top == 0 || bars.size() <= top)
        return bars;
    std::int64_t other = 0;
    for (std::size_t i = top; i < bars.size(); ++i)
        other += bars[i].second;
    bars.resize(top);
    bars.emplace_back("(other)", other);
    return bars;
}

int severity_rank(const std::string& s) {
    if (s == "critical")
        return 4;
    if (s == "high")
        return 3;
    if (s == "medium")
        return 2;
    if (s == "low")
        return 1;
    return 0;
}

}  // namespace

std::string location_of(const std::string& label) {
    const std::size_t blank = label.find(' ');
    if (blank == std::string::npos || blank + 1 >= label.size())
        return label;
    return label.substr(blank + 1);
}

ChartData chart_data(const UrlTable& table, std::size_t top) {
    ChartData d;
    std::map<std::string, std::int64_t> minutes;  // display times sort as text
    Tally codes, clients, locations, types, severities, agents;
    for (const char* s : {"critical", "high", "medium", "low"})
        severities.add(s, 0);
    for (const auto& [url, entry] : table.urls) {
        for (const auto& [label, source] : entry.source_ips) {
            for (const auto& [time, n] : source.request_time)
                minutes[text::display_key(time)] += n;
            for (const auto& [code, n] : source.status_codes)
                codes.add(text::display_status(code), n);
            for (const auto& [agent, n] : source.ua)
                agents.add(text::display_key(agent), n);
            if (source.count > 0) {
                clients.add(label, source.count);
                locations.add(location_of(label), source.count);
            }
            for (const Finding& f : source.danger)
                severities.add(f.severity, 1);
        }
    }
    for (const auto& [type, n] : findings_by_type(table))
        types.add(type, n);
    d.requests_per_minute.assign(minutes.begin(), minutes.end());
    d.status_codes = codes.most_first();
    d.top_clients = top_with_other(clients.most_first(), top);
    d.top_locations = top_with_other(locations.most_first(), top);
    d.findings_by_type = top_with_other(types.most_first(), top);
    d.top_user_agents = top_with_other(agents.most_first(), top);
    Bars sev = severities.in_order();
    std::stable_sort(sev.begin(), sev.end(), [](const auto& a, const auto& b) {
        return severity_rank(a.first) > severity_rank(b.first);
    });
    // The four known levels always show, so an empty chart still says "no critical findings".
    std::erase_if(sev, [](const auto& b) { return b.second == 0 && severity_rank(b.first) == 0; });
    d.findings_by_severity = std::move(sev);
    return d;
}

Summary summarise(const UrlTable& table, const std::vector<HttpRecord>* records) {
    Summary s;
    const TableTotals t = table_totals(table);
    s.totals = table.global_stats ? *table.global_stats : t.global_stats();
    s.requests_with_findings = t.flagged_by_count;
    s.findings = t.findings + t.flagged_by_summary;
    if (records) {
        s.records = static_cast<std::int64_t>(records->size());
        s.requests = std::count_if(records->begin(), records->end(),
                                   [](const HttpRecord& r) { return r.http_type == "Request"; });
        s.responses = *s.records - *s.requests;
    }
    return s;
}

std::vector<UrlRow> top_urls(const UrlTable& table, std::size_t limit, std::size_t clients) {
    std::vector<UrlRow> rows;
    for (const auto& [url, entry] : table.urls) {
        UrlRow row;
        row.url = text::display_key(url);
        row.count = entry.count;
        row.findings = flagged_requests(entry);
        Tally by_client, by_code;
        for (const auto& [label, source] : entry.source_ips) {
            if (source.count > 0)
                by_client.add(label, source.count);
            for (const auto& [code, n] : source.status_codes)
                by_code.add(text::display_status(code), n);
        }
        row.clients = by_client.most_first();
        row.client_count = row.clients.size();
        if (row.clients.size() > clients)
            row.clients.resize(clients);
        row.status_codes = by_code.most_first();
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UrlRow& a, const UrlRow& b) { return a.count > b.count; });
    if (rows.size() > limit)
        rows.resize(limit);
    return rows;
}

std::vector<FindingRow> finding_rows(const UrlTable& table,
                                     const std::vector<HttpRecord>* records) {
    std::vector<FindingRow> rows;
    for (const auto& [url, entry] : table.urls) {
        for (const auto& [label, source] : entry.source_ips)
            for (const Finding& f : source.danger)
                rows.push_back({text::display_key(url), label, f.rule_type, f.rule_name, f.severity,
                                f.matched, f.position, f.context, 1, f.decoding, f.part});
        for (const auto& [summary, n] : entry.danger)
            if (is_finding(summary))
                rows.push_back({text::display_key(url), "", summary, "", "", "", "", "", n});
    }
    if (records)
        for (const HttpRecord& r : *records)
            for (const Finding& f : r.body_findings)
                rows.push_back({text::display_key(r.url), r.ip, f.rule_type, f.rule_name,
                                f.severity, f.matched, f.position, f.context, 1, f.decoding,
                                f.part});
    std::stable_sort(rows.begin(), rows.end(), [](const FindingRow& a, const FindingRow& b) {
        return severity_rank(a.severity) > severity_rank(b.severity);
    });
    return rows;
}

}  // namespace vorlane::report
