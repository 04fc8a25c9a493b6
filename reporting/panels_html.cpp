// SPDX-License-Identifier: Apache-2.0
// The insight panels of a log as tables of the report page.

#include <algorithm>
#include <sstream>
#include <vector>

#include "reporting/report.h"

namespace vorlane::report {

namespace {

void rows_table(std::ostringstream& h, const char* title, const char* key_title,
                const PanelRows& rows, std::size_t top) {
    h << "<h3>" << title << "</h3>\n";
    if (rows.empty()) {
        h << "<p>None.</p>\n";
        return;
    }
    h << "<table class=\"panel\"><tr><th>" << key_title
      << "</th><th>Requests</th><th>Bytes</th></tr>\n";
    for (const auto& [key, c] : ranked(rows, top))
        h << "<tr><td class=\"t\">" << escape(key, 200) << "</td><td class=\"n\">" << c.requests
          << "</td><td class=\"n\">" << c.bytes << "</td></tr>\n";
    if (top && rows.size() > top)
        h << "<tr><td class=\"t\" colspan=\"3\">+" << rows.size() - top << " more</td></tr>\n";
    h << "</table>\n";
}

}  // namespace

std::string panels_html(const Panels& p, std::size_t top) {
    std::ostringstream h;
    h << "<h2>Insight panels</h2>\n<p>" << p.requests << " requests, " << p.bytes
      << " response bytes, " << p.unique_visitors()
      << " unique visitors (client, day and user agent; 4xx answers left out). Hours and days in "
      << escape(p.time_zone, 40) << ", each line's own offset applied";
    if (p.undated)
        h << "; " << p.undated << " requests without a readable time";
    h << ".</p>\n";

    h << "<h3>Status classes</h3>\n<table class=\"panel\"><tr><th>Class</th><th>Requests</th>"
         "<th>Bytes</th></tr>\n";
    for (const char* cls : {"1xx", "2xx", "3xx", "4xx", "5xx", "other"}) {
        PanelCount sum;
        for (const auto& [code, c] : p.status_codes)
            if (status_class(code) == cls) {
                sum.requests += c.requests;
                sum.bytes += c.bytes;
            }
        h << "<tr><td class=\"t\">" << cls << "</td><td class=\"n\">" << sum.requests
          << "</td><td class=\"n\">" << sum.bytes << "</td></tr>\n";
    }
    h << "</table>\n";

    rows_table(h, "Requests per URL", "URL", p.urls, top);
    rows_table(h, "Virtual hosts", "Host", p.virtual_hosts, top);
    rows_table(h, "Clients", "Client", p.clients, top);
    rows_table(h, "Not found (404)", "URL", p.not_found, top);
    rows_table(h, "Server errors (5xx)", "URL", p.server_errors, top);
    rows_table(h, "Referring sites", "Site", p.referring_sites, top);
    rows_table(h, "Referring URLs", "Referrer", p.referring_urls, top);
    rows_table(h, "Browsers", "Browser", p.browsers, top);
    rows_table(h, "Operating systems", "System", p.operating_systems, top);
    rows_table(h, "Crawlers and tools", "Name", p.crawlers, top);
    rows_table(h, "HTTP versions", "Version", p.protocols, top);
    rows_table(h, "TLS versions", "Version", p.tls_versions, top);

    // Time taken: only from the logs that write it; means are rounded to whole milliseconds.
    h << "<h3>Time taken</h3>\n";
    auto mean = [](const TimeTaken& t) {
        return t.requests ? (t.total_ms + t.requests / 2) / t.requests : 0;
    };
    if (!p.timed.requests) {
        h << "<p>None logged.</p>\n";
    } else {
        h << "<p>" << p.timed.requests << " requests with a time: " << p.timed.total_ms
          << " ms in all, mean " << mean(p.timed) << " ms, max " << p.timed.max_ms
          << " ms.</p>\n<table class=\"panel\"><tr><th>Time</th><th>Requests</th></tr>\n";
        for (std::size_t b = 0; b < p.time_buckets.size(); ++b)
            h << "<tr><td class=\"t\">" << escape(time_bucket_names[b]) << "</td><td class=\"n\">"
              << p.time_buckets[b] << "</td></tr>\n";
        h << "</table>\n<h3>Slowest URLs (mean time)</h3>\n<table class=\"panel\"><tr><th>URL"
             "</th><th>Requests</th><th>Mean ms</th><th>Max ms</th></tr>\n";
        for (const auto& [url, t] : slowest(p.url_times, top))
            h << "<tr><td class=\"t\">" << escape(url, 200) << "</td><td class=\"n\">" << t.requests
              << "</td><td class=\"n\">" << mean(t) << "</td><td class=\"n\">" << t.max_ms
              << "</td></tr>\n";
        if (top && p.url_times.size() > top)
            h << "<tr><td class=\"t\" colspan=\"4\">+" << p.url_times.size() - top
              << " more</td></tr>\n";
        h << "</table>\n";
    }

    h << "<h3>Requests per day</h3>\n";
    if (p.days.empty()) {
        h << "<p>None.</p>\n";
    } else {
        std::vector<std::pair<std::string, PanelCount>> days(p.days.begin(), p.days.end());
        std::sort(days.begin(), days.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        h << "<table class=\"panel\"><tr><th>Day</th><th>Requests</th><th>Bytes</th>"
             "<th>Visitors</th></tr>\n";
        for (const auto& [day, c] : days) {
            const auto it = p.visitors.find(day);
            h << "<tr><td class=\"t\">" << escape(day) << "</td><td class=\"n\">" << c.requests
              << "</td><td class=\"n\">" << c.bytes << "</td><td class=\"n\">"
              << (it == p.visitors.end() ? 0 : it->second.size()) << "</td></tr>\n";
        }
        h << "</table>\n";
    }
    h << "<h3>Requests per hour</h3>\n<table class=\"panel\"><tr><th>Hour</th><th>Requests</th>"
         "<th>Bytes</th></tr>\n";
    for (std::size_t i = 0; i < p.hours.size(); ++i)
        h << "<tr><td class=\"t\">" << (i < 10 ? "0" : "") << i << ":00</td><td class=\"n\">"
          << p.hours[i].requests << "</td><td class=\"n\">" << p.hours[i].bytes << "</td></tr>\n";
    h << "</table>\n";
    return h.str();
}

}  // namespace vorlane::report
