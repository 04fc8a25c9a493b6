// SPDX-License-Identifier: Apache-2.0
// The report page and its charts. Every value from the analysis goes through escape().

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "model/clock.h"
#include "model/text.h"
#include "report.h"

namespace vorlane::report {
namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Minutes since the epoch of a display time, or nullopt.
std::optional<long> minutes_of(const std::string& t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    char tail = 0;
    if (t.size() != 16 ||
        std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5)
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59)
        return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 1440 + h * 60 +
           mi;
}

std::string num(std::int64_t n) {
    return std::to_string(n);
}

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

constexpr int chart_width = 640;
const char* const bar_colour = "#3b6ea8";

std::string empty_chart(const std::string& title) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"60\" role=\"img\" "
           "aria-label=\"" +
           escape(title) +
           "\"><text x=\"10\" y=\"35\" font-family=\"sans-serif\" font-size=\"13\" "
           "fill=\"#666\">No data</text></svg>";
}

std::string bar_svg(const std::string& title, const Bars& bars) {
    if (bars.empty())
        return empty_chart(title);
    std::int64_t max = 1;
    for (const auto& b : bars)
        max = std::max(max, b.second);
    const int row = 24, top = 10, label_w = 230, value_w = 70;
    const int height = top * 2 + row * static_cast<int>(bars.size());
    const int bar_space = chart_width - label_w - value_w;
    std::ostringstream s;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << chart_width << "\" height=\""
      << height << "\" role=\"img\" aria-label=\"" << escape(title)
      << "\" font-family=\"sans-serif\" font-size=\"12\">";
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

std::string time_svg(const std::string& title, const Bars& points) {
    if (points.empty())
        return empty_chart(title);
    const int height = 240, left = 60, right = 20, top = 20, bottom = 40;
    const int plot_w = chart_width - left - right, plot_h = height - top - bottom;
    // Position by time where every key is a display time, else evenly.
    std::vector<double> xs;
    std::vector<long> mins;
    for (const auto& p : points)
        if (const auto m = minutes_of(p.first))
            mins.push_back(*m);
    const bool timed = mins.size() == points.size();
    const long first = timed ? mins.front() : 0;
    const long span = timed ? std::max(1L, mins.back() - mins.front())
                            : std::max<long>(1, static_cast<long>(points.size()) - 1);
    std::int64_t max = 1;
    for (const auto& p : points)
        max = std::max(max, p.second);
    std::ostringstream s;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << chart_width << "\" height=\""
      << height << "\" role=\"img\" aria-label=\"" << escape(title)
      << "\" font-family=\"sans-serif\" font-size=\"11\">";
    s << "<line x1=\"" << left << "\" y1=\"" << top + plot_h << "\" x2=\"" << left + plot_w
      << "\" y2=\"" << top + plot_h << "\" stroke=\"#888\"/>";
    s << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\""
      << top + plot_h << "\" stroke=\"#888\"/>";
    s << "<text x=\"" << left - 6 << "\" y=\"" << top + 4 << "\" text-anchor=\"end\">" << max
      << "</text><text x=\"" << left - 6 << "\" y=\"" << top + plot_h
      << "\" text-anchor=\"end\">0</text>";
    std::string pts;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double fx = static_cast<double>(timed ? mins[i] - first : static_cast<long>(i)) /
                          static_cast<double>(span);
        const double x = left + (points.size() == 1 ? 0.5 : fx) * plot_w;
        const double y = top + plot_h -
                         plot_h * static_cast<double>(points[i].second) / static_cast<double>(max);
        pts += fmt(x) + "," + fmt(y) + " ";
        s << "<circle cx=\"" << fmt(x) << "\" cy=\"" << fmt(y) << "\" r=\"2.5\" fill=\""
          << bar_colour << "\"/>";
    }
    s << "<polyline fill=\"none\" stroke=\"" << bar_colour << "\" stroke-width=\"1.5\" points=\""
      << pts << "\"/>";
    s << "<text x=\"" << left << "\" y=\"" << height - 14 << "\">"
      << escape(points.front().first, 24) << "</text>";
    if (points.size() > 1)
        s << "<text x=\"" << left + plot_w << "\" y=\"" << height - 14 << "\" text-anchor=\"end\">"
          << escape(points.back().first, 24) << "</text>";
    s << "</svg>";
    return s.str();
}

const char* const style = R"(
body { font-family: sans-serif; font-size: 13px; color: #222; margin: 24px; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { border: 1px solid #ccc; padding: 3px 6px; text-align: left; vertical-align: top; }
th { background: #eef2f7; }
td.n { text-align: right; }
td.t { word-break: break-all; max-width: 520px; font-family: monospace; }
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

// Where a finding was found and how the scanner decoded what it matched: the request target
// or the body's field, then the decoding steps.
std::string trail_header() {
    return "<th>Found in / decoding</th>";
}
std::string trail_cell(const FindingRow& f) {
    if (f.decoding.empty() && f.part.empty())
        return "<td></td>";
    const std::string where = f.part.empty() ? "target" : f.part;
    return "<td class=\"trail\"><b>" + escape(where, 200) + "</b>" +
           (f.decoding.empty() ? "" : "<br>" + escape(f.decoding, 400)) + "</td>";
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

const std::vector<ChartSpec>& chart_specs() {
    static const std::vector<ChartSpec> specs = {
        {"requests_per_minute", "Requests per minute"},
        {"status_codes", "Status codes"},
        {"top_clients", "Top clients"},
        {"top_locations", "Top locations"},
        {"findings_by_type", "Findings by type"},
        {"findings_by_severity", "Findings by severity"},
    };
    return specs;
}

const Bars& chart_bars(const ChartData& d, const std::string& id) {
    if (id == "requests_per_minute")
        return d.requests_per_minute;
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

std::string chart_svg(const ChartData& data, const std::string& id) {
    std::string title = id;
    for (const auto& spec : chart_specs())
        if (spec.id == id)
            title = spec.title;
    if (id == "requests_per_minute")
        return time_svg(title, data.requests_per_minute);
    return bar_svg(title, chart_bars(data, id));
}

std::string render_html(const UrlTable& table, const std::vector<HttpRecord>* records,
                        const ReportOptions& o) {
    Summary sum = summarise(table, records);
    if (!records && o.record_counts) {
        sum.requests = o.record_counts->requests;
        sum.responses = o.record_counts->responses;
        sum.records = *sum.requests + *sum.responses;
    }
    const ChartData charts = chart_data(table, o.top);
    std::ostringstream h;
    const std::string csp = o.charts == ChartForm::inline_svg
                                ? "default-src 'none'; style-src 'unsafe-inline'"
                                : "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'";
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      << "<meta http-equiv=\"Content-Security-Policy\" content=\"" << csp << "\">\n"
      << "<meta name=\"referrer\" content=\"no-referrer\">\n"
      << "<title>" << escape(o.title, 200) << "</title>\n<style>" << style
      << "</style></head>\n<body>\n<h1>" << escape(o.title, 200) << "</h1>\n<p class=\"meta\">";
    if (!o.source_path.empty())
        h << "Source: " << escape(o.source_kind) << " <code>" << escape(o.source_path, 400)
          << "</code>" << (o.source_detail.empty() ? "" : " (" + escape(o.source_detail) + ")")
          << "<br>";
    h << "Generated: " << escape(o.generated_at.empty() ? clock::now(o.time_zone) : o.generated_at)
      << "</p>\n";

    h << "<h2>Summary</h2>\n<table class=\"summary\">\n";
    const auto row = [&](const char* label, const std::string& value) {
        h << "<tr><th>" << label << "</th><td class=\"n\">" << escape(value) << "</td></tr>\n";
    };
    if (sum.records) {
        row("Records", num(*sum.records));
        row("Requests recorded", num(*sum.requests));
        row("Responses recorded", num(*sum.responses));
    }
    row("Requests", num(sum.totals.request_total));
    row("Dangerous paths", sum.totals.danger_total ? num(*sum.totals.danger_total) : "");
    row("Distinct clients", num(sum.totals.total_unique_ips));
    row("Distinct paths", num(sum.totals.total_unique_uris));
    row("Distinct status codes", num(sum.totals.total_unique_status_code));
    row("Requests with findings", num(sum.requests_with_findings));
    row("Findings", num(sum.findings));
    h << "</table>\n";

    h << "<h2>Charts</h2>\n";
    for (const auto& spec : chart_specs()) {
        if (o.charts == ChartForm::inline_svg) {
            h << "<figure id=\"chart-" << spec.id << "\"><figcaption>" << escape(spec.title)
              << "</figcaption>\n"
              << chart_svg(charts, spec.id) << "</figure>\n";
        } else {
            // Plain blocks: renderers without SVG know no figure element either.
            h << "<p><b>" << escape(spec.title) << "</b></p>\n<p><img src=\"chart-" << spec.id
              << ".png\" width=\"600\" height=\"320\" alt=\"" << escape(spec.title) << "\"></p>\n";
        }
    }

    const auto urls = top_urls(table, o.top_urls, o.clients_per_url);
    h << "<h2>Top URLs</h2>\n";
    if (urls.empty()) {
        h << "<p>No requests.</p>\n";
    } else {
        h << "<table class=\"urls\"><tr><th>#</th><th>URL</th><th>Requests</th><th>Findings</th>"
             "<th>Clients</th><th>Status codes</th></tr>\n";
        for (std::size_t i = 0; i < urls.size(); ++i) {
            const UrlRow& u = urls[i];
            h << "<tr><td class=\"n\">" << i + 1 << "</td>" << cell(u.url) << "<td class=\"n\">"
              << u.count << "</td><td class=\"n\">" << u.findings << "</td><td>";
            for (const auto& [label, n] : u.clients)
                h << escape(label, 80) << " (" << n << ")<br>";
            if (u.client_count > u.clients.size())
                h << "+" << u.client_count - u.clients.size() << " more";
            h << "</td><td>";
            for (const auto& [code, n] : u.status_codes)
                h << escape(code, 20) << ": " << n << "<br>";
            h << "</td></tr>\n";
        }
        h << "</table>\n";
    }

    h << "<h2>Top user agents</h2>\n";
    if (charts.top_user_agents.empty()) {
        h << "<p>No user agents.</p>\n";
    } else {
        h << "<table class=\"agents\"><tr><th>User agent</th><th>Requests</th></tr>\n";
        for (const auto& [agent, n] : charts.top_user_agents)
            h << "<tr>" << cell(agent, "t", 400) << "<td class=\"n\">" << n << "</td></tr>\n";
        h << "</table>\n";
    }

    if (o.panels)
        h << panels_html(*o.panels, o.top);

    const auto findings = finding_rows(table, records);
    h << "<h2>Findings</h2>\n";
    if (findings.empty()) {
        h << "<p>The scanner found nothing.</p>\n";
    } else {
        h << "<table class=\"findings\"><tr><th>Severity</th><th>Type</th><th>Rule</th>"
             "<th>URL</th><th>Client</th><th>Matched</th><th>Position</th><th>Context</th>"
             "<th>Count</th>"
          << trail_header() << "</tr>\n";
        const std::size_t shown = std::min(findings.size(), o.max_findings);
        for (std::size_t i = 0; i < shown; ++i) {
            const FindingRow& f = findings[i];
            h << "<tr><td" << severity_class(f.severity) << ">" << escape(f.severity, 20) << "</td>"
              << cell(f.rule_type, "t", 200) << cell(f.rule_name, "t", 200) << cell(f.url)
              << cell(f.client, "t", 80) << cell(f.matched, "t", 400) << cell(f.position, "n", 20)
              << cell(f.context, "t", 400) << "<td class=\"n\">" << f.count << "</td>"
              << trail_cell(f) << "</tr>\n";
        }
        h << "</table>\n";
        if (shown < findings.size())
            h << "<p>" << findings.size() - shown << " more findings are not shown.</p>\n";
    }
    h << "</body></html>\n";
    return h.str();
}

}  // namespace vorlane::report
