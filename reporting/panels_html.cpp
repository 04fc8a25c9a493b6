// SPDX-License-Identifier: Apache-2.0
// The insight panels of a log as tables of the report page.

#include <algorithm>
#include <sstream>
#include <vector>

#include "reporting/report.h"

namespace vorlane::report {

namespace {

struct Texts {
    Language lang;
    std::string operator()(Text key) const { return std::string(text(key, lang)); }
};

void header(std::ostringstream& h, const Texts& t, std::initializer_list<Text> columns) {
    h << "<tr>";
    for (Text c : columns)
        h << "<th>" << t(c) << "</th>";
    h << "</tr>\n";
}

void rows_table(std::ostringstream& h, const Texts& t, Text title, Text key_title,
                const PanelRows& rows, std::size_t top) {
    h << "<h3>" << t(title) << "</h3>\n";
    if (rows.empty()) {
        h << "<p>" << t(Text::panels_none) << "</p>\n";
        return;
    }
    h << "<table class=\"panel\">";
    header(h, t, {key_title, Text::col_requests, Text::col_bytes});
    for (const auto& [key, c] : ranked(rows, top))
        h << "<tr><td class=\"t\">" << escape(key, 200) << "</td><td class=\"n\">" << c.requests
          << "</td><td class=\"n\">" << c.bytes << "</td></tr>\n";
    if (top && rows.size() > top)
        h << "<tr><td class=\"t\" colspan=\"3\">"
          << text(Text::more_items, t.lang, {std::to_string(rows.size() - top)}) << "</td></tr>\n";
    h << "</table>\n";
}

}  // namespace

std::string panels_html(const Panels& p, std::size_t top, Language lang) {
    const Texts t{lang};
    std::ostringstream h;
    h << "<h2>" << t(Text::panels) << "</h2>\n<p>"
      << text(Text::panels_intro, lang,
              {std::to_string(p.requests), std::to_string(p.bytes),
               std::to_string(p.unique_visitors()), escape(p.time_zone, 40)});
    if (p.undated)
        h << text(Text::panels_undated, lang, {std::to_string(p.undated)});
    h << (lang == Language::zh ? "。" : ".") << "</p>\n";

    h << "<h3>" << t(Text::status_classes) << "</h3>\n<table class=\"panel\">";
    header(h, t, {Text::col_class, Text::col_requests, Text::col_bytes});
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

    rows_table(h, t, Text::panel_urls, Text::col_url, p.urls, top);
    rows_table(h, t, Text::panel_hosts, Text::col_host, p.virtual_hosts, top);
    rows_table(h, t, Text::panel_clients, Text::col_client, p.clients, top);
    rows_table(h, t, Text::panel_not_found, Text::col_url, p.not_found, top);
    rows_table(h, t, Text::panel_server_errors, Text::col_url, p.server_errors, top);
    rows_table(h, t, Text::panel_referring_sites, Text::col_site, p.referring_sites, top);
    rows_table(h, t, Text::panel_referring_urls, Text::col_referrer, p.referring_urls, top);
    rows_table(h, t, Text::panel_browsers, Text::col_browser, p.browsers, top);
    rows_table(h, t, Text::panel_systems, Text::col_system, p.operating_systems, top);
    rows_table(h, t, Text::panel_crawlers, Text::col_name, p.crawlers, top);
    rows_table(h, t, Text::panel_http_versions, Text::col_version, p.protocols, top);
    rows_table(h, t, Text::panel_tls_versions, Text::col_version, p.tls_versions, top);

    // Time taken: only from the logs that write it; means are rounded to whole milliseconds.
    h << "<h3>" << t(Text::time_taken) << "</h3>\n";
    auto mean = [](const TimeTaken& tt) {
        return tt.requests ? (tt.total_ms + tt.requests / 2) / tt.requests : 0;
    };
    if (!p.timed.requests) {
        h << "<p>" << t(Text::time_taken_none) << "</p>\n";
    } else {
        h << "<p>"
          << text(Text::time_taken_summary, lang,
                  {std::to_string(p.timed.requests), std::to_string(p.timed.total_ms),
                   std::to_string(mean(p.timed)), std::to_string(p.timed.max_ms)})
          << "</p>\n<table class=\"panel\">";
        header(h, t, {Text::col_time, Text::col_requests});
        for (std::size_t b = 0; b < p.time_buckets.size(); ++b)
            h << "<tr><td class=\"t\">" << escape(time_bucket_names[b]) << "</td><td class=\"n\">"
              << p.time_buckets[b] << "</td></tr>\n";
        h << "</table>\n<h3>" << t(Text::slowest_urls) << "</h3>\n<table class=\"panel\">";
        header(h, t, {Text::col_url, Text::col_requests, Text::col_mean_ms, Text::col_max_ms});
        for (const auto& [url, tt] : slowest(p.url_times, top))
            h << "<tr><td class=\"t\">" << escape(url, 200) << "</td><td class=\"n\">"
              << tt.requests << "</td><td class=\"n\">" << mean(tt) << "</td><td class=\"n\">"
              << tt.max_ms << "</td></tr>\n";
        if (top && p.url_times.size() > top)
            h << "<tr><td class=\"t\" colspan=\"4\">"
              << text(Text::more_items, lang, {std::to_string(p.url_times.size() - top)})
              << "</td></tr>\n";
        h << "</table>\n";
    }

    h << "<h3>" << t(Text::panel_days) << "</h3>\n";
    if (p.days.empty()) {
        h << "<p>" << t(Text::panels_none) << "</p>\n";
    } else {
        std::vector<std::pair<std::string, PanelCount>> days(p.days.begin(), p.days.end());
        std::sort(days.begin(), days.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        h << "<table class=\"panel\">";
        header(h, t, {Text::col_day, Text::col_requests, Text::col_bytes, Text::col_visitors});
        for (const auto& [day, c] : days) {
            const auto it = p.visitors.find(day);
            h << "<tr><td class=\"t\">" << escape(day) << "</td><td class=\"n\">" << c.requests
              << "</td><td class=\"n\">" << c.bytes << "</td><td class=\"n\">"
              << (it == p.visitors.end() ? 0 : it->second.size()) << "</td></tr>\n";
        }
        h << "</table>\n";
    }
    h << "<h3>" << t(Text::panel_hours) << "</h3>\n<table class=\"panel\">";
    header(h, t, {Text::col_hour, Text::col_requests, Text::col_bytes});
    for (std::size_t i = 0; i < p.hours.size(); ++i)
        h << "<tr><td class=\"t\">" << (i < 10 ? "0" : "") << i << ":00</td><td class=\"n\">"
          << p.hours[i].requests << "</td><td class=\"n\">" << p.hours[i].bytes << "</td></tr>\n";
    h << "</table>\n";
    return h.str();
}

}  // namespace vorlane::report
