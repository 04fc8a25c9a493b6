// SPDX-License-Identifier: Apache-2.0
#include "reporting/report.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collab/sentrel.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/text.h"
#include "tests/reporting/html_check.h"
#include "tests/support/test_support.h"

namespace vorlane::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

const std::string xss_uri = "/search?q=<script>alert(1)</script>&x=\"><img src=x onerror=alert(2)>";
const std::string xss_host_url =
    "http://evil\"><svg/onload=alert(3)>.example/a'b";  // the Host header leads the capture URL
const std::string xss_agent = "Mozilla/5.0 <iframe src=javascript:alert(4)></iframe>";

// A capture-side table: URL keys are full URIs, with the Host header in front.
UrlTable hostile_table() {
    UrlTable t;
    UrlEntry& e = t[xss_host_url + xss_uri];
    e.count = 2;
    e.danger_count = 1;
    SourceEntry& s = e.source_ips["203.0.113.9 <b onmouseover=alert(5)>"];
    s.count = 2;
    s.methods.add(std::string("GET"));
    s.ua.add(xss_agent, 2);
    s.status_codes.add(std::string("200\"><a href=x>"));
    s.request_time.add(std::string("2024-05-01 13:45"), 2);
    s.danger.push_back({"xss<script>", "rule'\"", "<script>alert(1)</script>", "12",
                        "ctx <style>body{}</style>", "high"});
    t["/bad-utf8-\xC3\x28"].count = 1;
    return t;
}

TEST(Report, NoMarkupFromTheDataSurvives) {
    const UrlTable table = hostile_table();
    ReportOptions options;
    options.title = "t <script>x</script>";
    options.source_kind = "capture";
    options.source_path = "/tmp/\"><script>.pcap";
    options.generated_at = "now";
    for (ChartForm form : {ChartForm::inline_svg, ChartForm::image_reference}) {
        options.charts = form;
        const std::string html = render_html(table, nullptr, options);
        EXPECT_THAT(testing::foreign_markup(html), ::testing::IsEmpty());
        EXPECT_TRUE(text::is_valid_utf8(html));
        EXPECT_THAT(html, HasSubstr("q=&lt;script&gt;alert(1)&lt;/script&gt;"));
        EXPECT_THAT(html, HasSubstr("evil&quot;&gt;&lt;svg/onload=alert(3)&gt;.example/a&#39;b"));
        EXPECT_THAT(html, HasSubstr("&lt;iframe src=javascript:alert(4)&gt;"));
        EXPECT_THAT(html, HasSubstr("203.0.113.9 &lt;b onmouseover=alert(5)&gt;"));
        EXPECT_THAT(html, HasSubstr("/bad-utf8-\xEF\xBF\xBD("));
    }
}

TEST(Report, AccessLogWithPayloadsInPathRefererAndAgent) {
    vorlane::testing::TempDir dir;
    const auto log = dir.path() / "access.log";
    vorlane::testing::write_file(
        log,
        "192.0.2.10 - - [01/May/2024:13:45:10 +0800] \"GET /q=<script>alert(1)</script>"
        " HTTP/1.1\" 200 51 \"http://r/<script>alert(6)</script>\" \"" +
            xss_agent +
            "\"\n"
            "192.0.2.11 - - [01/May/2024:13:47:10 +0800] \"GET /ok HTTP/1.1\" 404 5 \"-\" "
            "\"curl/8\"\n");
    lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    UrlTable table;
    lumeno::process_log_file(log.string(), table, "apache_access");
    ASSERT_TRUE(table.global_stats);
    const std::string html = render_html(table, nullptr, {});
    EXPECT_THAT(testing::foreign_markup(html), ::testing::IsEmpty());
    EXPECT_THAT(html, HasSubstr("&lt;iframe src=javascript:alert(4)&gt;&lt;/iframe&gt;"));
    EXPECT_THAT(html, HasSubstr("/q=&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
    // The log's own totals lead the summary.
    EXPECT_THAT(html, HasSubstr("<tr><th>请求</th><td class=\"n\">2</td>"));
    EXPECT_THAT(html, HasSubstr("<tr><th>不同状态码</th><td class=\"n\">2</td>"));
    // An access log files its findings per request: the path is flagged, the totals'
    // "dangerous paths" stays 0 and says why.
    EXPECT_THAT(html, HasSubstr("<tr><th>含检出的请求</th><td class=\"n\">1</td>"));
    EXPECT_THAT(html, HasSubstr("<tr><th>含检出的路径</th><td class=\"n\">1</td>"));
    EXPECT_THAT(html, HasSubstr("<tr><th>危险路径</th><td class=\"n\">0</td><td "
                                "class=\"note\">总计中的 danger_total"));
}

TEST(Report, PanelsOfALogWithPayloadsInTheirKeys) {
    vorlane::testing::TempDir dir;
    const auto log = dir.path() / "access.log";
    vorlane::testing::write_file(
        log,
        "<b>vhost 192.0.2.10 - - [01/May/2024:13:45:10 +0800] \"GET /<i>a HTTP/1.1\" 404 51 "
        "\"http://<script>x/\" \"" +
            xss_agent +
            "\"\n"
            "ok.test:80 192.0.2.11 - - [01/May/2024:13:47:10 +0800] \"GET /b HTTP/1.1\" 503 5 "
            "\"-\" \"curl/8\"\n");
    lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    UrlTable table;
    Panels panels;
    panels.time_zone = "+0800";
    lumeno::ProcessOptions run;
    run.panels = &panels;
    lumeno::process_log_file(log.string(), table, "nginx_access", nullptr, run);
    ReportOptions options;
    options.panels = &panels;
    const std::string html = render_html(table, nullptr, options);
    EXPECT_THAT(testing::foreign_markup(html), ::testing::IsEmpty());
    for (const char* heading :
         {"<h2>洞察面板</h2>", "<h3>状态类别</h3>", "<h3>未找到 (404)</h3>",
          "<h3>服务器错误 (5xx)</h3>", "<h3>爬虫和工具</h3>", "<h3>每小时请求数</h3>"})
        EXPECT_THAT(html, HasSubstr(heading));
    options.language = Language::en;
    const std::string english = render_html(table, nullptr, options);
    for (const char* heading : {"<h2>Insight panels</h2>", "<h3>Status classes</h3>",
                                "<h3>Not found (404)</h3>", "<h3>Server errors (5xx)</h3>",
                                "<h3>Crawlers and tools</h3>", "<h3>Requests per hour</h3>"})
        EXPECT_THAT(english, HasSubstr(heading));
    EXPECT_THAT(english, HasSubstr("<td class=\"t\">ok.test:80</td>"));
    EXPECT_THAT(html, HasSubstr("http://&lt;script&gt;x/"));
    EXPECT_THAT(html, HasSubstr("<td class=\"t\">ok.test:80</td>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"t\">13:00</td><td class=\"n\">2</td>"));
    // Without panels the page is as before.
    EXPECT_THAT(render_html(table, nullptr, {}), Not(HasSubstr("洞察面板")));
}

// The structural check reads the whole page, past the style sheet too.
TEST(Report, TheMarkupCheckReadsThePageToItsEnd) {
    const std::string head = "<html><head><style>p{}</style></head><body>";
    EXPECT_THAT(testing::foreign_markup(head + "<h3>a</h3><p class=\"n\">b</p></body></html>"),
                ::testing::IsEmpty());
    for (const char* bad : {"<script>x</script>", "<img src=\"x\" onerror=\"y\">",
                            "<a href=\"javascript:x\">", "<img src=\"http://x/\">"})
        EXPECT_THAT(testing::foreign_markup(head + bad + "</body></html>"),
                    Not(::testing::IsEmpty()))
            << bad;
}

TEST(Escape, Cases) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"<a href='x'>&amp;\"</a>", 0, "&lt;a href=&#39;x&#39;&gt;&amp;amp;&quot;&lt;/a&gt;"},
        {"tab\tnl\nnul\x01\x7f", 0, "tab\tnl\nnul"},
        {"\xFF<", 0, "\xEF\xBF\xBD&lt;"},
        {"中国广东深圳", 2, "中国\u2026"},
        {"abc", 3, "abc"},
        {"<<<<", 2, "&lt;&lt;\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape(c.in, c.max), c.out) << c.in;
}

TEST(Figures, ChartsSummaryAndTopUrls) {
    UrlTable t;
    auto add = [&](const std::string& url, const std::string& client, int n,
                   const std::string& code, const std::string& minute) {
        UrlEntry& e = t[url];
        e.count += n;
        SourceEntry& s = e.source_ips[client];
        s.count += n;
        s.status_codes.add(code, n);
        s.request_time.add(minute, n);
    };
    add("/a", "1.1.1.1 中国 广东", 5, "200", "2024-05-01 13:47");
    add("/a", "2.2.2.2 中国 广东", 1, "404", "2024-05-01 13:45");
    add("/b", "3.3.3.3 美国", 3, "200", "2024-05-01 13:45");
    add("/c", "Unknown", 7, "500", "2024-05-01 14:02");
    t["/a"].source_ips["1.1.1.1 中国 广东"].danger.push_back(
        {"sql_injection", "r1", "m", "0", "c", "high"});
    t["/a"].source_ips["2.2.2.2 中国 广东"].danger.push_back(
        {"xss", "r2", "m", "0", "c", "critical"});
    t["/a"].danger_count = 2;
    t["/b"].danger.add(sentrel::no_threat_text, 3);
    t["/b"].danger.add("命令注入 (1)", 1);

    const ChartData d = chart_data(t, 2);
    // Seventeen minutes apart: by the minute, the empty minutes between counted 0.
    EXPECT_EQ(d.time_bucket, TimeBucket::minute);
    ASSERT_EQ(d.requests_over_time.size(), 18u);
    EXPECT_EQ(d.requests_over_time[0], Bars::value_type("2024-05-01 13:45", 4));
    EXPECT_EQ(d.requests_over_time[1], Bars::value_type("2024-05-01 13:46", 0));
    EXPECT_EQ(d.requests_over_time[2], Bars::value_type("2024-05-01 13:47", 5));
    EXPECT_EQ(d.requests_over_time[17], Bars::value_type("2024-05-01 14:02", 7));
    EXPECT_THAT(d.status_codes, ElementsAre(Pair("200", 8), Pair("500", 7), Pair("404", 1)));
    EXPECT_THAT(d.top_clients,
                ElementsAre(Pair("Unknown", 7), Pair("1.1.1.1 中国 广东", 5), Pair("(其他)", 4)));
    EXPECT_THAT(d.top_locations,
                ElementsAre(Pair("Unknown", 7), Pair("中国 广东", 6), Pair("(其他)", 3)));
    EXPECT_THAT(d.findings_by_type,
                ElementsAre(Pair("sql_injection", 1), Pair("xss", 1), Pair("(其他)", 1)));
    EXPECT_THAT(chart_data(t, 2, Language::en).top_clients,
                ElementsAre(Pair("Unknown", 7), Pair("1.1.1.1 中国 广东", 5), Pair("(other)", 4)));
    EXPECT_THAT(d.findings_by_severity, ElementsAre(Pair("critical", 1), Pair("high", 1),
                                                    Pair("medium", 0), Pair("low", 0)));

    const Summary s = summarise(t, nullptr);
    EXPECT_EQ(s.totals.request_total, 16);
    EXPECT_EQ(s.totals.total_unique_ips, 4);
    EXPECT_EQ(s.totals.total_unique_status_code, 3);
    EXPECT_EQ(s.requests_with_findings, 3);  // two by count on /a, one by summary on /b
    EXPECT_EQ(s.findings, 3);
    EXPECT_EQ(s.paths_with_findings, 2);
    EXPECT_FALSE(s.records);

    const auto urls = top_urls(t, 2, 1);
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0].url, "/c");
    EXPECT_EQ(urls[1].url, "/a");
    EXPECT_EQ(urls[1].findings, 2);
    EXPECT_EQ(urls[1].client_count, 2u);
    EXPECT_THAT(urls[1].clients, ElementsAre(Pair("1.1.1.1 中国 广东", 5)));

    const auto rows = finding_rows(t);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].severity, "critical");
    EXPECT_EQ(rows[2].rule_type, "命令注入 (1)");

    // Every chart draws, the empty ones included.
    for (const auto& spec : chart_specs()) {
        EXPECT_THAT(chart_svg(d, spec.id), HasSubstr("<svg")) << spec.id;
        EXPECT_THAT(chart_svg(ChartData{}, spec.id), HasSubstr("无数据")) << spec.id;
        EXPECT_THAT(chart_svg(ChartData{}, spec.id, Language::en), HasSubstr("No data")) << spec.id;
    }
}

TEST(Figures, RecordCountsOfACapture) {
    std::vector<HttpRecord> records(3);
    records[0].http_type = "Request";
    records[1].http_type = "Response";
    records[2].http_type = "Request";
    const Summary s = summarise(UrlTable{}, &records);
    EXPECT_EQ(*s.records, 3);
    EXPECT_EQ(*s.requests, 2);
    EXPECT_EQ(*s.responses, 1);
    EXPECT_THAT(render_html(UrlTable{}, &records, {}),
                HasSubstr("<tr><th>记录的请求</th><td class=\"n\">2</td>"));
}

// Each finding says where it was found and how the scanner decoded it; a record's body
// findings are listed beside the table's.
TEST(Figures, FindingsShowTheirPartAndDecoding) {
    UrlTable t;
    Finding target{"xss", "xss_script_tag", "%253Cscript", "5", "/p?q=%253Cscript", "high"};
    target.decoding = "percent-decoded x2";
    t["http://h/p"].source_ips["c1"].danger.push_back(target);
    std::vector<HttpRecord> records(1);
    records[0].http_type = "Request";
    records[0].url = "http://h/form";
    records[0].ip = "10.0.0.9";
    Finding body{"xss", "xss_script_tag", "<script", "0", "<script>alert(1)", "high"};
    body.decoding = "as received";
    body.part = "body: comment";
    records[0].body_findings.push_back(body);

    const auto rows = finding_rows(t, &records);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].part, "body: comment");
    EXPECT_EQ(rows[1].url, "http://h/form");
    EXPECT_EQ(finding_rows(t).size(), 1u);

    const std::string html = render_html(t, &records, {});
    EXPECT_THAT(html, HasSubstr("<th>发现位置 / 解码过程</th>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"trail\"><b>请求目标</b><br>percent-decoded x2</td>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"trail\"><b>body: comment</b><br>as received</td>"));
    ReportOptions english;
    english.language = Language::en;
    const std::string en = render_html(t, &records, english);
    EXPECT_THAT(en, HasSubstr("<th>Found in / decoding</th>"));
    EXPECT_THAT(en, HasSubstr("<td class=\"trail\"><b>target</b><br>percent-decoded x2</td>"));
}

// A JSON log line without "url" or "status_code" files under the absent path and the status
// "None"; the page reads both as "(无)", never as a control character or "None".
TEST(Figures, AbsentKeysReadAsNone) {
    UrlTable t;
    UrlEntry& e = t[std::nullopt];
    e.count = 3;
    SourceEntry& s = e.source_ips["Unknown"];
    s.count = 3;
    s.status_codes.add(std::string("None"), 2);
    s.status_codes.add(std::nullopt);
    s.ua.add(std::nullopt, 3);
    s.request_time.add(std::nullopt, 3);
    s.danger.push_back({"xss", "r", "m", "0", "c", "high"});

    const ChartData d = chart_data(t);
    EXPECT_THAT(d.status_codes, ElementsAre(Pair("(无)", 3)));
    EXPECT_THAT(d.top_user_agents, ElementsAre(Pair("(无)", 3)));
    EXPECT_THAT(d.requests_over_time, ElementsAre(Pair("(无)", 3)));
    const auto urls = top_urls(t);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].url, "(无)");
    EXPECT_THAT(urls[0].status_codes, ElementsAre(Pair("(无)", 3)));
    EXPECT_EQ(finding_rows(t).at(0).url, "(无)");

    ReportOptions options;
    options.generated_at = "now";
    const std::string html = render_html(t, nullptr, options);
    EXPECT_THAT(html, HasSubstr("<td class=\"t\">(无)</td>"));
    EXPECT_THAT(html, HasSubstr("(无): 3<br>"));
    EXPECT_THAT(html, Not(HasSubstr("None")));
    EXPECT_THAT(html, Not(HasSubstr("absent")));
    EXPECT_EQ(html.find('\0'), std::string::npos);
}

TEST(Report, GeneratedInTheChosenZoneWithItsOffset) {
    struct Case {
        const char* zone;
        const char* offset;
    };
    // The tests run with TZ=UTC, which "local" follows.
    for (const Case& c :
         {Case{"local", "+0000"}, Case{"UTC", "+0000"}, Case{"Asia/Shanghai", "+0800"},
          Case{"Asia/Kolkata", "+0530"}, Case{"America/St_Johns", "-0"}}) {
        ReportOptions options;
        options.time_zone = c.zone;
        const std::string html = render_html(UrlTable{}, nullptr, options);
        const std::regex generated(
            "生成时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([+-][0-9]{4})</p>");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(html, m, generated)) << c.zone;
        EXPECT_EQ(m[1].str().rfind(c.offset, 0), 0u) << c.zone << ": " << m[1];
        EXPECT_THAT(html, Not(HasSubstr("UTC</p>"))) << c.zone;
    }
    ReportOptions fixed;
    fixed.generated_at = "2026-12-25 14:03:07 +0800";
    fixed.time_zone = "Asia/Kolkata";  // a given time is written as it is
    EXPECT_THAT(render_html(UrlTable{}, nullptr, fixed),
                HasSubstr("生成时间：2026-12-25 14:03:07 +0800</p>"));
    ReportOptions unknown;
    unknown.time_zone = "Mars/Olympus_Mons";
    EXPECT_THROW(render_html(UrlTable{}, nullptr, unknown), Error);
}

// A table whose requests are spread evenly, one per `step` minutes from 2024-05-01 00:00.
UrlTable spread(long span_minutes, long step) {
    UrlTable t;
    SourceEntry& s = t["/a"].source_ips["192.0.2.1"];
    for (long m = 0; m <= span_minutes; m += step) {
        char key[64];
        std::snprintf(key, sizeof key, "2024-05-%02d %02d:%02d", static_cast<int>(1 + m / 1440),
                      static_cast<int>(m / 60 % 24), static_cast<int>(m % 60));
        s.request_time.add(std::string(key));
        ++s.count;
        ++t["/a"].count;
    }
    return t;
}

// The time chart's bucket follows the span, so that no chart has more than about 360 points.
TEST(Figures, TimeBucketsFollowTheSpan) {
    struct Case {
        long span, step;
        TimeBucket bucket;
        std::size_t points;
        const char* first;
        const char* last;
        const char* zh;
        const char* en;
    } cases[] = {
        {0, 1, TimeBucket::minute, 1, "2024-05-01 00:00", "2024-05-01 00:00", "每分钟请求数",
         "Requests per minute"},
        {360, 1, TimeBucket::minute, 361, "2024-05-01 00:00", "2024-05-01 06:00", "每分钟请求数",
         "Requests per minute"},
        {361, 1, TimeBucket::hour, 7, "2024-05-01 00:00", "2024-05-01 06:00", "每小时请求数",
         "Requests per hour"},
        // Five days: 120 hours and the hour of the last request.
        {5 * 1440, 5, TimeBucket::hour, 121, "2024-05-01 00:00", "2024-05-06 00:00", "每小时请求数",
         "Requests per hour"},
        {15 * 1440, 30, TimeBucket::hour, 361, "2024-05-01 00:00", "2024-05-16 00:00",
         "每小时请求数", "Requests per hour"},
        {15 * 1440 + 30, 30, TimeBucket::day, 16, "2024-05-01", "2024-05-16", "每天请求数",
         "Requests per day"},
        {29 * 1440, 45, TimeBucket::day, 30, "2024-05-01", "2024-05-30", "每天请求数",
         "Requests per day"},
    };
    for (const Case& c : cases) {
        const UrlTable t = spread(c.span, c.step);
        const ChartData d = chart_data(t);
        EXPECT_EQ(d.time_bucket, c.bucket) << c.span;
        EXPECT_EQ(bucket_for_span(c.span), c.bucket) << c.span;
        ASSERT_EQ(d.requests_over_time.size(), c.points) << c.span;
        EXPECT_EQ(d.requests_over_time.front().first, c.first) << c.span;
        EXPECT_EQ(d.requests_over_time.back().first, c.last) << c.span;
        std::int64_t sum = 0;
        for (const auto& [key, n] : d.requests_over_time)
            sum += n;
        EXPECT_EQ(sum, t.urls.begin()->second.count) << c.span;
        EXPECT_EQ(chart_title(d, time_chart_id), c.zh);
        EXPECT_EQ(chart_title(d, time_chart_id, Language::en), c.en);
        const std::string svg = chart_svg(d, time_chart_id);
        EXPECT_THAT(svg, HasSubstr(std::string(">") + c.zh + "</text>")) << c.span;
        std::size_t circles = 0;
        for (std::size_t at = 0; (at = svg.find("<circle", at)) != std::string::npos; ++at)
            ++circles;
        EXPECT_EQ(circles, c.points) << c.span;
    }
    // The time axis always has its zero line, even when no bucket holds more than one request.
    EXPECT_THAT(chart_svg(chart_data(spread(3, 1)), time_chart_id),
                HasSubstr("<text x=\"54\" y=\"224.0\" text-anchor=\"end\">0</text>"));
    // The figure says its span and the rule in the page's language.
    ReportOptions options;
    options.generated_at = "now";
    const UrlTable five_days = spread(5 * 1440, 5);
    EXPECT_THAT(render_html(five_days, nullptr, options),
                HasSubstr("<figcaption>每小时请求数</figcaption>"));
    EXPECT_THAT(render_html(five_days, nullptr, options),
                HasSubstr("2024-05-01 00:00 至 2024-05-06 00:00，共 121 个时间段。"));
    options.language = Language::en;
    EXPECT_THAT(render_html(five_days, nullptr, options),
                HasSubstr("<figcaption>Requests per hour</figcaption>"));
}

TEST(Figures, TimeKeys) {
    struct Case {
        const char* key;
        std::optional<long> minutes;
    } cases[] = {
        {"1970-01-01 00:00", 0},
        {"1970-01-02", 1440},
        {"2024-05-01 13:45", 28576185},
        {"2024-05-01 13:00", 28576140},
        {"2024-05-01", 28575360},
        {"(无)", std::nullopt},
        {"2024-13-01 00:00", std::nullopt},
        {"2024-05-01 24:00", std::nullopt},
        {"2024-05-01 1:00", std::nullopt},
        {"2024-05-01x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(time_key_minutes(c.key), c.minutes) << c.key;
}

// Chinese by default, English on request; values from the data stay as they are either way.
TEST(Report, LanguageOfThePage) {
    const UrlTable table = hostile_table();
    ReportOptions options;
    options.generated_at = "now";
    options.source_kind = "log";
    options.source_path = "access.log";
    options.source_detail = "nginx_access";
    const std::string zh = render_html(table, nullptr, options);
    options.language = Language::en;
    const std::string en = render_html(table, nullptr, options);
    EXPECT_THAT(zh, HasSubstr("<html lang=\"zh-CN\">"));
    EXPECT_THAT(en, HasSubstr("<html lang=\"en\">"));
    for (const char* part :
         {"<title>Vorlane 分析报告</title>", "<h2>概要</h2>", "<h2>图表</h2>",
          "<h2>请求最多的 URL</h2>", "<h2>请求最多的 User-Agent</h2>", "<h2>检出明细</h2>",
          "来源：日志 <code>access.log</code>（nginx_access）", "生成时间：now",
          "<th>严重程度</th>", "<figcaption>各状态码的响应数</figcaption>"})
        EXPECT_THAT(zh, HasSubstr(part));
    for (const char* part :
         {"<title>Vorlane analysis report</title>", "<h2>Summary</h2>", "<h2>Charts</h2>",
          "<h2>Top URLs</h2>", "<h2>Top user agents</h2>", "<h2>Findings</h2>",
          "Source: log <code>access.log</code> (nginx_access)", "Generated: now",
          "<th>Severity</th>", "<figcaption>Responses per status code</figcaption>"})
        EXPECT_THAT(en, HasSubstr(part));
    for (const std::string* page : {&zh, &en}) {
        EXPECT_THAT(*page, HasSubstr("rule&#39;&quot;"));  // the rule name, untranslated
        EXPECT_THAT(*page, HasSubstr(">high</td>"));
        EXPECT_THAT(*page, HasSubstr("200&quot;&gt;&lt;a href=x&gt;: 1<br>"));
        EXPECT_THAT(testing::foreign_markup(*page), ::testing::IsEmpty());
    }
    // No English heading is left in the Chinese page, nor a Chinese one in the English page.
    for (const char* english : {"Summary", "Requests", "Findings", "Charts", "No data", "Source"})
        EXPECT_THAT(zh, Not(HasSubstr(english)));
    for (const char* chinese : {"概要", "请求", "检出", "图表", "来源"})
        EXPECT_THAT(en, Not(HasSubstr(chinese)));
    EXPECT_EQ(page_title(options), "Vorlane analysis report");
    options.title = "Mine";
    EXPECT_THAT(render_html(table, nullptr, options), HasSubstr("<h1>Mine</h1>"));
    EXPECT_EQ(page_title(options), "Mine");
    EXPECT_EQ(page_title(ReportOptions{}), "Vorlane 分析报告");
    EXPECT_EQ(language_named("zh"), Language::zh);
    EXPECT_EQ(language_named("en"), Language::en);
    EXPECT_THROW(language_named("fr"), std::invalid_argument);
}

// Every text of the page's own has both languages, and they differ where a word is translated.
TEST(Report, EveryTextInBothLanguages) {
    for (int i = 0; i < static_cast<int>(Text::count_); ++i) {
        const auto key = static_cast<Text>(i);
        EXPECT_FALSE(text(key, Language::zh).empty()) << i;
        EXPECT_FALSE(text(key, Language::en).empty()) << i;
        const std::string_view zh = text(key, Language::zh);
        // Chinese unless it is a symbol or a protocol name kept as it is.
        const bool kept = zh == "#" || zh == "URL" || zh == "User-Agent";
        EXPECT_TRUE(kept || zh != text(key, Language::en)) << zh;
    }
    EXPECT_EQ(text(Text::more_items, Language::en, {"3"}), "+3 more");
    EXPECT_EQ(text(Text::time_note, Language::zh, {"a", "b", "2"}).rfind("a 至 b，共 2 个", 0), 0u);
}

}  // namespace
}  // namespace vorlane::report
