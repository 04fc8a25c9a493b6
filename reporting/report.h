// SPDX-License-Identifier: Apache-2.0
#pragma once
// The report of one analysis (a capture or a log): summary totals, the most requested URLs with
// their clients, the findings and the charts, as figures and as one self-contained HTML page.
//
// Everything in a capture or log is attacker-controlled: every value the page shows is escaped
// and no value ever becomes markup, an attribute name, a link or a script.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/outcome.h"
#include "model/panels.h"
#include "model/record.h"
#include "model/stats.h"
#include "reporting/report_texts.h"

namespace vorlane::report {

// Label -> value, in the order a chart shows them.
using Bars = std::vector<std::pair<std::string, std::int64_t>>;

// The interval a time chart counts requests in, chosen by the span of the times so that a chart
// keeps at most about 360 points: a span of up to 6 hours by the minute, up to 15 days by the
// hour, a longer one by the day.
enum class TimeBucket { minute, hour, day };
inline constexpr long minute_bucket_max_span = 6 * 60;      // minutes
inline constexpr long hour_bucket_max_span = 15 * 24 * 60;  // minutes
[[gnu::visibility("default")]] TimeBucket bucket_for_span(long span_minutes);

// Minutes since 1970-01-01 00:00 of a display time ("%Y-%m-%d %H:%M"), of an hour bucket's key
// ("%Y-%m-%d %H:00") or of a day bucket's key ("%Y-%m-%d"); nullopt for any other text.
[[gnu::visibility("default")]] std::optional<long> time_key_minutes(const std::string& key);

// The figures behind the charts. The window's charts and the report draw the same data.
struct ChartData {
    // Bucket key -> requests, oldest first: "%Y-%m-%d %H:%M" by the minute, "%Y-%m-%d %H:00" by
    // the hour, "%Y-%m-%d" by the day. Every bucket between the first and the last is present
    // (0 when empty); request times that are no display time keep their own key.
    Bars requests_over_time;
    TimeBucket time_bucket = TimeBucket::minute;
    Bars status_codes;          // status code -> responses, most first
    Bars top_clients;           // client label -> requests, most first
    Bars top_locations;         // location part of the label -> requests, most first
    Bars findings_by_type;      // rule type (or the scanner's summary text) -> findings
    Bars findings_by_severity;  // critical, high, medium, low, then any other
    Bars top_user_agents;       // User-Agent -> requests, most first (a table, not a chart)
};

// `top` bounds the client, location and type charts; the rest is summed under "(其他)" (or
// "(other)" in English).
[[gnu::visibility("default")]] ChartData chart_data(const UrlTable& table, std::size_t top = 10,
                                                    Language lang = Language::zh);

// The location of a client label ("1.2.3.4 中国 广东" -> "中国 广东"); a label without an
// address part ("Unknown", "本机") is its own location.
[[gnu::visibility("default")]] std::string location_of(const std::string& label);

struct Summary {
    GlobalStats totals;  // the table's "_global_stats", or the same figures computed
    // Requests the scanner flagged, in either way of filing ("danger_count" and summary keys).
    std::int64_t requests_with_findings = 0;
    std::int64_t findings = 0;             // finding entries plus flagged summary counts
    std::int64_t paths_with_findings = 0;  // URLs with at least one flagged request
    // Capture only: records and how many were requests and responses.
    std::optional<std::int64_t> records, requests, responses;
};

// `records` may be null (a log analysis).
[[gnu::visibility("default")]] Summary summarise(const UrlTable& table,
                                                 const std::vector<HttpRecord>* records);

struct UrlRow {
    std::string url;  // "(无)" for a log line without a path (text::display_key)
    std::int64_t count = 0;
    std::int64_t findings = 0;
    Bars clients;                  // the most frequent clients of this URL
    std::size_t client_count = 0;  // all clients of this URL
    Bars status_codes;             // most first
};

// The URLs with most requests, most first (ties in table order).
[[gnu::visibility("default")]] std::vector<UrlRow> top_urls(const UrlTable& table,
                                                            std::size_t limit = 20,
                                                            std::size_t clients = 5);

struct FindingRow {
    std::string url, client, rule_type, rule_name, severity, matched, position, context;
    std::int64_t count = 1;     // summary texts of a log count several requests
    std::string decoding = {};  // the scanner's decoding steps, where it said them
    std::string part = {};      // a body finding's place ("body: FIELD"); empty for the target
};

// Every finding, most severe first (arrival order within a severity); with `records`, the body
// findings of their requests too.
[[gnu::visibility("default")]] std::vector<FindingRow> finding_rows(
    const UrlTable& table, const std::vector<HttpRecord>* records = nullptr);

// The charts of a report, in page order: an identifier usable in a file name, its title and the
// note under it saying what it counts (the time chart's title names its bucket: chart_title).
struct ChartSpec {
    std::string id;
    Text title, note;
};
inline constexpr const char* time_chart_id = "requests_over_time";
[[gnu::visibility("default")]] const std::vector<ChartSpec>& chart_specs();
[[gnu::visibility("default")]] const Bars& chart_bars(const ChartData& data, const std::string& id);
// "每小时请求数" / "Requests per hour" for the time chart, each chart's own title otherwise.
[[gnu::visibility("default")]] std::string chart_title(const ChartData& data, const std::string& id,
                                                       Language lang = Language::zh);

// Inline SVG of one chart: a line over time for the time chart, bars for the others.
[[gnu::visibility("default")]] std::string chart_svg(const ChartData& data, const std::string& id,
                                                     Language lang = Language::zh);

enum class ChartForm {
    inline_svg,       // drawn into the page: a single file that any browser shows
    image_reference,  // <img src="chart-<id>.png"> of 600 x 320, for renderers without SVG
                      // (the caller supplies the images under those names)
};

struct ReportOptions {
    Language language = Language::zh;  // of every text the page holds besides the data
    std::string title;                 // empty: "Vorlane 分析报告" in the page's language
    std::string source_kind;           // "capture" or "log"
    std::string source_path;
    std::string source_detail;        // e.g. the log type
    std::string generated_at;         // empty: the current time in time_zone (clock::now)
    std::string time_zone = "local";  // a zone clock::known_zone accepts
    std::size_t top_urls = 20;
    std::size_t clients_per_url = 5;
    std::size_t top = 10;
    std::size_t max_findings = 2000;  // rows of the findings table; the rest is counted
    ChartForm charts = ChartForm::inline_svg;
    // Record counts of a capture whose records were not kept (render_html without records).
    struct RecordCounts {
        std::int64_t requests = 0, responses = 0;
    };
    std::optional<RecordCounts> record_counts;
    // A log's insight panels, shown before the findings when given (top rows of each).
    const Panels* panels = nullptr;
    // The answers of the flagged requests (settled), shown after the findings when given.
    const AttackLog* attacks = nullptr;
};

// The page's title: `options.title`, or "Vorlane 分析报告" in the page's language.
[[gnu::visibility("default")]] std::string page_title(const ReportOptions& options);
// What became of the attacks, and the attackers, as the report shows them (`top` attackers;
// 0: all).
[[gnu::visibility("default")]] std::string attackers_html(const AttackLog& attacks, std::size_t top,
                                                          Language lang = Language::zh);

// The insight panels as the report shows them: a section of tables, `top` rows each (0: all).
[[gnu::visibility("default")]] std::string panels_html(const Panels& panels, std::size_t top,
                                                       Language lang = Language::zh);

// The whole page. No external resource, no script; a Content-Security-Policy forbids both.
[[gnu::visibility("default")]] std::string render_html(const UrlTable& table,
                                                       const std::vector<HttpRecord>* records,
                                                       const ReportOptions& options = {});

// Text made safe for HTML and XML text and quoted attribute values: invalid UTF-8 becomes
// U+FFFD, & < > " ' are escaped, control characters other than tab and line ends dropped.
// `max_chars` (code points) cuts longer text with "…"; 0 keeps it whole.
[[gnu::visibility("default")]] std::string escape(std::string_view text, std::size_t max_chars = 0);

}  // namespace vorlane::report
