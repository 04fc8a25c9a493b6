// SPDX-License-Identifier: Apache-2.0
// The report page and its charts. Every value from the analysis goes through escape(); every
// text of the page's own comes from report_texts in the page's language.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "model/clock.h"
#include "model/text.h"
#include "report.h"

namespace vorlane::report {
namespace {

std::string num(std::int64_t n) {
    return std::to_string(n);
}

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string tr(Text key, Language lang) {
    return std::string(text(key, lang));
}

const char* colon(Language lang) {
    return lang == Language::zh ? "：" : ": ";
}

constexpr int chart_width = 640;
const char* const bar_colour = "#3b6ea8";

std::string svg_open(int height, const std::string& title, int font_size) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(chart_width) +
           "\" height=\"" + std::to_string(height) + "\" role=\"img\" aria-label=\"" +
           escape(title) + "\" font-family=\"sans-serif\" font-size=\"" +
           std::to_string(font_size) + "\">";
}

std::string empty_chart(const std::string& title, Language lang) {
    return svg_open(60, title, 13) + "<text x=\"10\" y=\"35\" fill=\"#666\">" +
           tr(Text::no_data, lang) + "</text></svg>";
}

std::string bar_svg(const std::string& title, const Bars& bars, Language lang) {
    if (bars.empty())
        return empty_chart(title, lang);
    std::int64_t max = 1;
    for (const auto& b : bars)
        max = std::max(max, b.second);
    const int row = 24, top = 10, label_w = 230, value_w = 70;
    const int height = top * 2 + row * static_cast<int>(bars.size());
    const int bar_space = chart_width - label_w - value_w;
    std::ostringstream s;
    s << svg_open(height, title, 12);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const int y = top + row * static_cast<int>(i);
        const double w = bar_space * static_cast<double>(bars[i].second) / static_cast<double>(max);
        s << "<text x=\"" << label_w - 6 << "\" y=\"" << y + 16 << "\" text-anchor=\"end\">"
          << escape(bars[i].first, 36) << "</text>";
        s << "<rect x=\"" << label_w << "\" y=\"" << y + 4 << "\" width=\"" << fmt(std::max(w, 1.0))
          << "\" height=\"" << row - 8 << "\" fill=\"" << bar_colour << "\"/>";
        s << "<text x=\"" << label_w + static_cast<int>(w) + 6 << "\" y=\"" << y + 16 << "\">"
          << bars[i].second << "</text>";
    }
    s << "</svg>";
    return s.str();
}

// A tick label of a bucket key: the date is enough for days, minutes and hours drop the year.
std::string tick_label(const std::string& key, bool timed, TimeBucket bucket) {
    if (timed && bucket != TimeBucket::day && key.size() == 16)
        return key.substr(5);
    return key;
}

std::string time_svg(const std::string& title, const Bars& points, TimeBucket bucket,
                     Language lang) {
    if (points.empty())
        return empty_chart(title, lang);
    const int height = 270, left = 60, right = 30, top = 30, bottom = 50;
    const int plot_w = chart_width - left - right, plot_h = height - top - bottom;
    // Position by time where every key is a time, else evenly.
    std::vector<long> mins;
    for (const auto& p : points)
        if (const auto m = time_key_minutes(p.first))
            mins.push_back(*m);
    const bool timed = mins.size() == points.size();
    const long first = timed ? mins.front() : 0;
    const long span = timed ? std::max(1L, mins.back() - mins.front())
                            : std::max<long>(1, static_cast<long>(points.size()) - 1);
    std::int64_t max = 1;
    for (const auto& p : points)
        max = std::max(max, p.second);
    std::vector<double> xs;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double fx = static_cast<double>(timed ? mins[i] - first : static_cast<long>(i)) /
                          static_cast<double>(span);
        xs.push_back(left + (points.size() == 1 ? 0.5 : fx) * plot_w);
    }
    std::ostringstream s;
    s << svg_open(height, title, 11);
    // The axis caption names the bucket, so a reader of the chart alone knows what a point is.
    s << "<text x=\"" << left << "\" y=\"" << top - 12 << "\" fill=\"#444\">" << escape(title)
      << "</text>";
    s << "<text x=\"" << left + plot_w / 2 << "\" y=\"" << height - 6
      << "\" text-anchor=\"middle\" fill=\"#444\">" << tr(Text::time_axis, lang) << "</text>";
    // Value grid: 0, half and the largest count.
    std::vector<std::int64_t> grid = {0, max};
    if (max >= 2)
        grid.push_back(max / 2);
    for (const std::int64_t v : grid) {
        const double y = top + plot_h - plot_h * static_cast<double>(v) / static_cast<double>(max);
        s << "<line x1=\"" << left << "\" y1=\"" << fmt(y) << "\" x2=\"" << left + plot_w
          << "\" y2=\"" << fmt(y) << "\" stroke=\"" << (v == 0 ? "#888" : "#ddd") << "\"/>";
        s << "<text x=\"" << left - 6 << "\" y=\"" << fmt(y + 4) << "\" text-anchor=\"end\">" << v
          << "</text>";
    }
    s << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\""
      << top + plot_h << "\" stroke=\"#888\"/>";
    // Up to five time ticks, evenly over the points.
    const std::size_t ticks = std::min<std::size_t>(points.size(), 5);
    for (std::size_t t = 0; t < ticks; ++t) {
        const std::size_t i = ticks == 1 ? 0 : (points.size() - 1) * t / (ticks - 1);
        const char* anchor = ticks > 1 && t == 0           ? "start"
                             : ticks > 1 && t == ticks - 1 ? "end"
                                                           : "middle";
        s << "<line x1=\"" << fmt(xs[i]) << "\" y1=\"" << top + plot_h << "\" x2=\"" << fmt(xs[i])
          << "\" y2=\"" << top + plot_h + 5 << "\" stroke=\"#888\"/>";
        s << "<text x=\"" << fmt(xs[i]) << "\" y=\"" << top + plot_h + 18 << "\" text-anchor=\""
          << anchor << "\">" << escape(tick_label(points[i].first, timed, bucket), 24) << "</text>";
    }
    std::string pts;
    const double radius = points.size() > 150 ? 1.5 : 2.5;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double y = top + plot_h -
                         plot_h * static_cast<double>(points[i].second) / static_cast<double>(max);
        pts += fmt(xs[i]) + "," + fmt(y) + " ";
        s << "<circle cx=\"" << fmt(xs[i]) << "\" cy=\"" << fmt(y) << "\" r=\"" << fmt(radius)
          << "\" fill=\"" << bar_colour << "\"/>";
    }
    s << "<polyline fill=\"none\" stroke=\"" << bar_colour << "\" stroke-width=\"1.5\" points=\""
      << pts << "\"/>";
    s << "</svg>";
    return s.str();
}

const char* const style = R"(
body { font-family: "Noto Sans CJK SC", "Noto Sans SC", "Microsoft YaHei", "PingFang SC", sans-serif; font-size: 13px; color: #222; margin: 24px; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #ccc; padding: 3px 6px; text-align: left; vertical-align: top; }
th { background: #eef2f7; }
td.n { text-align: right; }
td.t { word-break: break-all; max-width: 520px; font-family: monospace; }
td.note, p.note { color: #555; font-size: 12px; max-width: 640px; }
.meta { color: #555; }
.sev-critical { color: #a00; font-weight: bold; } .sev-high { color: #c40; }
.sev-medium { color: #a70; } .sev-low { color: #470; }
figure { margin: 12px 0; } figcaption { font-weight: bold; margin-bottom: 4px; }
)";

std::string cell(const std::string& text, const char* cls = "t", std::size_t max = 2000) {
    return std::string("<td class=\"") + cls + "\">" + escape(text, max) + "</td>";
}

std::string severity_class(const std::string& s) {
    for (const char* known : {"critical", "high", "medium", "low"})
        if (s == known)
            return std::string(" class=\"sev-") + known + "\"";
    return "";
}

// One page being written: its options, its language and its text.
struct Page {
    explicit Page(const ReportOptions& options) : o(options) {}
    const ReportOptions& o;
    std::ostringstream h;

    std::string t(Text key) const { return tr(key, o.language); }
    std::string t(Text key, std::initializer_list<std::string> args) const {
        return text(key, o.language, args);
    }
    std::string title() const { return page_title(o); }
    // A table's header row.
    void header(std::initializer_list<Text> columns) {
        h << "<tr>";
        for (Text c : columns)
            h << "<th>" << t(c) << "</th>";
        h << "</tr>\n";
    }
};

void page_head(Page& p) {
    const ReportOptions& o = p.o;
    const std::string csp = o.charts == ChartForm::inline_svg
                                ? "default-src 'none'; style-src 'unsafe-inline'"
                                : "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'";
    p.h << "<!DOCTYPE html>\n<html lang=\"" << html_lang(o.language)
        << "\"><head><meta charset=\"utf-8\">\n"
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"" << csp << "\">\n"
        << "<meta name=\"referrer\" content=\"no-referrer\">\n"
        << "<title>" << escape(p.title(), 200) << "</title>\n<style>" << style
        << "</style></head>\n<body>\n<h1>" << escape(p.title(), 200) << "</h1>\n<p class=\"meta\">";
    const char* c = colon(o.language);
    if (!o.source_path.empty()) {
        const std::string kind = o.source_kind == "capture" ? p.t(Text::kind_capture)
                                 : o.source_kind == "log"   ? p.t(Text::kind_log)
                                                            : escape(o.source_kind);
        p.h << p.t(Text::source) << c << kind << " <code>" << escape(o.source_path, 400)
            << "</code>";
        if (!o.source_detail.empty())
            p.h << (o.language == Language::zh ? "（" : " (") << escape(o.source_detail)
                << (o.language == Language::zh ? "）" : ")");
        p.h << "<br>";
    }
    p.h << p.t(Text::generated) << c
        << escape(o.generated_at.empty() ? clock::now(o.time_zone) : o.generated_at) << "</p>\n";
}

void summary_section(Page& p, const Summary& sum) {
    p.h << "<h2>" << p.t(Text::summary) << "</h2>\n<table class=\"summary\">\n";
    p.header({Text::col_figure, Text::col_value, Text::col_counts});
    const auto row = [&](Text label, Text note, const std::string& value) {
        p.h << "<tr><th>" << p.t(label) << "</th><td class=\"n\">" << escape(value)
            << "</td><td class=\"note\">" << escape(p.t(note)) << "</td></tr>\n";
    };
    if (sum.records) {
        row(Text::records, Text::records_note, num(*sum.records));
        row(Text::requests_recorded, Text::requests_recorded_note, num(*sum.requests));
        row(Text::responses_recorded, Text::responses_recorded_note, num(*sum.responses));
    }
    row(Text::requests, Text::requests_note, num(sum.totals.request_total));
    row(Text::requests_with_findings, Text::requests_with_findings_note,
        num(sum.requests_with_findings));
    row(Text::findings, Text::findings_note, num(sum.findings));
    row(Text::paths_with_findings, Text::paths_with_findings_note, num(sum.paths_with_findings));
    row(Text::dangerous_paths, Text::dangerous_paths_note,
        sum.totals.danger_total ? num(*sum.totals.danger_total) : "");
    row(Text::distinct_clients, Text::distinct_clients_note, num(sum.totals.total_unique_ips));
    row(Text::distinct_paths, Text::distinct_paths_note, num(sum.totals.total_unique_uris));
    row(Text::distinct_status_codes, Text::distinct_status_codes_note,
        num(sum.totals.total_unique_status_code));
    p.h << "</table>\n";
}

// What a chart counts, under it; the time chart's says its span and bucket.
std::string chart_note(const Page& p, const ChartData& charts, const ChartSpec& spec) {
    if (spec.id != time_chart_id)
        return p.t(spec.note);
    const Bars& points = charts.requests_over_time;
    if (points.empty())
        return "";
    return p.t(Text::time_note,
               {points.front().first, points.back().first, std::to_string(points.size())});
}

void charts_section(Page& p, const ChartData& charts) {
    p.h << "<h2>" << p.t(Text::charts) << "</h2>\n";
    for (const auto& spec : chart_specs()) {
        const std::string title = chart_title(charts, spec.id, p.o.language);
        const std::string note = chart_note(p, charts, spec);
        if (p.o.charts == ChartForm::inline_svg) {
            p.h << "<figure id=\"chart-" << spec.id << "\"><figcaption>" << escape(title)
                << "</figcaption>\n"
                << chart_svg(charts, spec.id, p.o.language);
            if (!note.empty())
                p.h << "\n<p class=\"note\">" << escape(note) << "</p>";
            p.h << "</figure>\n";
        } else {
            // Plain blocks: renderers without SVG know no figure element either.
            p.h << "<p><b>" << escape(title) << "</b></p>\n<p><img src=\"chart-" << spec.id
                << ".png\" width=\"600\" height=\"320\" alt=\"" << escape(title) << "\"></p>\n";
            if (!note.empty())
                p.h << "<p class=\"note\">" << escape(note) << "</p>\n";
        }
    }
}

void urls_section(Page& p, const UrlTable& table) {
    const auto urls = top_urls(table, p.o.top_urls, p.o.clients_per_url);
    p.h << "<h2>" << p.t(Text::top_urls) << "</h2>\n";
    if (urls.empty()) {
        p.h << "<p>" << p.t(Text::no_requests) << "</p>\n";
        return;
    }
    p.h << "<p class=\"note\">" << p.t(Text::top_urls_note, {std::to_string(urls.size())})
        << "</p>\n<table class=\"urls\">";
    p.header({Text::col_rank, Text::col_url, Text::col_requests, Text::col_flagged_requests,
              Text::col_clients, Text::col_status_codes});
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const UrlRow& u = urls[i];
        p.h << "<tr><td class=\"n\">" << i + 1 << "</td>" << cell(u.url) << "<td class=\"n\">"
            << u.count << "</td><td class=\"n\">" << u.findings << "</td><td>";
        for (const auto& [label, n] : u.clients)
            p.h << escape(label, 80) << " (" << n << ")<br>";
        if (u.client_count > u.clients.size())
            p.h << p.t(Text::more_items, {std::to_string(u.client_count - u.clients.size())});
        p.h << "</td><td>";
        for (const auto& [code, n] : u.status_codes)
            p.h << escape(code, 20) << ": " << n << "<br>";
        p.h << "</td></tr>\n";
    }
    p.h << "</table>\n";
}

void agents_section(Page& p, const ChartData& charts) {
    p.h << "<h2>" << p.t(Text::top_agents) << "</h2>\n";
    if (charts.top_user_agents.empty()) {
        p.h << "<p>" << p.t(Text::no_agents) << "</p>\n";
        return;
    }
    p.h << "<table class=\"agents\">";
    p.header({Text::col_user_agent, Text::col_requests});
    for (const auto& [agent, n] : charts.top_user_agents)
        p.h << "<tr>" << cell(agent, "t", 400) << "<td class=\"n\">" << n << "</td></tr>\n";
    p.h << "</table>\n";
}

// Where a finding was found and how the scanner decoded what it matched: the request target
// or the body's field, then the decoding steps.
std::string trail_cell(const Page& p, const FindingRow& f) {
    if (f.decoding.empty() && f.part.empty())
        return "<td></td>";
    const std::string where = f.part.empty() ? p.t(Text::found_in_target) : escape(f.part, 200);
    return "<td class=\"trail\"><b>" + where + "</b>" +
           (f.decoding.empty() ? "" : "<br>" + escape(f.decoding, 400)) + "</td>";
}

void finding_row(Page& p, const FindingRow& f) {
    p.h << "<tr><td" << severity_class(f.severity) << ">" << escape(f.severity, 20) << "</td>"
        << cell(f.rule_type, "t", 200) << cell(f.rule_name, "t", 200) << cell(f.url)
        << cell(f.client, "t", 80) << cell(f.matched, "t", 400) << cell(f.position, "n", 20)
        << cell(f.context, "t", 400) << "<td class=\"n\">" << f.count << "</td>" << trail_cell(p, f)
        << "</tr>\n";
}

void findings_section(Page& p, const UrlTable& table, const std::vector<HttpRecord>* records) {
    const auto findings = finding_rows(table, records);
    p.h << "<h2>" << p.t(Text::findings_heading) << "</h2>\n";
    if (findings.empty()) {
        p.h << "<p>" << p.t(Text::no_findings) << "</p>\n";
        return;
    }
    p.h << "<p class=\"note\">" << p.t(Text::findings_heading_note)
        << "</p>\n<table class=\"findings\">";
    p.header({Text::col_severity, Text::col_type, Text::col_rule, Text::col_url, Text::col_client,
              Text::col_matched, Text::col_position, Text::col_context, Text::col_count,
              Text::col_found_in});
    const std::size_t shown = std::min(findings.size(), p.o.max_findings);
    for (std::size_t i = 0; i < shown; ++i)
        finding_row(p, findings[i]);
    p.h << "</table>\n";
    if (shown < findings.size())
        p.h << "<p>" << p.t(Text::findings_not_shown, {std::to_string(findings.size() - shown)})
            << "</p>\n";
}

}  // namespace

std::string escape(std::string_view input, std::size_t max_chars) {
    const std::string text = text::utf8_lossy(input);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts_char && max_chars && ++chars > max_chars) {
            out += "\u2026";
            break;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
            case '\r':
                out += c;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    break;  // not allowed in XML text
                out += c;
        }
    }
    return out;
}

std::string page_title(const ReportOptions& o) {
    return o.title.empty() ? tr(Text::title, o.language) : o.title;
}

const std::vector<ChartSpec>& chart_specs() {
    static const std::vector<ChartSpec> specs = {
        {time_chart_id, Text::requests_per_minute, Text::time_note},
        {"status_codes", Text::status_codes_chart, Text::status_codes_note},
        {"top_clients", Text::top_clients_chart, Text::top_clients_note},
        {"top_locations", Text::top_locations_chart, Text::top_locations_note},
        {"findings_by_type", Text::findings_by_type_chart, Text::findings_by_type_note},
        {"findings_by_severity", Text::findings_by_severity_chart, Text::findings_by_severity_note},
    };
    return specs;
}

const Bars& chart_bars(const ChartData& d, const std::string& id) {
    if (id == time_chart_id)
        return d.requests_over_time;
    if (id == "status_codes")
        return d.status_codes;
    if (id == "top_clients")
        return d.top_clients;
    if (id == "top_locations")
        return d.top_locations;
    if (id == "findings_by_type")
        return d.findings_by_type;
    if (id == "findings_by_severity")
        return d.findings_by_severity;
    throw std::invalid_argument("no chart '" + id + "'");
}

std::string chart_title(const ChartData& data, const std::string& id, Language lang) {
    if (id == time_chart_id)
        return tr(data.time_bucket == TimeBucket::minute ? Text::requests_per_minute
                  : data.time_bucket == TimeBucket::hour ? Text::requests_per_hour
                                                         : Text::requests_per_day,
                  lang);
    for (const auto& spec : chart_specs())
        if (spec.id == id)
            return tr(spec.title, lang);
    throw std::invalid_argument("no chart '" + id + "'");
}

std::string chart_svg(const ChartData& data, const std::string& id, Language lang) {
    const std::string title = chart_title(data, id, lang);
    if (id == time_chart_id)
        return time_svg(title, data.requests_over_time, data.time_bucket, lang);
    return bar_svg(title, chart_bars(data, id), lang);
}

std::string render_html(const UrlTable& table, const std::vector<HttpRecord>* records,
                        const ReportOptions& o) {
    Summary sum = summarise(table, records);
    if (!records && o.record_counts) {
        sum.requests = o.record_counts->requests;
        sum.responses = o.record_counts->responses;
        sum.records = *sum.requests + *sum.responses;
    }
    const ChartData charts = chart_data(table, o.top, o.language);
    Page p(o);
    page_head(p);
    summary_section(p, sum);
    charts_section(p, charts);
    urls_section(p, table);
    agents_section(p, charts);
    if (o.panels)
        p.h << panels_html(*o.panels, o.top, o.language);
    findings_section(p, table, records);
    if (o.attacks)
        p.h << attackers_html(*o.attacks, o.top, o.language);
    p.h << "</body></html>\n";
    return p.h.str();
}

}  // namespace vorlane::report
