// SPDX-License-Identifier: Apache-2.0
// The insight panels of a log run: known counts of a small log, offsets applied, several
// workers against one pass, virtual hosts of Apache's vhost_combined and nginx's $host.

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_parsing/panel_feed.h"
#include "lumeno_test_support.h"

namespace vorlane::lumeno {
namespace {

using testing::log_fixture;
using Rows = std::vector<std::pair<std::string, std::int64_t>>;  // key, requests, ranked

Rows requests_of(const PanelRows& rows) {
    Rows out;
    for (const auto& [key, c] : ranked(rows, 0))
        out.emplace_back(key, c.requests);
    return out;
}

std::map<std::string, std::int64_t> bytes_of(const PanelRows& rows) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [key, c] : rows)
        out[key] = c.bytes;
    return out;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class PanelRun : public testing::LogFileTest {
protected:
    Panels run(const std::string& file, const std::string& zone = "UTC", unsigned jobs = 1,
               std::size_t chunk = 0, const std::string& type = "nginx_access") {
        Panels panels;
        panels.time_zone = zone;
        ProcessOptions options;
        options.jobs = jobs;
        options.chunk_bytes = chunk;
        options.panels = &panels;
        UrlTable table;
        process_log_file(file, table, type, nullptr, options);
        EXPECT_EQ(detail::panel_sink(), nullptr);  // the run's sink ends with it
        return panels;
    }
};

TEST_F(PanelRun, KnownCountsOfTheFixtureLog) {
    const Panels p = run(log_fixture("panels_combined.log"));
    EXPECT_EQ(p.requests, 9);
    EXPECT_EQ(p.bytes, 400);
    EXPECT_EQ(p.undated, 0);
    EXPECT_EQ(p.unique_visitors(), 6);  // the 404s of 192.0.2.2 make none

    struct Case {
        const char* panel;
        const PanelRows& rows;
        Rows expected;
    };
    const Case cases[] = {
        {"urls", p.urls, {{"/a", 3}, {"/missing", 2}, {"/api", 2}, {"/b", 1}, {"/ws", 1}}},
        {"clients",
         p.clients,
         {{"192.0.2.1", 3}, {"192.0.2.2", 2}, {"198.51.100.9", 2}, {"203.0.113.5", 2}}},
        {"virtual_hosts", p.virtual_hosts, {}},
        {"status_codes",
         p.status_codes,
         {{"200", 2}, {"404", 2}, {"500", 1}, {"503", 1}, {"301", 1}, {"204", 1}, {"101", 1}}},
        {"not_found", p.not_found, {{"/missing", 2}}},
        {"server_errors", p.server_errors, {{"/api", 2}}},
        {"referring_sites", p.referring_sites, {{"www.example.com", 2}, {"other.test", 1}}},
        {"referring_urls",
         p.referring_urls,
         {{"https://www.Example.com:8443/x?q=1", 1},
          {"https://www.example.com/y", 1},
          {"http://other.test/page", 1}}},
        {"browsers",
         p.browsers,
         {{"Chrome", 2},
          {"Safari", 2},
          {"Crawlers", 2},
          {"Firefox", 1},
          {"Edge", 1},
          {"Others", 1}}},
        {"operating_systems",
         p.operating_systems,
         {{"Unknown", 3}, {"Windows", 2}, {"macOS", 1}, {"Linux", 1}, {"iOS", 1}, {"Android", 1}}},
        {"crawlers", p.crawlers, {{"Googlebot", 1}, {"curl", 1}}},
        // -0500 and +0200 stamps land on the UTC day they fall on.
        {"days", p.days, {{"2024-01-01", 5}, {"2023-12-31", 2}, {"2024-01-02", 2}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requests_of(c.rows), c.expected) << c.panel;

    EXPECT_EQ(bytes_of(p.urls),
              (std::map<std::string, std::int64_t>{
                  {"/a", 300}, {"/missing", 100}, {"/api", 0}, {"/b", 0}, {"/ws", 0}}));
    EXPECT_EQ(bytes_of(p.referring_sites)["www.example.com"], 300);

    std::map<std::size_t, std::int64_t> hours;
    for (std::size_t h = 0; h < p.hours.size(); ++h)
        if (p.hours[h].requests)
            hours[h] = p.hours[h].requests;
    EXPECT_EQ(hours, (std::map<std::size_t, std::int64_t>{{4, 2}, {9, 2}, {12, 2}, {23, 3}}));
    EXPECT_EQ(p.hours[4].bytes, 300);

    std::map<std::string, std::size_t> visitors;
    for (const auto& [day, set] : p.visitors)
        visitors[day] = set.size();
    EXPECT_EQ(visitors, (std::map<std::string, std::size_t>{{"2024-01-01", 4}, {"2024-01-02", 2}}));
}

TEST_F(PanelRun, HoursAndDaysFollowTheStatedZone) {
    const Panels p = run(log_fixture("panels_combined.log"), "+0200");
    EXPECT_EQ(requests_of(p.days), (Rows{{"2024-01-01", 6}, {"2024-01-02", 3}}));
    std::map<std::size_t, std::int64_t> hours;
    for (std::size_t h = 0; h < p.hours.size(); ++h)
        if (p.hours[h].requests)
            hours[h] = p.hours[h].requests;
    EXPECT_EQ(hours, (std::map<std::size_t, std::int64_t>{{1, 3}, {6, 2}, {11, 2}, {14, 2}}));
    EXPECT_EQ(p.time_zone, "+0200");
}

TEST_F(PanelRun, AZoneItCannotUseFailsBeforeTheFirstLine) {
    Panels panels;
    panels.time_zone = "Mars/Olympus";
    ProcessOptions options;
    options.panels = &panels;
    UrlTable table;
    EXPECT_THROW(process_log_file(log_fixture("panels_combined.log"), table, "nginx_access",
                                  nullptr, options),
                 Error);
    EXPECT_EQ(panels.requests, 0);
    EXPECT_TRUE(table.urls.empty());
}

TEST_F(PanelRun, SeveralWorkersGiveThePanelsOfOnePass) {
    // Many small ranges over lines whose keys first appear in different ranges.
    std::string text;
    const std::string lines = testing::read_file(log_fixture("panels_combined.log"));
    for (int i = 0; i < 40; ++i) {
        text += lines;
        text += "10.0.0." + std::to_string(i) + " - - [0" + std::to_string(1 + i % 9) +
                "/Feb/2024:1" + std::to_string(i % 10) + ":00:00 +0530] \"GET /p" +
                std::to_string(i % 7) + " HTTP/1.1\" " + (i % 3 ? "200" : "404") + " " +
                std::to_string(i) + " \"https://r" + std::to_string(i % 5) + ".test/\" \"agent " +
                std::to_string(i % 4) + "\"\n";
    }
    const std::string path = log(text);
    const Panels one = run(path, "+0100", 1);
    for (unsigned jobs : {2u, 4u, 7u}) {
        SCOPED_TRACE(jobs);
        const Panels many = run(path, "+0100", jobs, 512);
        EXPECT_TRUE(many == one);
        EXPECT_EQ(panels_json(many, 0), panels_json(one, 0));
    }
    EXPECT_EQ(one.requests, 40 * 10);
}

TEST_F(PanelRun, RunsWithoutPanelsFeedNothing) {
    ProcessOptions options;
    options.jobs = 1;
    UrlTable table;
    process_log_file(log_fixture("panels_combined.log"), table, "nginx_access", nullptr, options);
    EXPECT_EQ(detail::panel_sink(), nullptr);
    EXPECT_EQ(table.global_stats->request_total, 9);
}

// Apache's vhost_combined ("%v:%p %h ...") and nginx with a leading $host or $host:$port: the
// host is kept apart from the client, and the rest of the line parses as without it.
TEST_F(PanelRun, VirtualHostsOfApacheAndNginx) {
    struct Case {
        const char* file;
        Rows hosts;
        Rows clients;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {"apache_vhost_combined.log",
         {{"www.example.com:443", 2}, {"api.example.com:80", 1}},
         {{"192.0.2.10", 1}, {"192.0.2.11", 1}, {"192.0.2.12", 1}},
         524},
        {"nginx_host.log",
         {{"shop.example.org", 1}, {"shop.example.org:8080", 1}, {"static.example.org", 1}},
         {{"198.51.100.20", 2}, {"198.51.100.21", 1}},
         2050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Panels p = run(log_fixture(c.file));
        EXPECT_EQ(requests_of(p.virtual_hosts), c.hosts);
        EXPECT_EQ(requests_of(p.clients), c.clients);
        EXPECT_EQ(p.bytes, c.bytes);
        for (const std::string& line : lines_of(log_fixture(c.file))) {
            detail::AccessFields fast, slow;
            ASSERT_TRUE(detail::access_fields_fast(line, fast)) << line;
            ASSERT_TRUE(detail::access_fields_by_pattern(line, slow)) << line;
            EXPECT_TRUE(fast == slow) << line;
            EXPECT_TRUE(fast.vhost.present && fast.size.present && fast.referrer.present &&
                        fast.user_agent.present && fast.path.present)
                << line;
        }
    }
}

// Time taken, HTTP and TLS versions of the logs that write them: W3C time-taken, cs-version
// and crypt-protocol; HAProxy's total time; the version of an access line's request.
TEST_F(PanelRun, TimeTakenAndVersionsWhereLogged) {
    using Slow = std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>>;
    struct Case {
        const char* file;
        const char* type;
        TimeTaken timed;  // requests, total, max
        std::array<std::int64_t, 4> buckets;
        Slow slowest;  // URL, requests with a time, total, max
        Rows protocols, tls;
    };
    const Case cases[] = {
        {"panels_w3c_timing.log",
         "iis_log",
         {5, 14714, 12000},
         {2, 1, 1, 1},
         {{"/export", 1, 12000, 12000}, {"/report", 2, 2600, 2500}, {"/fast", 2, 114, 99}},
         {{"HTTP/1.1", 3}, {"HTTP/2.0", 2}, {"HTTP/1.0", 1}},
         {{"TLS 1.2", 2}, {"TLS 1.3", 2}, {"TLS 1.0", 1}}},
        {"panels_haproxy_timing.log",
         "haproxy_access",
         {4, 13774, 12000},
         {1, 1, 1, 1},
         {{"/big", 1, 12000, 12000},
          {"/slow", 1, 1511, 1511},
          {"/mid", 1, 250, 250},
          {"/", 1, 13, 13}},
         {},
         {}},
        {"panels_protocols.log",
         "nginx_access",
         {0, 0, 0},
         {0, 0, 0, 0},
         {},
         {{"HTTP/2.0", 2}, {"HTTP/1.1", 2}, {"HTTP/1.0", 1}, {"HTTP/2", 1}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Panels p = run(log_fixture(c.file), "UTC", 1, 0, c.type);
        EXPECT_EQ(p.timed, c.timed);
        EXPECT_EQ(p.time_buckets, c.buckets);
        Slow slow;
        for (const auto& [url, t] : slowest(p.url_times, 0))
            slow.emplace_back(url, t.requests, t.total_ms, t.max_ms);
        EXPECT_EQ(slow, c.slowest);
        EXPECT_EQ(requests_of(p.protocols), c.protocols);
        EXPECT_EQ(requests_of(p.tls_versions), c.tls);

        // Several workers over many copies give the panels of one pass.
        std::string text;
        const std::string lines = testing::read_file(log_fixture(c.file));
        for (int i = 0; i < 30; ++i)
            text += lines;
        const std::string path = log(text);
        const Panels one = run(path, "UTC", 1, 0, c.type);
        EXPECT_EQ(one.timed.requests, 30 * c.timed.requests);
        EXPECT_EQ(one.timed.max_ms, c.timed.max_ms);
        for (unsigned jobs : {2u, 4u, 7u}) {
            SCOPED_TRACE(jobs);
            const Panels many = run(path, "UTC", jobs, 512, c.type);
            EXPECT_TRUE(many == one);
            EXPECT_EQ(panels_json(many, 2), panels_json(one, 2));
        }
    }
}

// The JSON of the time panel: mean, buckets by name, the slowest URLs within max_items.
TEST_F(PanelRun, TimeTakenJson) {
    const Panels p = run(log_fixture("panels_w3c_timing.log"), "UTC", 1, 0, "iis_log");
    const auto v = panels_json(p, 2);
    const auto& t = v["time_taken"];
    EXPECT_EQ(t["requests"], 5);
    EXPECT_EQ(t["total_ms"], 14714);
    EXPECT_DOUBLE_EQ(t["mean_ms"].get<double>(), 2942.8);
    EXPECT_EQ(t["max_ms"], 12000);
    EXPECT_EQ(t["buckets"].dump(),
              R"([{"range":"<100 ms","requests":2},{"range":"100 ms-1 s","requests":1},)"
              R"({"range":"1-10 s","requests":1},{"range":">=10 s","requests":1}])");
    EXPECT_EQ(t["slowest_urls"].dump(),
              R"({"distinct":3,"items":[{"key":"/export","requests":1,"mean_ms":12000.0,)"
              R"("max_ms":12000},{"key":"/report","requests":2,"mean_ms":1300.0,"max_ms":2500}]})");
    EXPECT_EQ(v["protocols"]["distinct"], 3);
    EXPECT_EQ(v["tls_versions"]["items"][0]["key"], "TLS 1.2");
}

// The access splitter reads the request's version as the shipped pattern does.
TEST(PanelProtocols, SplitterAndPatternAgreeOnTheVersion) {
    struct Case {
        const char* line;
        const char* protocol;  // nullptr: absent
    };
    const Case cases[] = {
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "GET /a HTTP/1.0" 200 10)", "HTTP/1.0"},
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "GET /a HTTP/2" 200 10)", "HTTP/2"},
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "GET /a   HTTP/1.1  " 200 10)", "HTTP/1.1"},
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "GET /a HTTP/1.x" 200 10)", nullptr},
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "GET /a" 200 10)", nullptr},
        {R"(192.0.2.1 - - [01/Jan/2024:10:00:00 +0000] "-" 400 0)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        detail::AccessFields fast, slow;
        ASSERT_TRUE(detail::access_fields_by_pattern(c.line, slow));
        if (detail::access_fields_fast(c.line, fast)) {
            EXPECT_TRUE(fast == slow);
        }
        EXPECT_EQ(slow.protocol.present, c.protocol != nullptr);
        if (c.protocol) {
            EXPECT_EQ(slow.protocol.text, c.protocol);
        }
    }
}

TEST(PanelTimes, MillisecondsTimersAndTlsNames) {
    struct Ms {
        const char* text;
        std::int64_t ms;
    };
    for (const Ms& c : {Ms{"0", 0},
                        {"15", 15},
                        {"+250", 250},
                        {"-", -1},
                        {"-1", -1},
                        {"", -1},
                        {"1.5", -1},
                        {"12x", -1}})
        EXPECT_EQ(detail::whole_ms(c.text), c.ms) << c.text;
    for (const Ms& c : {Ms{"0/0/1/12/13", 13},
                        {"10/0/1/1500/+1511", 1511},
                        {"0/0/1/-1/-1", -1},
                        {"-1/-1/-1/-1/0", 0},
                        {"13", -1}})
        EXPECT_EQ(detail::haproxy_total_ms(c.text), c.ms) << c.text;
    struct Tls {
        const char* text;
        const char* name;
    };
    for (const Tls& c : {Tls{"400", "TLS 1.2"},
                         {"0x1000", "TLS 1.3"},
                         {"40", "TLS 1.0"},
                         {"100", "TLS 1.1"},
                         {"10", "SSL 3.0"},
                         {"TLSv1.3", "TLSv1.3"}})
        EXPECT_EQ(detail::tls_version_name(c.text), c.name) << c.text;
}

TEST(PanelTimes, StampsWithTheirOwnOffsets) {
    struct Case {
        const char* stamp;
        std::optional<std::int64_t> instant;
    };
    const Case cases[] = {
        {"01/Jan/2024:00:00:00 +0000", 1704067200},
        {"01/Jan/2024:02:00:00 +0200", 1704067200},
        {"31/Dec/2023:19:00:00 -0500", 1704067200},
        {"01/jan/2024:05:30:00 +05:30", 1704067200},
        {"01/Jan/2024:00:00:00.250 +0000", 1704067200},
        {"2024-01-01 00:00:00+0000", 1704067200},
        {"2024-01-01T01:00:00+01:00", 1704067200},
        {"2024-01-01T00:00:00.123Z", 1704067200},
        {"2024-01-01 00:00:00", 1704067200},  // no offset: UTC
        {"29/Feb/2024:12:00:00 +0000", 1709208000},
        {"01/Foo/2024:00:00:00 +0000", std::nullopt},
        {"01/Jan/2024:24:00:00 +0000", std::nullopt},
        {"01/Jan/2024:00:00:00 0200", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::log_instant(c.stamp), c.instant) << c.stamp;
}

TEST(PanelTimes, ZonesByName) {
    EXPECT_EQ(detail::zone_offset("UTC", 0), 0);
    EXPECT_EQ(detail::zone_offset("+0800", 0), 8 * 3600);
    EXPECT_EQ(detail::zone_offset("-08:00", 0), -8 * 3600);
    EXPECT_EQ(detail::zone_offset("+0545", 0), 5 * 3600 + 45 * 60);
    for (const char* bad : {"", "Europe/Paris", "+25", "0800", "+08x0"})
        EXPECT_THROW(detail::zone_offset(bad, 0), Error) << bad;
}

TEST(PanelAgents, BrowsersSystemsAndCrawlers) {
    struct Case {
        const char* agent;
        const char* browser;
        const char* os;
        const char* crawler;
    };
    const Case cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0 Safari/537.36 Edg/120.0",
         "Edge", "Windows", ""},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
         "Safari/537.36 OPR/105.0",
         "Opera", "Linux", ""},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0; rv:121.0) Gecko/20100101 Firefox/121.0",
         "Firefox", "macOS", ""},
        {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "CriOS/120.0 Mobile/15E148 Safari/604.1",
         "Chrome", "iOS", ""},
        {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0 Safari/537.36",
         "Chrome", "ChromeOS", ""},
        {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", "Internet Explorer",
         "Windows", ""},
        {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "Crawlers",
         "Unknown", "Bingbot"},
        {"Mozilla/5.0 (compatible; SomeNewBot/0.1)", "Crawlers", "Unknown", "Other crawler"},
        {"python-requests/2.31.0", "Crawlers", "Unknown", "python-requests"},
        {"sqlmap/1.8 (https://sqlmap.org)", "Crawlers", "Unknown", "sqlmap"},
        {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Mobile", "Others",
         "Android", ""},
        {"", "Others", "Unknown", ""},
    };
    for (const Case& c : cases) {
        const detail::AgentKind k = detail::classify_agent(c.agent);
        EXPECT_EQ(k.browser, c.browser) << c.agent;
        EXPECT_EQ(k.os, c.os) << c.agent;
        EXPECT_EQ(k.crawler, c.crawler) << c.agent;
    }
}

TEST(PanelReferrers, HostOfTheReferrer) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://www.Example.com:8443/x?q=1", "www.example.com"},
        {"http://user:pw@host.test/", "host.test"},
        {"http://[2001:db8::1]:8080/a", "[2001:db8::1]"},
        {"https://search.test?q=a", "search.test"},
        {"android-app://com.example.app", "com.example.app"},
        {"/relative/path", ""},
        {"-", ""},
        {"://nothing", ""},
    };
    for (const auto& [referrer, host] : cases)
        EXPECT_EQ(detail::referrer_host(referrer), host) << referrer;
}

}  // namespace
}  // namespace vorlane::lumeno
