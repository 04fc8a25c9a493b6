// SPDX-License-Identifier: Apache-2.0
// The figures of a report, taken from the URL statistics table.

#include <algorithm>
#include <cstdio>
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

// Days since 1970-01-01 of a civil date and back (Howard Hinnant's algorithms).
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

long floor_div(long a, long b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

long bucket_minutes(TimeBucket bucket) {
    return bucket == TimeBucket::minute ? 1 : bucket == TimeBucket::hour ? 60 : 1440;
}

// The key of the bucket that starts at `minutes` since the epoch.
std::string bucket_key(long minutes, TimeBucket bucket) {
    long y = 0;
    unsigned mo = 0, d = 0;
    civil_from_days(floor_div(minutes, 1440), y, mo, d);
    const int in_day = static_cast<int>(minutes - floor_div(minutes, 1440) * 1440);
    char buf[64];
    if (bucket == TimeBucket::day)
        std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, mo, d);
    else
        std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u %02d:%02d", y, mo, d, in_day / 60,
                      bucket == TimeBucket::hour ? 0 : in_day % 60);
    return buf;
}

// Requests per display time, counted into buckets chosen by their span.
void bucket_times(const std::map<std::string, std::int64_t>& minutes, ChartData& d) {
    std::map<long, std::int64_t> timed;
    std::map<std::string, std::int64_t> other;  // keys that are no display time
    for (const auto& [key, n] : minutes) {
        if (const auto m = time_key_minutes(key); m && key.size() == 16)
            timed[*m] += n;
        else
            other[key] += n;
    }
    Bars out(other.begin(), other.end());
    if (!timed.empty()) {
        const long first = timed.begin()->first, last = timed.rbegin()->first;
        d.time_bucket = bucket_for_span(last - first);
        const long width = bucket_minutes(d.time_bucket);
        std::map<long, std::int64_t> buckets;
        for (long b = floor_div(first, width); b <= floor_div(last, width); ++b)
            buckets[b] = 0;
        for (const auto& [m, n] : timed)
            buckets[floor_div(m, width)] += n;
        Bars series;
        for (const auto& [b, n] : buckets)
            series.emplace_back(bucket_key(b * width, d.time_bucket), n);
        // Display times sort after the other keys ("(无)"), as they do as text.
        out.insert(out.end(), series.begin(), series.end());
    }
    d.requests_over_time = std::move(out);
}

Bars top_with_other(Bars bars, std::size_t top, Language lang) {
    if (top == 0 || bars.size() <= top)
        return bars;
    std::int64_t other = 0;
    for (std::size_t i = top; i < bars.size(); ++i)
        other += bars[i].second;
    bars.resize(top);
    bars.emplace_back(std::string(text(Text::other, lang)), other);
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

TimeBucket bucket_for_span(long span_minutes) {
    if (span_minutes <= minute_bucket_max_span)
        return TimeBucket::minute;
    if (span_minutes <= hour_bucket_max_span)
        return TimeBucket::hour;
    return TimeBucket::day;
}

std::optional<long> time_key_minutes(const std::string& t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    char tail = 0;
    if (t.size() == 16) {
        if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5)
            return std::nullopt;
    } else if (t.size() == 10) {
        if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || y < 0)
        return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 1440 + h * 60 +
           mi;
}

std::string location_of(const std::string& label) {
    const std::size_t blank = label.find(' ');
    if (blank == std::string::npos || blank + 1 >= label.size())
        return label;
    return label.substr(blank + 1);
}

ChartData chart_data(const UrlTable& table, std::size_t top, Language lang) {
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
            for (const auto& f : source.danger)
                severities.add(f.severity, 1);
        }
    }
    for (const auto& [type, n] : findings_by_type(table))
        types.add(type, n);
    bucket_times(minutes, d);
    d.status_codes = codes.most_first();
    d.top_clients = top_with_other(clients.most_first(), top, lang);
    d.top_locations = top_with_other(locations.most_first(), top, lang);
    d.findings_by_type = top_with_other(types.most_first(), top, lang);
    d.top_user_agents = top_with_other(agents.most_first(), top, lang);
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
    s.requests_with_findings = t.flagged_requests();
    s.findings = t.findings + t.flagged_by_summary;
    for (const auto& [url, entry] : table.urls)
        if (flagged_requests(entry) > 0)
            ++s.paths_with_findings;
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
            for (const auto& f : source.danger)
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
