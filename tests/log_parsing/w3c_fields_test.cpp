// SPDX-License-Identifier: Apache-2.0
// W3C extended logs read by their "#Fields:" directive: the layout a directive gives, entries
// cut by it in any field order and with quoted fields, the directive found in a range of a
// file, and whole runs of the committed W3C logs.

#include "log_parsing/w3c_fields.h"

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"

namespace vorlane::lumeno::detail {
namespace {

using vorlane::testing::log_fixture;

OptText text_of(const Field& f) {
    return f.present ? OptText(std::string(f.text)) : std::nullopt;
}

// The path as the parser counts it: the query joined unless it is "-".
OptText path_of(const IisFields& f) {
    OptText path = text_of(f.path);
    if (path && f.has_query && f.query.present && !f.query.text.empty() && f.query.text != "-")
        *path += "?" + std::string(f.query.text);
    return path;
}

class W3cFields : public ::testing::Test {
protected:
    void SetUp() override { vorlane::testing::lumeno_state(); }
};

TEST_F(W3cFields, EntriesAreCutByTheirDirective) {
    struct Case {
        const char* name;
        const char* directive;
        const char* entry;
        OptText path, method, status, client, ua;
    };
    const Case cases[] = {
        {"IIS default",
         "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port "
         "cs-username c-ip cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status "
         "time-taken",
         "2024-05-01 05:45:11 10.0.0.4 GET /default.aspx id=7 443 - 192.0.2.10 "
         "Mozilla/5.0+(Windows+NT+10.0) - 200 0 0 31",
         "/default.aspx?id=7", "GET", "200", "192.0.2.10", "Mozilla/5.0+(Windows+NT+10.0)"},
        {"own order, no query", "#Fields: c-ip cs(User-Agent) sc-status cs-uri-stem cs-method",
         "192.0.2.1 curl/8 404 /a POST", "/a", "POST", "404", "192.0.2.1", "curl/8"},
        {"query dash", "#Fields: cs-uri-stem cs-uri-query", "/a -", "/a", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"names in any letter case", "#Fields: CS-METHOD Cs-Uri-Stem C-IP CS(user-agent) SC-STATUS",
         "GET /x 192.0.2.2 ua 200", "/x", "GET", "200", "192.0.2.2", "ua"},
        {"whole target", "#Fields: date time c-ip cs-method cs-uri sc-status",
         "2024-05-01 07:00:01 192.0.2.30 GET /a?b=1 400", "/a?b=1", "GET", "400", "192.0.2.30",
         std::nullopt},
        {"stem wins over the whole target", "#Fields: cs-uri cs-uri-stem cs-uri-query", "/u?1 /s q",
         "/s?q", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a repeated name counts at its first place", "#Fields: cs-uri-stem cs-uri-stem", "/a /b",
         "/a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"quoted fields", "#Fields: c-ip cs-uri sc-status cs(User-Agent)",
         R"e(192.0.2.40 "/search?q=a b" 200 "Mozilla/5.0 (X11; Linux x86_64)")e", "/search?q=a b",
         std::nullopt, "200", "192.0.2.40", "Mozilla/5.0 (X11; Linux x86_64)"},
        {"doubled quotes", "#Fields: cs-uri cs(User-Agent)", R"e("/a""b" "Scanner ""probe"" 2")e",
         "/a\"b", std::nullopt, std::nullopt, std::nullopt, "Scanner \"probe\" 2"},
        {"empty quoted field", "#Fields: cs-uri cs(User-Agent)", R"e(/a "")e", "/a", std::nullopt,
         std::nullopt, std::nullopt, ""},
        {"tabs and runs of blanks", "#Fields:\tcs-method  cs-uri-stem\tsc-status", "GET \t /t  301",
         "/t", "GET", "301", std::nullopt, std::nullopt},
        {"quote inside a plain field", "#Fields: cs-uri-stem cs(User-Agent)", R"e(/a"b x"y)e",
         "/a\"b", std::nullopt, std::nullopt, std::nullopt, "x\"y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        W3cLayout layout;
        ASSERT_TRUE(w3c_fields_directive(c.directive, layout));
        IisFields f;
        std::array<std::string, 7> buffers;
        ASSERT_TRUE(w3c_entry_fields(c.entry, layout, f, buffers));
        EXPECT_EQ(path_of(f), c.path);
        EXPECT_EQ(text_of(f.method), c.method);
        EXPECT_EQ(text_of(f.status_code), c.status);
        EXPECT_EQ(text_of(f.client_ip), c.client);
        EXPECT_EQ(text_of(f.user_agent), c.ua);
    }
}

TEST_F(W3cFields, EntriesThatDoNotFitTheirDirectiveAreLeftToThePattern) {
    W3cLayout layout;
    ASSERT_TRUE(w3c_fields_directive("#Fields: c-ip cs-uri sc-status", layout));
    EXPECT_EQ(layout.count, 3u);
    for (const char* entry : {"192.0.2.1 /a", "192.0.2.1 /a 200 extra", R"e(192.0.2.1 "/a 200)e",
                              R"e(192.0.2.1 "/a"x 200)e", "", "   "}) {
        IisFields f;
        std::array<std::string, 7> buffers;
        EXPECT_FALSE(w3c_entry_fields(entry, layout, f, buffers)) << entry;
    }
    // A directive without a request target has nothing to count entries under.
    ASSERT_TRUE(w3c_fields_directive("#Fields: date time c-ip sc-status", layout));
    EXPECT_FALSE(layout.usable());
    for (const char* line : {"#Software: IIS", "#fields: c-ip", " #Fields: c-ip", "Fields: c-ip",
                             "2024-05-01 00:00:00 GET /"})
        EXPECT_FALSE(w3c_fields_directive(line, layout)) << line;
    ASSERT_TRUE(w3c_fields_directive("#Fields:", layout));
    EXPECT_EQ(layout.count, 0u);
}

// Entries of every length around the 64-byte blocks the plain cut reads: each field read must
// be the blank-separated word at its place, wherever its block boundaries fall.
TEST_F(W3cFields, LongEntriesAreCutAtEveryBlockBoundary) {
    W3cLayout layout;
    ASSERT_TRUE(
        w3c_fields_directive("#Fields: date time cs-method cs-uri-stem cs-uri-query c-ip "
                             "cs(User-Agent) sc-status x-a x-b x-c",
                             layout));
    for (std::size_t path = 1; path <= 140; path += 3) {
        for (std::size_t agent : {1u, 15u, 16u, 17u, 48u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
            const std::string p = "/" + std::string(path - 1, 'p');
            const std::string ua(agent, 'u');
            for (const char* tail : {" 1 2 3", " 1 2 a-long-last-field-that-ends-the-line"}) {
                const std::string entry =
                    "2024-05-01 00:00:00 GET " + p + " - 192.0.2.1\t " + ua + " 304" + tail;
                SCOPED_TRACE(entry);
                IisFields f;
                std::array<std::string, 7> buffers;
                ASSERT_TRUE(w3c_entry_fields(entry, layout, f, buffers));
                EXPECT_EQ(text_of(f.method), "GET");
                EXPECT_EQ(text_of(f.path), p);
                EXPECT_EQ(text_of(f.query), "-");
                EXPECT_EQ(text_of(f.client_ip), "192.0.2.1");
                EXPECT_EQ(text_of(f.user_agent), ua);
                EXPECT_EQ(text_of(f.status_code), "304");
                EXPECT_TRUE(f.has_query);
                // One field more or less than the directive names does not fit.
                EXPECT_FALSE(w3c_entry_fields(entry + " extra", layout, f, buffers));
                EXPECT_FALSE(
                    w3c_entry_fields(entry.substr(0, entry.rfind(' ')), layout, f, buffers));
            }
        }
    }
    // A quote far into the entry, and a field read after the 64th, still cut as before.
    const std::string far_quote =
        "2024-05-01 00:00:00 GET /q - 192.0.2.2 " + std::string(80, 'u') + " 200 1 2 \"a b\"";
    IisFields f;
    std::array<std::string, 7> buffers;
    ASSERT_TRUE(w3c_entry_fields(far_quote, layout, f, buffers));
    EXPECT_EQ(text_of(f.user_agent), std::string(80, 'u'));
    EXPECT_EQ(text_of(f.status_code), "200");
    std::string directive = "#Fields: cs-uri-stem", entry = "/far";
    for (int k = 1; k < 70; ++k) {
        directive += " x-" + std::to_string(k);
        entry += " " + std::to_string(k);
    }
    directive += " sc-status";
    entry += " 404";
    ASSERT_TRUE(w3c_fields_directive(directive, layout));
    ASSERT_TRUE(w3c_entry_fields(entry, layout, f, buffers));
    EXPECT_EQ(text_of(f.path), "/far");
    EXPECT_EQ(text_of(f.status_code), "404");
}

// The directive a range of a file leaves in force: its last "#Fields:" line, normalised, with
// every line end and with lines that are not valid UTF-8 passed over.
TEST_F(W3cFields, TheLastDirectiveOfARangeIsFound) {
    struct Case {
        const char* name;
        std::string data;
        OptText directive;
    };
    const Case cases[] = {
        {"none", "2024-05-01 00:00:00 GET /\n#Software: IIS\n", std::nullopt},
        {"one", "#Software: IIS\n#Fields: c-ip cs-uri\n1 /a\n", "#Fields: c-ip cs-uri"},
        {"the last of two", "#Fields: a\r\nx\r\n#Fields: b c\r\n", "#Fields: b c"},
        {"CR line ends", "#Fields: a\r#Fields: b\rx y", "#Fields: b"},
        {"blanks around it", "x\n  \t#Fields: a b  \ny\n", "#Fields: a b"},
        {"fullwidth quotes", "#Fields: \xEF\xBC\x82q\xEF\xBC\x82\n", "#Fields: \"q\""},
        {"not at the start of its line", "a #Fields: b\n", std::nullopt},
        {"after a valid one", "#Fields: a\nx #Fields: b\n", "#Fields: a"},
        {"without a final break", "#Fields: a\n#Fields: z", "#Fields: z"},
        {"invalid UTF-8 passed over", "#Fields: a\n#Fields: \xFF\n", "#Fields: a"},
        {"two on one line", "#Fields: a #Fields: b\n", "#Fields: a #Fields: b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        const bool found = last_w3c_fields_directive(c.data, out);
        EXPECT_EQ(found, c.directive.has_value());
        EXPECT_EQ(found ? OptText(out) : std::nullopt, c.directive);
        if (!found) {
            EXPECT_EQ(out, "unchanged");
        }
    }
}

// The reader keeps the directive in force: entries before any directive and entries under one
// without a target go to the pattern, as parse_iis_web_log does.
TEST_F(W3cFields, TheReaderFollowsTheDirectiveInForce) {
    const std::string iis_entry =
        "2024-05-01 05:45:10 10.0.0.4 GET /p - 443 - 192.0.2.10 ua - 200 0 0 15";
    W3cReader reader;
    UrlTable t;
    EXPECT_TRUE(reader.fold(iis_entry, t));  // no directive yet: the pattern
    EXPECT_FALSE(reader.fold("#Fields: c-ip cs-method cs-uri-stem sc-status", t));
    EXPECT_TRUE(reader.fold("192.0.2.7 POST /q 201", t));
    EXPECT_FALSE(reader.fold("192.0.2.7 POST /q", t));  // neither the directive nor the pattern
    EXPECT_FALSE(reader.fold("", t));
    EXPECT_FALSE(reader.fold("#Fields: date time c-ip", t));  // no target: back to the pattern
    EXPECT_FALSE(reader.fold("192.0.2.7 POST /q 201", t));
    EXPECT_TRUE(reader.fold(iis_entry, t));
    EXPECT_EQ(t.find("/p")->count, 2);
    const SourceEntry& s = t.find("/q")->source_ips.begin()->second;
    EXPECT_EQ(s.methods.get("POST"), 1);
    EXPECT_EQ(s.status_codes.get("201"), 1);
    EXPECT_EQ(s.ua.get(std::nullopt), 1);  // not named by the directive: absent
    EXPECT_TRUE(s.request_time.empty());

    // Started with the directive a range inherits.
    W3cReader inherited("#Fields: cs-uri-stem c-ip");
    UrlTable u;
    EXPECT_TRUE(inherited.fold("/r 192.0.2.8", u));
    EXPECT_EQ(u.find("/r")->count, 1);
}

// The committed W3C logs of several writers, read whole.
TEST_F(W3cFields, CommittedLogsOfEveryWriterAreRead) {
    struct Expected {
        const char* path;
        const char* client;  // the address its label is made of
        const char* method;
        const char* status;
        OptText ua;
    };
    struct Case {
        const char* file;
        std::uint64_t parsed, comments;
        std::vector<Expected> entries;
    };
    const Case cases[] = {
        {"iis_w3c.log",
         5,
         8,
         {{"/default.aspx?id=7", "192.0.2.10", "GET", "200",
           "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)"},
          {"/login.aspx", "198.51.100.7", "POST", "302", "Mozilla/5.0+(X11;+Linux+x86_64)"}}},
        {"iis_advanced.log",
         3,
         4,
         {{"/default.aspx?id=7", "192.0.2.10", "GET", "200",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
          {"/search?q=../../etc/passwd", "203.0.113.66", "GET", "404", "sqlmap/1.7"}}},
        {"w3c_fields_change.log",
         8,
         12,
         {{"/early", "192.0.2.9", "GET", "200", "Mozilla/5.0+(X11)"},
          {"/default.aspx?id=7", "192.0.2.10", "GET", "200", "Mozilla/5.0+(Windows+NT+10.0)"},
          {"/login.aspx", "198.51.100.7", "POST", "302", "Mozilla/5.0+(X11;+Linux+x86_64)"},
          {"/search?q=<script>alert(1)</script>", "203.0.113.66", "GET", "404", "Nikto"},
          {"/health", "192.0.2.44", "HEAD", "200", "curl/8.5.0"}}},
        {"httpsys_httperr.log",
         3,
         4,
         {{"/upload.aspx", "192.0.2.31", "POST", "503", std::nullopt},
          {"/../../windows/win.ini", "203.0.113.66", "GET", "400", std::nullopt}}},
        {"w3c_quoted.log",
         3,
         4,
         {{"/search?q=a b", "192.0.2.41", "GET", "200", "Mozilla/5.0 (X11; Linux x86_64)"},
          {"/login?user=admin' or '1'='1", "203.0.113.66", "POST", "403",
           "Scanner \"probe\" 2.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(guess_log_format(log_fixture(c.file)), "iis_log");
        for (const unsigned jobs : {1u, 3u}) {
            UrlTable t;
            LogRunReport r;
            ProcessOptions o;
            o.jobs = jobs;
            o.chunk_bytes = 64;
            process_log_file(log_fixture(c.file), t, "iis_log", &r, o);
            EXPECT_EQ(r.lines_parsed, c.parsed);
            EXPECT_EQ(r.comment_lines, c.comments);
            EXPECT_EQ(r.lines_skipped, 0u);
            for (const auto& e : c.entries) {
                SCOPED_TRACE(e.path);
                const UrlEntry* entry = t.find(e.path);
                ASSERT_NE(entry, nullptr);
                const SourceEntry& s = entry->source_ips.at(cached_ip_query(e.client));
                EXPECT_EQ(s.methods.get(e.method), 1);
                EXPECT_EQ(s.status_codes.get(e.status), 1);
                EXPECT_EQ(s.ua.get(e.ua), 1);
                EXPECT_TRUE(s.request_time.empty());
            }
        }
    }
}

}  // namespace
}  // namespace vorlane::lumeno::detail
