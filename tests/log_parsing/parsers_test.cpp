// SPDX-License-Identifier: Apache-2.0
// The line parsers against the shipped catalogue: fields, counters, findings and failures.

#include <thread>

#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::lumeno {
namespace {

using corvane::Offline_IP_query;

class Parsers : public ::testing::Test {
protected:
    void SetUp() override { vorlane::testing::lumeno_state(); }
    UrlTable table;
};

const SourceEntry& source_of(const UrlTable& t, const OptText& path, const OptText& ip) {
    const UrlEntry* e = t.find(path);
    if (!e)
        throw std::runtime_error("no entry for path " + path.value_or("(absent)"));
    return e->source_ips.at(Offline_IP_query(ip));
}

// What the access pattern reads from the lines that servers really write.
TEST_F(Parsers, AccessLineFields) {
    struct Case {
        const char* line;
        OptText ip, path, method, status, ua;
        std::string time;
    };
    const OptText none;
    const Case cases[] = {
        {R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /a?b=1 HTTP/1.1" 200 5 "-" "ua 1")",
         "192.0.2.1", "/a?b=1", "GET", "200", "ua 1", "2024-05-01 13:45"},
        {R"(192.0.2.1 - bob [01/May/2024:13:45:10 +0800] "POST /login HTTP/1.0" 302 -)",
         "192.0.2.1", "/login", "POST", "302", none, "2024-05-01 13:45"},
        {R"(10.1.1.1 - - [01/May/2024:13:45:10 +0800] "-" 408 - "-" "-")", "10.1.1.1", none, none,
         "408", "-", "2024-05-01 13:45"},
        {R"(10.1.1.1 - - [01/May/2024:13:45:10 +0800] "" 400 0 "-" "-")", "10.1.1.1", none, none,
         "400", "-", "2024-05-01 13:45"},
        {R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /q?s=\"x\" HTTP/1.1" 200 5 "-" "a \"b\"")",
         "192.0.2.1", R"(/q?s=\"x\")", "GET", "200", R"(a \"b\")", "2024-05-01 13:45"},
        {R"(10.0.0.2, 10.0.0.1, 127.0.0.1 - - [07/Dec/2016:11:05:07 +0100] "GET /o HTTP/1.1" 200 571 "-" "M")",
         "10.0.0.2", "/o", "GET", "200", "M", "2016-12-07 11:05"},
        {R"("10.5.102.222, 199.96.1.1" 10.2.1.185 - - [22/Jan/2016:13:18:29 +0000] "GET /x HTTP/1.1" 200 1 "-" "CF")",
         "10.5.102.222", "/x", "GET", "200", "CF", "2016-01-22 13:18"},
        {R"(www.example.com 192.168.0.1 - - [09/Jun/2020:12:10:39 -0700] "GET /v.mp4 HTTP/1.1" 206 7 "-" "V")",
         "192.168.0.1", "/v.mp4", "GET", "206", "V", "2020-06-09 12:10"},
        {R"(2001:db8::1 - - [15/Dec/2024:05:03:10 +0800] "GET / HTTP/2.0" 200 612 "-" "S" "-" 0.01)",
         "2001:db8::1", "/", "GET", "200", "S", "2024-12-15 05:03"},
        // Tomcat: unquoted fields between the size and the referer.
        {R"(81.2.69.144 - admin [02/Mar/2023:18:58:17 +0530] "POST /h HTTP/1.1" 200 20486 81.2.69.145 + 400 "r" "T" X-Forwarded-For="")",
         "81.2.69.144", "/h", "POST", "200", "T", "2023-03-02 18:58"},
        {R"(10.10.10.10 - - [28/May/2024:17:20:05 +0200] "GET / " 200 17)", "10.10.10.10", "/",
         "GET", "200", none, "2024-05-28 17:20"},
        {R"(10.10.0.2 - - [01/May/2024:13:45:00 +0800] "GET /" 200 3574)", "10.10.0.2", "/", "GET",
         "200", none, "2024-05-01 13:45"},
    };
    for (const auto& c : cases) {
        UrlTable t;
        ASSERT_TRUE(parse_access_line(c.line, t, "nginx_access")) << c.line;
        ASSERT_EQ(t.size(), 1u) << c.line;
        const UrlEntry* e = t.find(c.path);
        ASSERT_NE(e, nullptr) << c.line;
        const SourceEntry& s = e->source_ips.at(Offline_IP_query(c.ip));
        EXPECT_EQ(s.count, 1);
        EXPECT_EQ(s.methods.get(c.method), 1) << c.line;
        EXPECT_EQ(s.status_codes.get(c.status), 1) << c.line;
        EXPECT_EQ(s.ua.get(c.ua), 1) << c.line;
        EXPECT_EQ(s.request_time.get(c.time), 1) << c.line;
    }
}

TEST_F(Parsers, AccessLineCountingAndFindings) {
    const std::string a =
        R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /index.html HTTP/1.1" 200 5 "-" "ua")";
    const std::string b =
        R"(192.0.2.1 - - [01/May/2024:13:45:50 +0800] "GET /index.html HTTP/1.1" 304 0 "-" "ua")";
    const std::string c =
        R"(192.0.2.1 - - [01/May/2024:13:46:20 +0800] "GET /index.html HTTP/1.1" 200 5 "-" "ua")";
    const std::string d =
        R"(198.51.100.2 - - [01/May/2024:13:46:20 +0800] "GET /index.html HTTP/1.1" 200 5 "-" "ub")";
    for (const auto& l : {a, b, c, d})
        ASSERT_TRUE(parse_access_line(l, table, "apache_access"));
    const UrlEntry& e = *table.find("/index.html");
    EXPECT_EQ(e.count, 4);
    EXPECT_EQ(e.danger_count, 0);
    EXPECT_TRUE(e.danger.empty());
    const SourceEntry& s = source_of(table, "/index.html", "192.0.2.1");
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.request_time.get("2024-05-01 13:45"), 2);  // same minute
    EXPECT_EQ(s.request_time.get("2024-05-01 13:46"), 1);  // 30 s later, next minute
    EXPECT_EQ(s.status_codes.get("200"), 2);
    EXPECT_TRUE(s.danger.empty());
    EXPECT_EQ(source_of(table, "/index.html", "198.51.100.2").count, 1);

    // An attack: danger_count and the source's finding entries, not the path's counter.
    const std::string path = "/?q=' union select 1--";
    const std::string attack = "203.0.113.5 - - [01/May/2024:13:47:00 +0800] \"GET " + path +
                               " HTTP/1.1\" 200 5 \"-\" \"sqlmap\"";
    ASSERT_TRUE(parse_access_line(attack, table, "apache_access"));
    const UrlEntry& bad = *table.find(path);
    EXPECT_EQ(bad.danger_count, 1);
    EXPECT_TRUE(bad.danger.empty());
    const auto expected = state().scanner.scan_url(path);
    std::vector<Finding> findings;
    for (const auto& [type, matches] : expected)
        for (const auto& m : matches) {
            Finding f{type, m.rule_name, m.matched, m.position, m.context, m.severity};
            f.decoding = m.decoding;
            findings.push_back(std::move(f));
        }
    EXPECT_EQ(source_of(table, path, "203.0.113.5").danger, findings);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.front().rule_type, "sql_injection");
}

TEST_F(Parsers, AccessLineSkipsAndFailures) {
    for (const char* line : {"", "# comment", "garbage line", "x - - [bad"})
        EXPECT_FALSE(parse_access_line(line, table, "apache_access")) << line;
    EXPECT_TRUE(table.empty());
    // A time stamp that cannot be read fails before anything is counted.
    EXPECT_THROW(parse_access_line(R"(192.0.2.1 - - [no time here] "GET / HTTP/1.1" 200 5)", table,
                                   "apache_access"),
                 ParseError);
    EXPECT_TRUE(table.empty());
}

TEST_F(Parsers, AccessLineTypeDoesNotMatter) {
    const std::string line =
        R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /../../etc/passwd HTTP/1.1" 200 5 "-" "ua")";
    UrlTable nginx, f5;
    parse_access_line(line, nginx, "nginx_access");
    parse_access_line(line, f5, "f5_healthcheck");
    EXPECT_EQ(json::dump(json::to_value(nginx)), json::dump(json::to_value(f5)));
}

TEST_F(Parsers, IpCacheLooksEachAddressUpOnce) {
    const OptText ip = "192.0.2.201";
    const std::size_t before = state().ip_cache.size();
    EXPECT_EQ(cached_ip_query(ip), Offline_IP_query(ip));
    EXPECT_EQ(state().ip_cache.size(), before + 1);
    EXPECT_EQ(state().ip_cache.find(ip), OptText(Offline_IP_query(ip)));
    EXPECT_EQ(cached_ip_query(ip), Offline_IP_query(ip));
    EXPECT_EQ(state().ip_cache.size(), before + 1);
    // Keys are used as passed: a leading blank and the absent value are keys of their own.
    cached_ip_query(std::string(" 192.0.2.201"));
    cached_ip_query(std::nullopt);
    EXPECT_TRUE(state().ip_cache.find(std::string(" 192.0.2.201")));
    EXPECT_TRUE(state().ip_cache.find(std::nullopt));
}

TEST_F(Parsers, JsonLines) {
    const std::string clean = sentrel::no_threat_text;
    const char* with_number =
        R"({"url":"/a","client_ip":"192.0.2.1","method":"GET","status_code":200,"user_agent":"ua"})";
    const char* with_text =
        R"({"url":"/a","client_ip":"192.0.2.1","method":"GET","status_code":"200","user_agent":"ua"})";
    const char* without_status =
        R"({"url":"/a","client_ip":"192.0.2.1","method":"GET","user_agent":"ua"})";
    for (const char* l : {with_number, with_text, without_status})
        ASSERT_TRUE(parse_json_web_log(l, table));
    const UrlEntry& e = *table.find("/a");
    EXPECT_EQ(e.count, 3);
    EXPECT_EQ(e.danger.get(clean), 3);
    EXPECT_EQ(e.danger_count, 0);
    const SourceEntry& s = source_of(table, "/a", "192.0.2.1");
    EXPECT_EQ(s.methods.get("GET"), 3);
    EXPECT_EQ(s.ua.get("ua"), 3);
    EXPECT_EQ(s.status_codes.get("200"), 2);
    EXPECT_EQ(s.status_codes.get("None"), 1);
    EXPECT_TRUE(s.request_time.empty());
    EXPECT_TRUE(s.danger.empty());

    // No "url": counted under the absent path, scanned with the absent value.
    ASSERT_TRUE(parse_json_web_log(R"({"client_ip":"192.0.2.1","extra":[1,2]})", table));
    const UrlEntry& absent = *table.find(std::nullopt);
    EXPECT_EQ(absent.count, 1);
    const auto& sc = state().scanner;
    EXPECT_EQ(absent.danger.get(sc.pretty_print_results(sc.scan_url(std::nullopt))), 1);
    EXPECT_EQ(source_of(table, std::nullopt, "192.0.2.1").methods.get(std::nullopt), 1);

    // Findings are counted under the scanner's summary text.
    ASSERT_TRUE(
        parse_json_web_log(R"({"url":"/../../etc/passwd","client_ip":"192.0.2.9"})", table));
    const UrlEntry& bad = *table.find("/../../etc/passwd");
    EXPECT_EQ(bad.danger.size(), 1u);
    EXPECT_FALSE(bad.danger.contains(clean));

    const std::size_t entries = table.size();
    for (const char* l : {"", "-", "[1,2]", "{\"url\":", "\"text\""})
        EXPECT_THROW(parse_json_web_log(l, table), ParseError) << l;
    EXPECT_EQ(table.size(), entries);
}

TEST_F(Parsers, HaproxyLines) {
    const char* line =
        "Feb 25 16:19:49 192.168.4.2 haproxy[7]: 141.35.244.171:53332 [25/Feb/2019:16:19:48.143] "
        "prod_http_in~ bk_admin/nginx_sonst 0/0/7/1457/1487 200 11394 - - ---- 2/1/0/0/0 0/0 "
        "{Mozilla/5.0 (Windows NT 6.1)} {} \"GET /admin?x=1 HTTP/1.1\"";
    ASSERT_TRUE(parse_haproxy_access_web_log(line, table));
    const SourceEntry& s = source_of(table, "/admin?x=1", "141.35.244.171");
    EXPECT_EQ(s.methods.get("GET"), 1);
    EXPECT_EQ(s.status_codes.get("200"), 1);
    EXPECT_EQ(s.sizes.get("11394"), 1);
    EXPECT_EQ(s.frontend.get("prod_http_in~"), 1);
    EXPECT_EQ(s.backend.get("bk_admin"), 1);
    EXPECT_TRUE(s.ua.empty());
    EXPECT_TRUE(s.request_time.empty());
    EXPECT_EQ(table.find("/admin?x=1")->danger.get(sentrel::no_threat_text), 1);
    EXPECT_EQ(table.find("/admin?x=1")->danger_count, 0);

    // Without syslog header, a bad request, and lines that are no HTTP log lines.
    ASSERT_TRUE(parse_haproxy_access_web_log(
        "10.0.1.2:33317 [06/Feb/2009:12:14:14.655] http-in static/srv1 10/0/30/69/109 200 2750 "
        "- - ---- 1/1/1/1/0 0/0 \"GET /index.html HTTP/1.1\"",
        table));
    EXPECT_EQ(table.find("/index.html")->count, 1);
    ASSERT_TRUE(parse_haproxy_access_web_log(
        "198.51.100.7:40100 [01/May/2024:13:46:05.010] web_in static/<NOSRV> -1/-1/-1/-1/0 400 "
        "187 - - CR-- 1/1/0/0/0 0/0 \"<BADREQ>\"",
        table));
    EXPECT_EQ(table.find(std::nullopt)->count, 1);
    const std::size_t entries = table.size();
    for (const char* l : {"", "-", "Feb 25 16:19:38 192.168.4.2 haproxy[1]: Proxy a started.",
                          "Feb 25 16:20:15 h haproxy[7]: 95.216.197.33:56224 "
                          "[25/Feb/2019:16:20:10.111] prod_http_in/sktst2: SSL handshake failure"})
        EXPECT_FALSE(parse_haproxy_access_web_log(l, table)) << l;
    EXPECT_EQ(table.size(), entries);
}

// HAProxy clients on UNIX sockets, captured headers, and fields a custom log-format puts
// before the timers.
TEST_F(Parsers, HaproxyVariants) {
    const std::string header = "May  1 13:45:10 lb1 haproxy[2101]: ";
    const std::string tail = " 0/0/1/12/13 200 5120 - - ---- 3/3/0/0/0 0/0 ";
    struct Case {
        const char* name;
        std::string line;
        OptText path, ip, method, backend;
    };
    const Case cases[] = {
        {"unix socket",
         header + "unix:1 [01/May/2024:13:45:10.123] fe be/s1" + tail + "\"GET /u HTTP/1.1\"", "/u",
         "unix", "GET", "be"},
        {"unix socket without address",
         header + "-:22222 [01/May/2024:13:45:10.123] fe be/s1" + tail + "\"GET /u HTTP/1.1\"",
         "/u", "-", "GET", "be"},
        {"unix socket on standard output",
         "-:22222 [01/May/2024:13:45:10.123] fe be/s1" + tail + "{h|a} {} \"POST /v HTTP/1.1\"",
         "/v", "-", "POST", "be"},
        {"capture before the timers",
         header + "192.0.2.1:5000 [t] fe be/s1 {Mozilla/5.0 (X11; Linux)}" + tail +
             "{h} {} \"GET /c HTTP/1.1\"",
         "/c", "192.0.2.1", "GET", "be"},
        {"empty capture before the timers",
         header + "192.0.2.1:5000 [t] fe be/s1 {}" + tail + "\"GET /e HTTP/1.1\"", "/e",
         "192.0.2.1", "GET", "be"},
        {"quoted field before the timers",
         header + "192.0.2.1:5000 [t] fe be/s1 \"a b\"" + tail + "\"GET /q HTTP/1.1\"", "/q",
         "192.0.2.1", "GET", "be"},
        {"three fields before the timers",
         header + "192.0.2.1:5000 [t] fe be/<NOSRV> TLSv1.3 {x y} \"z\"" + tail + "\"<BADREQ>\"",
         std::nullopt, "192.0.2.1", std::nullopt, "be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UrlTable t;
        ASSERT_TRUE(parse_haproxy_access_web_log(c.line, t)) << c.line;
        const SourceEntry& s = source_of(t, c.path, c.ip);
        EXPECT_EQ(s.methods.get(c.method), 1);
        EXPECT_EQ(s.status_codes.get("200"), 1);
        EXPECT_EQ(s.sizes.get("5120"), 1);
        EXPECT_EQ(s.frontend.get("fe"), 1);
        EXPECT_EQ(s.backend.get(c.backend), 1);
        EXPECT_TRUE(s.ua.empty());
    }
    // Four custom fields are more than the pattern passes over; a field that is no timer
    // shape still fails at the status code.
    for (const std::string& l :
         {header + "192.0.2.1:5000 [t] fe be/s1 a b c d" + tail + "\"GET / HTTP/1.1\"",
          header + "192.0.2.1:5000 [t] fe be/s1 {open" + tail + "\"GET / HTTP/1.1\""}) {
        UrlTable t;
        EXPECT_FALSE(parse_haproxy_access_web_log(l, t)) << l;
    }
}

TEST_F(Parsers, IisLines) {
    struct Case {
        const char* line;
        OptText path, method, status, client, ua;
    };
    const Case cases[] = {
        {"2018-01-01 08:09:10 127.0.0.1 GET / q=100 80 - 81.2.69.143 Mozilla/5.0+(X11) - 200 0 0 "
         "123",
         "/?q=100", "GET", "200", "81.2.69.143", "Mozilla/5.0+(X11)"},
        {"2018-01-01 09:10:11 W3SVC1 GET /a - 80 - 127.0.0.1 UA - - example.com 200 0 0 123 456 "
         "789",
         "/a", "GET", "200", "127.0.0.1", "UA"},
        {"2018-01-01 10:11:12 W3SVC1 M1 127.0.0.1 POST /b - 80 - 81.2.69.143 HTTP/1.1 UA - - "
         "example.com 302 0 0 1 2 3",
         "/b", "POST", "302", "81.2.69.143", "UA"},
        {"2002-05-02 17:42:15 172.22.255.255 - 172.30.255.255 80 GET /images/p.jpg - 200 "
         "Mozilla/4.0+(compatible)",
         "/images/p.jpg", "GET", "200", "172.22.255.255", "Mozilla/4.0+(compatible)"},
    };
    for (const auto& c : cases) {
        UrlTable t;
        ASSERT_TRUE(parse_iis_web_log(c.line, t)) << c.line;
        const SourceEntry& s = source_of(t, c.path, c.client);
        EXPECT_EQ(s.methods.get(c.method), 1) << c.line;
        EXPECT_EQ(s.status_codes.get(c.status), 1) << c.line;
        EXPECT_EQ(s.ua.get(c.ua), 1) << c.line;
        EXPECT_TRUE(s.sizes.empty() && s.frontend.empty() && s.backend.empty());
        EXPECT_TRUE(s.request_time.empty());
        EXPECT_EQ(t.find(c.path)->danger.size(), 1u);
    }
    for (const char* l : {"", "-", "#Fields: date time c-ip", "#Software: IIS"})
        EXPECT_FALSE(parse_iis_web_log(l, table)) << l;
    EXPECT_TRUE(table.empty());
}

// Lines parsed on several threads at once (one table each) give the single-threaded tables:
// the compiled patterns, the scanner and ip_cache are shared safely.
TEST_F(Parsers, ConcurrentParsingMatchesSequentialParsing) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back("192.0.2." + std::to_string(i % 37) + " - - [01/May/2024:13:" +
                        std::to_string(10 + i % 40) + ":00 +0800] \"GET /p" +
                        std::to_string(i % 23) + (i % 7 ? "" : "?q=<script>alert(1)</script>") +
                        " HTTP/1.1\" 200 5 \"-\" \"ua\"");
    UrlTable expected;
    for (const auto& l : lines)
        parse_access_line(l, expected, "nginx_access");
    const std::string want = json::dump(json::to_value(expected));
    std::vector<UrlTable> tables(4);
    std::vector<std::thread> threads;
    for (auto& t : tables)
        threads.emplace_back([&lines, &t] {
            for (const auto& l : lines)
                parse_access_line(l, t, "nginx_access");
        });
    for (auto& th : threads)
        th.join();
    for (const auto& t : tables)
        EXPECT_EQ(json::dump(json::to_value(t)), want);
}

}  // namespace
}  // namespace vorlane::lumeno
