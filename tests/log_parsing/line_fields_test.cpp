// SPDX-License-Identifier: Apache-2.0
// The line splitters against the patterns (and the JSON reader): the same fields for every
// line a splitter takes, on the fixtures, on a table of awkward lines and on generated logs;
// and whole runs that come out the same with the splitters on and off.

#include "log_parsing/line_fields.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::lumeno::detail {
namespace {

using vorlane::testing::expect_same_run;
using vorlane::testing::log_fixture;
using vorlane::testing::lumeno_state;
using vorlane::testing::shipped_config;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

std::string show(const Field& f) {
    return f.present ? "\"" + std::string(f.text) + "\"" : "absent";
}
std::string show(const AccessFields& f) {
    return "ip " + show(f.ip) + " time " + show(f.time) + " path " + show(f.path) + " method " +
           show(f.method) + " status " + show(f.status_code) + " ua " + show(f.user_agent);
}
std::string show(const HaproxyFields& f) {
    return "ip " + show(f.ip) + " path " + show(f.path) + " method " + show(f.method) + " status " +
           show(f.status_code) + " frontend " + show(f.frontend) + " backend " + show(f.backend) +
           " size " + show(f.size);
}
std::string show(const IisFields& f) {
    return "path " + show(f.path) + " method " + show(f.method) + " status " + show(f.status_code) +
           " client " + show(f.client_ip) + " ua " + show(f.user_agent) + " query " + show(f.query);
}
std::string show(const OptText& t) {
    return t ? "\"" + *t + "\"" : "absent";
}
std::string show(const JsonFields& f) {
    return "url " + show(f.url) + " client " + show(f.client_ip) + " method " + show(f.method) +
           " status \"" + f.status_code + "\" ua " + show(f.user_agent);
}

// Which splitters took a line.
struct Taken {
    bool access = false, haproxy = false, iis = false, json = false;
};

template <class Fields, class Fast, class Slow>
bool same_fields(const std::string& line, Fast fast, Slow slow) {
    Fields by_splitter, by_pattern;
    if (!fast(line, by_splitter))
        return false;
    bool matched = false;
    EXPECT_NO_THROW(matched = slow(line, by_pattern)) << line;
    EXPECT_TRUE(matched) << "the pattern does not match a line the splitter took: " << line;
    EXPECT_TRUE(by_splitter == by_pattern)
        << line << "\n  splitter: " << show(by_splitter) << "\n  pattern:  " << show(by_pattern);
    return true;
}

// Every format's splitter on the line, each checked against its pattern where it takes it.
Taken check_line(const std::string& line) {
    Taken t;
    t.access = same_fields<AccessFields>(line, access_fields_fast, access_fields_by_pattern);
    t.haproxy = same_fields<HaproxyFields>(line, haproxy_fields_fast, haproxy_fields_by_pattern);
    t.iis = same_fields<IisFields>(line, iis_fields_fast, iis_fields_by_pattern);
    JsonFields by_scan, by_reader;
    if ((t.json = json_fields_fast(line, by_scan))) {
        EXPECT_NO_THROW(json_fields_by_reader(line, by_reader)) << line;
        EXPECT_TRUE(by_scan == by_reader)
            << line << "\n  scanner: " << show(by_scan) << "\n  reader:  " << show(by_reader);
    }
    return t;
}

// The lines of a file, trimmed of blanks at both ends (as a file run hands them on).
std::vector<std::string> lines_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        out.push_back(first == std::string::npos ? std::string()
                                                 : line.substr(first, last - first + 1));
    }
    return out;
}

class LineFields : public ::testing::Test {
protected:
    void SetUp() override { lumeno_state(); }
    void TearDown() override { set_splitters_enabled(true); }
};

TEST_F(LineFields, ShippedConfigurationHasEverySplitter) {
    const Config config = load_config(shipped_config());
    EXPECT_EQ(config.parser("access_log")->pattern, shipped_access_pattern);
    EXPECT_EQ(config.parser("haproxy_access")->pattern, shipped_haproxy_pattern);
    EXPECT_EQ(config.parser("iis_log")->pattern, shipped_iis_pattern);
    const FastPathState s = fast_path_state(config);
    EXPECT_TRUE(s.access && s.haproxy && s.iis && s.json);
}

TEST_F(LineFields, AnyOtherPatternOrAFieldMappingTurnsTheSplitterOff) {
    TempDir dir;
    std::ifstream in(shipped_config());
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    // One byte more in the access pattern: still a pattern of the same family, but no longer
    // the shipped one.
    const std::string key = "  access_log: '";
    const auto at = yaml.find(key);
    ASSERT_NE(at, std::string::npos);
    yaml.insert(at + key.size(), "(?:)");
    yaml += "\n  json_log:\n    pattern: '\\{'\n    fields:\n      url: request.uri\n";
    const auto path = (dir.path() / "config.yaml").string();
    write_file(path, yaml);
    const FastPathState s = fast_path_state(load_config(path));
    EXPECT_FALSE(s.access);
    EXPECT_FALSE(s.json);
    EXPECT_TRUE(s.haproxy && s.iis);
}

// The fixtures of every format: each line through every splitter, and the own format's
// splitter takes the lines of its kind.
TEST_F(LineFields, FixtureLinesGetThePatternsFields) {
    struct Fixture {
        const char* file;
        bool Taken::*own;
        std::size_t at_least;  // lines of the file its splitter takes
    };
    const Fixture fixtures[] = {
        {"apache_combined.log", &Taken::access, 8},
        {"apache_common.log", &Taken::access, 4},
        {"nginx_combined.log", &Taken::access, 6},
        {"tomcat_access.log", &Taken::access, 5},
        {"f5_healthcheck.log", &Taken::access, 5},
        {"json.log", &Taken::json, 4},
        {"caddy.log", &Taken::json, 0},  // its keys are alternatives: the reader reads them
        {"haproxy.log", &Taken::haproxy, 5},
        {"haproxy_unix.log", &Taken::haproxy, 3},
        {"haproxy_custom.log", &Taken::haproxy, 0},
        {"iis_w3c.log", &Taken::iis, 5},
        {"w3c_fields_change.log", &Taken::iis, 6},
        {"iis_advanced.log", &Taken::iis, 0},
        {"httpsys_httperr.log", &Taken::iis, 0},
        {"w3c_quoted.log", &Taken::iis, 0},
        {"panels_combined.log", &Taken::access, 9},
        {"apache_vhost_combined.log", &Taken::access, 3},
        {"nginx_host.log", &Taken::access, 3},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        std::size_t taken = 0;
        for (const std::string& line : lines_of_file(log_fixture(f.file)))
            taken += check_line(line).*f.own ? 1 : 0;
        EXPECT_GE(taken, f.at_least);
    }
}

struct Tricky {
    const char* name;
    std::string line;
    bool Taken::*own;  // nullptr: the splitters may decline it
};

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

const std::string head = R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] )";
const std::string haproxy_head =
    "May  1 13:45:10 lb1 haproxy[2101]: 192.0.2.10:51234 [01/May/2024:13:45:10.123] web_in~ "
    "app_pool/app1 0/0/1/12/13 ";
const std::string iis_head = "2024-05-01 05:45:10 10.0.0.4 ";

std::vector<Tricky> tricky_lines() {
    return {
        // access lines
        {"combined", head + R"("GET /a?b=1 HTTP/1.1" 200 512 "-" "Mozilla/5.0")", &Taken::access},
        {"common", head + R"("GET / HTTP/1.0" 200 2326)", &Taken::access},
        {"nginx extras", head + R"("GET / HTTP/2.0" 200 1 "-" "curl" "-" 0.012 -)", &Taken::access},
        {"escaped quotes in agent", head + R"("GET / HTTP/1.1" 200 1 "-" "a \"b\" c\\")",
         &Taken::access},
        {"nginx hex quote in path", head + R"("GET /a\x22b HTTP/1.1" 400 0 "-" "-")",
         &Taken::access},
        {"escaped quote in path", head + R"("GET /a\"b HTTP/1.1" 400 0 "-" "-")", &Taken::access},
        {"blanks in path", head + R"("GET /a b  c HTTP/1.1" 200 1 "-" "ua")", &Taken::access},
        {"blanks around version", head + R"("GET /a   HTTP/1.1  " 200 1 "-" "ua")", &Taken::access},
        {"version-like path", head + R"("GET /HTTP/1.1 x HTTP/1.1" 200 1 "-" "ua")",
         &Taken::access},
        {"no version", head + R"("GET /" 200 3574)", &Taken::access},
        {"method only", head + R"("GET" 400 0 "-" "-")", &Taken::access},
        {"dash request", head + R"("-" 408 0 "-" "-")", &Taken::access},
        {"empty request", head + R"("" 400 0 "-" "-")", &Taken::access},
        {"junk request", head + R"("\x16\x03\x01\x02" 400 0 "-" "-")", &Taken::access},
        {"digit in method", head + R"("G3T / HTTP/1.1" 400 0 "-" "-")", &Taken::access},
        {"dash status and size", head + R"("GET / HTTP/1.1" - - "-" "-")", &Taken::access},
        {"four-digit status", head + R"("GET / HTTP/1.1" 2000 1 "-" "ua")", &Taken::access},
        {"two-digit status", head + R"("GET / HTTP/1.1" 20 1 "-" "ua")", nullptr},
        {"size glued to text", head + R"("GET / HTTP/1.1" 200 12ab "-" "ua")", &Taken::access},
        {"tomcat fields", head + R"("GET / HTTP/1.1" 401 2473 12 http-nio-8080-exec-3)",
         &Taken::access},
        {"fields before referer", head + R"("GET / HTTP/1.1" 200 1 12 x "r" "ua")", &Taken::access},
        {"unquoted referer", head + R"("GET / HTTP/1.1" 200 1 - "ua")", &Taken::access},
        {"quote glued to field", head + R"("GET / HTTP/1.1" 200 1 x"r" "ua")", &Taken::access},
        {"empty agent", head + R"("GET / HTTP/1.1" 200 1 "" "")", &Taken::access},
        {"ipv6 client",
         R"(2001:db8::1 - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1 "-" "ua")",
         &Taken::access},
        {"ipv4-mapped client",
         R"(::ffff:192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1 "-" "ua")",
         &Taken::access},
        {"user name", R"(192.0.2.1 - frank [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)",
         &Taken::access},
        {"virtual host",
         R"(www.example.com 192.0.2.44 - - [01/May/2024:13:48:15 +0800] "GET /r HTTP/1.1" 200 67 "-" "G")",
         &Taken::access},
        {"host and port",
         R"(www.example.com:8080 192.0.2.44 - - [01/May/2024:13:48:15 +0800] "GET / HTTP/1.1" 200 6)",
         &Taken::access},
        {"forwarded chain",
         R"(203.0.113.9, 198.51.100.7 - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)",
         &Taken::access},
        {"quoted chain",
         R"("203.0.113.9, 198.51.100.7" - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)",
         &Taken::access},
        {"extra token before time",
         R"(192.0.2.1 - - x [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)", &Taken::access},
        {"chain with blanks",
         R"(10.0.0.2,  10.0.0.1 ,127.0.0.1 - - [07/Dec/2016:11:05:07 +0100] "GET / HTTP/1.1" 200 1)",
         nullptr},
        {"quoted chain and address",
         R"("10.5.102.222, 199.96.1.1" 10.2.1.185 - - [22/Jan/2016:13:18:29 +0000] "GET /a HTTP/1.1" 200 2 "-" "CloudFront")",
         &Taken::access},
        {"ipv6 chain",
         R"(2a03:0:10ff::8000, 10.225.192.17 10.2.2.121 - - [30/Dec/2016:06:47:09 +0000] "GET / HTTP/1.1" 404 1 "-" "F")",
         &Taken::access},
        {"chain ending in a comma",
         R"(10.0.0.2, - - [07/Dec/2016:11:05:07 +0100] "GET / HTTP/1.1" 200 1)", nullptr},
        {"vhost without time after", "www.example.com 192.0.2.44 - - [x] y", nullptr},
        {"extra token with bracket",
         R"(192.0.2.1 a[b - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)", nullptr},
        {"double blanks", R"(192.0.2.1  - - [01/May/2024:13:45:10 +0800] "GET / HTTP/1.1" 200 1)",
         nullptr},
        {"tabs", "192.0.2.1\t-\t-\t[01/May/2024:13:45:10 +0800]\t\"GET / HTTP/1.1\"\t200\t1",
         nullptr},
        {"tab in agent", head + "\"GET / HTTP/1.1\" 200 1 \"-\" \"a\tb\"", nullptr},
        {"bracket in time", R"(192.0.2.1 - - [01/May [2024] "GET / HTTP/1.1" 200 1)", nullptr},
        {"time without zone", R"(192.0.2.1 - - [01/May/2024:13:45:10] "GET / HTTP/1.1" 200 1)",
         &Taken::access},
        {"non-ASCII agent", head + "\"GET /\xE4\xB8\xAD HTTP/1.1\" 200 1 \"-\" \"\xE4\xB8\xAD\"",
         &Taken::access},
        {"invalid UTF-8", head + "\"GET / HTTP/1.1\" 200 1 \"-\" \"\xFF\xFE\"", nullptr},
        {"backslash before non-ASCII", head + "\"GET /a\\\xC3\xA9 HTTP/1.1\" 200 1 \"-\" \"x\"",
         &Taken::access},
        {"long path",
         head + "\"GET /" + repeat("abcdefgh/", 1000) + " HTTP/1.1\" 200 1 \"-\" \"x\"",
         &Taken::access},
        {"very long line",
         head + "\"GET /" + repeat("a b\\\" ", 4000) + " HTTP/1.1\" 200 1 \"-\" \"x\"", nullptr},
        {"cut in the address", "192.0.2", nullptr},
        {"cut in the time", "192.0.2.1 - - [01/May/20", nullptr},
        {"cut in the request", head + R"("GET /a HTT)", nullptr},
        {"cut after a backslash", head + R"("GET /a\)", nullptr},
        {"cut in the status", head + R"("GET /a HTTP/1.1" 20)", nullptr},
        {"cut in the referer", head + R"("GET /a HTTP/1.1" 200 512 "htt)", &Taken::access},
        {"cut in the agent", head + R"("GET /a HTTP/1.1" 200 512 "-" "Mozi)", &Taken::access},
        {"cut after the agent's backslash", head + R"("GET /a HTTP/1.1" 200 512 "-" "a\)",
         &Taken::access},
        {"text after the agent", head + R"("GET / HTTP/1.1" 200 1 "-" "ua" trailing "x" "y")",
         &Taken::access},
        // HAProxy lines
        {"haproxy", haproxy_head + R"(200 5120 - - ---- 3/3/0/0/0 0/0 "GET / HTTP/1.1")",
         &Taken::haproxy},
        {"haproxy headers",
         haproxy_head +
             R"(200 1893 - - ---- 3/3/0/0/0 0/0 {www.example.com|Mozilla/5.0} {} "GET /api?page=2 HTTP/1.1")",
         &Taken::haproxy},
        {"haproxy stdout",
         R"(192.0.2.10:51234 [01/May/2024:13:45:10.123] fe be/s1 0/0/1/12/13 200 512 - - ---- 1/1/0/0/0 0/0 "POST /x HTTP/1.1")",
         &Taken::haproxy},
        {"haproxy priority and ISO time",
         R"(<134>2024-05-01T13:45:10+08:00 lb1 haproxy[1]: 192.0.2.1:1 [01/May/2024:13:45:10.1] fe be/s -1/-1/-1/-1/0 -1 +0 - - CR-- 1/1/0/0/0 0/0 "<BADREQ>")",
         &Taken::haproxy},
        {"haproxy without host",
         R"(May  1 13:45:10 haproxy[2101]: 192.0.2.1:1 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        {"haproxy ipv6",
         R"(May 10 13:45:10 lb haproxy[9]: 2001:db8::1:443 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /a b")",
         &Taken::haproxy},
        {"haproxy truncated request", haproxy_head + R"(200 1 - - ---- 1 0/0 "GET /a)",
         &Taken::haproxy},
        {"haproxy empty request", haproxy_head + R"(200 1 - - ---- 1 0/0 "")", &Taken::haproxy},
        {"haproxy open header", haproxy_head + R"(200 1 - - ---- 1 0/0 {a "GET /")", nullptr},
        {"haproxy header without blank", haproxy_head + R"(200 1 - - ---- 1 0/0 {a}"GET /")",
         nullptr},
        {"haproxy no quote", haproxy_head + "200 1 - - ---- 1 0/0 GET /", nullptr},
        {"haproxy unix socket",
         R"(May  1 13:45:10 lb1 haproxy[2101]: unix:1 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        {"haproxy unix socket without address",
         R"(-:22222 [t] fe be/s 0 200 1 - - ---- 1 0/0 {a|b} {} "GET /")", &Taken::haproxy},
        {"haproxy capture before the timers",
         R"(192.0.2.1:1 [t] fe be/s {a b} 0/0/1 200 1 - - ---- 1 0/0 "GET /")", nullptr},
        {"haproxy fields before the timers",
         R"(192.0.2.1:1 [t] fe be/s TLSv1.3 "x y" {} 0 200 1 - - ---- 1 0/0 "GET /")", nullptr},
        {"haproxy status-like field before the timers",
         R"(192.0.2.1:1 [t] fe be/s {c} 200 1 - - ---- 1 0/0 x "GET /")", nullptr},
        {"haproxy four fields before the timers",
         R"(192.0.2.1:1 [t] fe be/s a b c d 0 200 1 - - ---- 1 0/0 "GET /")", nullptr},
        {"haproxy process line", "May  1 13:45:00 lb1 haproxy[2101]: Proxy web_in started.",
         nullptr},
        {"haproxy host with bracket",
         R"(May  1 13:45:10 lb[1] haproxy[2]: 192.0.2.1:1 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")",
         nullptr},
        {"haproxy tab", haproxy_head + "200\t1 - - ---- 1 0/0 \"GET /\"", nullptr},
        {"haproxy eight-digit size", haproxy_head + R"(200 12345678 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        {"haproxy nine-digit size", haproxy_head + R"(200 123456789 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        {"haproxy size with a letter", haproxy_head + R"(200 1234567x - - ---- 1 0/0 "GET /")",
         nullptr},
        {"haproxy size with a high byte", haproxy_head + "200 12\xC3\xA9 - - ---- 1 0/0 \"GET /\"",
         nullptr},
        {"haproxy signed status and size", haproxy_head + R"(-1 +0 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        {"haproxy sign alone", haproxy_head + R"(- + - - ---- 1 0/0 "GET /")", nullptr},
        {"haproxy port with a letter",
         R"(192.0.2.1:12a4 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")", nullptr},
        {"haproxy process id with a letter",
         R"(May  1 13:45:10 lb1 haproxy[21a1]: 192.0.2.1:1 [t] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")",
         nullptr},
        {"haproxy slash only after the backend",
         R"(192.0.2.1:1 [t] fe bes 0/1 200 1 - - ---- 1 0/0 "GET /a/b")", nullptr},
        {"haproxy blank in the time",
         R"(192.0.2.1:1 [01/May/2024 13:45:10] fe be/s 0 200 1 - - ---- 1 0/0 "GET /")",
         &Taken::haproxy},
        // IIS lines
        {"iis", iis_head + "GET /index.html - 443 - 192.0.2.1 Mozilla/5.0 - 200 0 0 15",
         &Taken::iis},
        {"iis query", iis_head + "GET /a.asp id=1'+or+1=1 443 - 192.0.2.1 ua - 500 0 0 1",
         &Taken::iis},
        {"iis version field",
         iis_head + "GET / - 80 - 192.0.2.1 HTTP/1.1 Mozilla/5.0 - www.example.com 200 0 0 1",
         &Taken::iis},
        {"iis numeric referer", iis_head + "GET / - 80 - 192.0.2.1 ua 301 200 0 0 1", &Taken::iis},
        {"iis site in front",
         "2024-05-01 05:45:10 W3SVC1 WEB01 10.0.0.4 GET / - 80 - 192.0.2.1 ua - 404 0 2 1",
         &Taken::iis},
        {"iis http.sys", "2024-05-01 05:45:10 192.0.2.1 - 10.0.0.4 80 GET /a q=1 200 curl/8",
         &Taken::iis},
        {"iis http.sys without agent", "2024-05-01 05:45:10 192.0.2.1 - 10.0.0.4 80 GET /a - 2000",
         &Taken::iis},
        {"iis directive", "#Fields: date time s-ip cs-method cs-uri-stem", nullptr},
        {"iis truncated", iis_head + "GET /index.html - 443 - 192.0.2.1", nullptr},
        {"iis double blank", iis_head + "GET  / - 443 - 192.0.2.1 ua - 200 0 0 15", nullptr},
        // JSON lines
        {"json",
         R"({"url":"/","client_ip":"192.0.2.1","method":"GET","status_code":200,"user_agent":"ua"})",
         &Taken::json},
        {"json status text", R"({"url":"/a","status_code":"201"})", &Taken::json},
        {"json status null", R"({"url":"/a","status_code":null,"method":null})", &Taken::json},
        {"json negative zero status", R"({"status_code":-0})", &Taken::json},
        {"json escapes", R"({"url":"\/a\u0041\"b\\\n\t\u00e9\u4e2d","method":"G\u0045T"})",
         &Taken::json},
        {"json surrogate pair", R"({"user_agent":"\ud83d\ude00"})", &Taken::json},
        {"json lone surrogate", R"({"user_agent":"\ud83d"})", nullptr},
        {"json lone low surrogate", R"({"user_agent":"\ude00x"})", nullptr},
        {"json escaped key", R"({"u\u0072l":"/k"})", &Taken::json},
        {"json duplicate keys", R"({"url":"/first","url":"/last","status_code":1,"status_code":2})",
         &Taken::json},
        {"json nesting", R"({"a":{"url":"/inner","b":[1,2.5,{"c":null}]},"url":"/outer"})",
         &Taken::json},
        {"json non-text values", R"({"url":12,"method":true,"client_ip":false,"user_agent":null})",
         &Taken::json},
        {"json float status", R"({"status_code":200.0})", nullptr},
        {"json exponent", R"({"size":1e3,"url":"/"})", nullptr},
        {"json out of range", R"({"size":1e999,"url":"/"})", nullptr},
        {"json array value", R"({"user_agent":["a","b"]})", nullptr},
        {"json white space", "{ \"url\" :\t\"/w\" ,\r\n \"method\" : \"GET\" }", &Taken::json},
        {"json empty object", "{}", &Taken::json},
        {"json trailing text", R"({"url":"/"} x)", nullptr},
        {"json trailing comma", R"({"url":"/",})", nullptr},
        {"json not an object", "[1,2]", nullptr},
        {"json control character", "{\"url\":\"/a\x01\"}", nullptr},
        {"json invalid UTF-8", "{\"url\":\"/\xC3\x28\"}", nullptr},
        {"json non-ASCII", "{\"url\":\"/\xE4\xB8\xAD\"}", &Taken::json},
        {"json leading zero", R"({"status_code":0200})", nullptr},
        {"json big integer", R"({"status_code":123456789012345678901234567890})", nullptr},
        {"json deep", "{\"a\":" + repeat("[", 300) + repeat("]", 300) + ",\"url\":\"/d\"}",
         nullptr},
        {"json cut", R"({"url":"/a","method":"GE)", nullptr},
        {"json blank", "", nullptr},
    };
}

TEST_F(LineFields, TrickyLinesGetThePatternsFields) {
    for (const auto& t : tricky_lines()) {
        SCOPED_TRACE(t.name);
        const Taken taken = check_line(t.line);
        if (t.own) {
            EXPECT_TRUE(taken.*t.own) << "declined: " << t.line;
        }
    }
}

// Cutting a line anywhere leaves lines the splitters take or decline, never differ on.
TEST_F(LineFields, EveryPrefixOfTheTrickyLinesAgrees) {
    for (const auto& t : tricky_lines()) {
        SCOPED_TRACE(t.name);
        const std::size_t step = t.line.size() > 400 ? t.line.size() / 97 : 1;
        for (std::size_t n = 0; n < t.line.size(); n += step)
            check_line(t.line.substr(0, n));
    }
}

TEST_F(LineFields, FixtureRunsAreTheSameWithAndWithoutSplitters) {
    const auto& runs = vorlane::testing::bundled_log_types();
    for (const auto& [file, type] : runs)
        expect_same_run(log_fixture(file), type);
}

TEST_F(LineFields, TrickyLinesAsLogsAreTheSameWithAndWithoutSplitters) {
    TempDir dir;
    std::string all;
    for (const auto& t : tricky_lines())
        if (t.line.find('\n') == std::string::npos && t.line.find('\r') == std::string::npos)
            all += t.line + "\n";
    const auto path = (dir.path() / "tricky.log").string();
    write_file(path, all);
    for (const char* type : {"nginx_access", "haproxy_access", "iis_log"})
        expect_same_run(path, type);
}

// The benchmark's generated logs, small: every line is the splitter's, and runs agree.
TEST_F(LineFields, GeneratedLogsAreSplitAndRunTheSame) {
    TempDir dir;
    const std::pair<const char*, const char*> formats[] = {
        {"combined", "nginx_access"},
        {"json", "json_log"},
        {"haproxy", "haproxy_access"},
        {"iis", "iis_log"},
    };
    for (const auto& [format, type] : formats) {
        SCOPED_TRACE(format);
        const auto path = (dir.path() / (std::string(format) + ".log")).string();
        const std::string cmd = std::string("python3 '") + VORLANE_SOURCE_DIR +
                                "/bench/log_parsing/gen_access_log.py' '" + path +
                                "' --lines 3000 --seed 11 --format " + format;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::size_t lines = 0, taken = 0;
        for (const std::string& line : lines_of_file(path)) {
            if (line.empty() || line[0] == '#')
                continue;
            ++lines;
            const Taken t = check_line(line);
            taken += (std::string(format) == "combined"  ? t.access
                      : std::string(format) == "json"    ? t.json
                      : std::string(format) == "haproxy" ? t.haproxy
                                                         : t.iis)
                         ? 1
                         : 0;
        }
        EXPECT_EQ(taken, lines);
        expect_same_run(path, type);
    }
}

}  // namespace
}  // namespace vorlane::lumeno::detail
