// SPDX-License-Identifier: Apache-2.0
// JSON logs that name their fields otherwise: the alternatives of json_field_keys, the order
// against the own keys and a "fields" mapping, and logs that hold no requests at all.

#include <gtest/gtest.h>

#include "lumeno_test_support.h"

namespace vorlane::testing {
namespace {

using lumeno::detail::JsonFields;

// The lines of a file, as a file run hands them on (these fixtures have no blanks to trim).
std::vector<std::string> lines_of_file(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string text_of(const OptText& t) {
    return t ? *t : std::string("<absent>");
}

class JsonKeys : public LogFileTest {};

// The fields the parser reads from one line, with the splitter and through the reader alike.
JsonFields fields_of(const std::string& line) {
    JsonFields fast, reader;
    lumeno::detail::json_fields_by_reader(line, reader);
    if (lumeno::detail::json_fields_fast(line, fast)) {
        EXPECT_EQ(fast, reader) << line;
    }
    return reader;
}

TEST_F(JsonKeys, EachKindOfJsonLogIsReadFromItsOwnKeys) {
    struct Case {
        const char* file;
        std::size_t line;  // 0-based
        const char* url;
        const char* client_ip;
        const char* method;
        const char* status_code;
        const char* user_agent;
        std::uint64_t parsed;  // lines of the file counted
    };
    const Case cases[] = {
        {"json.log", 0, "/", "192.0.2.10", "GET", "200", "Mozilla/5.0", 4},
        {"caddy.log", 0, "/index.html", "192.0.2.10", "GET", "200", "Mozilla/5.0", 2},
        {"traefik.log", 0, "/index.html", "192.0.2.20", "GET", "200", "Mozilla/5.0", 3},
        {"traefik.log", 2, "/api/items", "192.0.2.20", "POST", "502", "<absent>", 3},
        {"cloudflare.log", 0, "/index.html?lang=en", "192.0.2.30", "GET", "200", "Mozilla/5.0", 2},
        // The address as Envoy writes it, port included; the port-less field when it is there.
        {"envoy.log", 0, "/index.html", "192.0.2.40:51500", "GET", "200", "Mozilla/5.0", 2},
        {"envoy.log", 1, "/admin/login", "203.0.113.66", "POST", "401", "curl/8.5.0", 2},
        {"nginx_json.log", 0, "/index.html", "192.0.2.50", "GET", "200", "Mozilla/5.0", 2},
        {"nginx_json.log", 1, "/index.php?page=../../etc/passwd", "203.0.113.66", "GET", "404",
         "curl/8.5.0", 2},
        // ECS nested, and flattened into top-level keys with dots.
        {"ecs.log", 0, "/index.html", "192.0.2.60", "GET", "200", "Mozilla/5.0", 2},
        {"ecs.log", 1, "/wp-login.php", "203.0.113.66", "POST", "403", "python-requests/2.31", 2},
        // An ALB export with its own client_ip and user_agent, and a CloudFront record.
        {"aws_json.log", 0, "https://www.example.com:443/index.html", "192.0.2.70", "GET", "200",
         "Mozilla/5.0", 2},
        {"aws_json.log", 1, "/admin/config.php", "203.0.113.66", "GET", "404", "Nikto/2.5.0", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.line + 1));
        const auto lines = lines_of_file(log_fixture(c.file));
        ASSERT_GT(lines.size(), c.line);
        const JsonFields f = fields_of(lines[c.line]);
        EXPECT_TRUE(f.mapped);
        EXPECT_EQ(text_of(f.url), c.url);
        EXPECT_EQ(text_of(f.client_ip), c.client_ip);
        EXPECT_EQ(text_of(f.method), c.method);
        EXPECT_EQ(f.status_code, c.status_code);
        EXPECT_EQ(text_of(f.user_agent), c.user_agent);

        EXPECT_EQ(lumeno::guess_log_format(log_fixture(c.file)), "json_log");
        UrlTable table;
        lumeno::LogRunReport report;
        lumeno::process_log_file(log_fixture(c.file), table, "json_log", &report);
        EXPECT_EQ(report.lines_parsed, c.parsed);
        EXPECT_EQ(report.lines_skipped, 0u);
        ASSERT_TRUE(table.global_stats);
        EXPECT_EQ(table.global_stats->request_total, c.parsed);
        ASSERT_NE(table.find(OptText(c.url)), nullptr);
        UrlEntry& entry = table[OptText(c.url)];
        const std::string label = lumeno::cached_ip_query(f.client_ip);
        ASSERT_TRUE(entry.source_ips.contains(label));
        EXPECT_GE(entry.source_ips[label].status_codes.get(OptText(c.status_code)), 1);
    }
}

TEST_F(JsonKeys, OwnKeysComeFirstThenTheAlternativesInOrder) {
    struct Case {
        const char* name;
        const char* line;
        const char* url;
        const char* status_code;
        bool fast;  // the splitter takes the line
    };
    const Case cases[] = {
        {"own key wins", R"({"url":"/own","request_uri":"/alt","status":201})", "/own", "201",
         false},
        {"own null gives way", R"({"url":null,"request_uri":"/alt"})", "/alt", "None", false},
        {"first alternative wins", R"({"RequestPath":"/t","request_uri":"/n"})", "/t", "None",
         false},
        {"null alternative gives way", R"({"RequestPath":null,"request_uri":"/n"})", "/n", "None",
         false},
        {"own object gives way", R"({"url":{"original":"/ecs"},"method":"GET"})", "/ecs", "None",
         false},
        {"own object without alternative", R"({"url":{"scheme":"https"},"method":"GET"})",
         R"({"scheme":"https"})", "None", false},
        {"nested before flat", R"({"url.original":"/flat","url":{"original":"/nested"}})",
         "/nested", "None", false},
        {"flat dotted key", R"({"url.original":"/flat","method":"GET"})", "/flat", "None", false},
        {"no alternative present", R"({"url":"/a","method":"GET","size":3})", "/a", "None", true},
        {"all own keys",
         R"({"url":"/a","client_ip":"x","method":"GET","status_code":200,)"
         R"("user_agent":"u","status":500})",
         "/a", "200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonFields fast;
        EXPECT_EQ(lumeno::detail::json_fields_fast(c.line, fast), c.fast);
        const JsonFields f = fields_of(c.line);
        EXPECT_EQ(text_of(f.url), c.url);
        EXPECT_EQ(f.status_code, c.status_code);
    }
}

TEST_F(JsonKeys, AnApplicationLogFailsNamingItsKeysAndTheSetting) {
    const std::string path = log_fixture("app.jsonl");
    UrlTable table;
    lumeno::LogRunReport report;
    try {
        lumeno::process_log_file(path, table, "json_log", &report);
        FAIL() << "the run went through";
    } catch (const ParseError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind(path + ": 3 of 3 JSON lines hold no request field", 0), 0u) << m;
        EXPECT_NE(m.find("line 1: level, ts, logger, msg, invoice_id, amount"), std::string::npos)
            << m;
        EXPECT_NE(m.find("line 2: level, ts, logger, msg, attempt"), std::string::npos) << m;
        EXPECT_NE(m.find("\"parsers: json_log: fields:\" in " + shipped_config()),
                  std::string::npos)
            << m;
    }
    EXPECT_FALSE(report.completed);
    EXPECT_FALSE(table.global_stats);
    EXPECT_TRUE(table.urls.empty());
    EXPECT_EQ(report.lines_parsed, 0u);
    EXPECT_EQ(report.lines_skipped, 3u);
    ASSERT_EQ(report.skipped_samples.size(), 3u);
    EXPECT_EQ(report.skipped_samples[0].reason, lumeno::json_unmapped_reason);
}

TEST_F(JsonKeys, AFewLinesWithoutRequestFieldsAreSkippedWithTheirReason) {
    const std::string request = R"({"url":"/a","client_ip":"192.0.2.1","status_code":200})";
    const std::string other = R"({"msg":"rotated","user_agent":"only this"})";
    struct Case {
        std::string content;
        bool completes;
    };
    const Case cases[] = {
        {request + "\n" + other + "\n" + request + "\n", true},
        {other + "\n" + request + "\n", true},  // exactly half
        {other + "\n" + request + "\n" + other + "\n", false},
        {"{}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = log(c.content);
        UrlTable table;
        lumeno::LogRunReport report;
        if (c.completes) {
            ASSERT_NO_THROW(lumeno::process_log_file(path, table, "json_log", &report));
            EXPECT_EQ(table.global_stats->request_total, report.lines_parsed);
        } else {
            EXPECT_THROW(lumeno::process_log_file(path, table, "json_log", &report), ParseError);
        }
        EXPECT_EQ(report.completed, c.completes);
        ASSERT_FALSE(report.skipped_samples.empty());
        EXPECT_EQ(report.skipped_samples[0].reason, lumeno::json_unmapped_reason);
        EXPECT_EQ(report.skipped_samples[0].text.front(), '{');
        EXPECT_EQ(table.find(OptText()), nullptr);
    }
}

TEST_F(JsonKeys, SeveralWorkersGiveTheAnswerOfOne) {
    // Ranges of 64 bytes cut every fixture into many; the mixed log fails or not on its whole.
    std::string mixed;
    for (int i = 0; i < 40; ++i)
        mixed +=
            i % 3 ? R"({"msg":"tick","n":)" + std::to_string(i) + "}\n"
                  : R"({"request_uri":"/p)" + std::to_string(i % 5) + R"(","status":200})" + "\n";
    std::string mostly_requests;
    for (int i = 0; i < 40; ++i)
        mostly_requests += i % 4
                               ? R"({"RequestPath":"/r)" + std::to_string(i % 7) +
                                     R"(","ClientHost":"192.0.2.)" + std::to_string(i % 9) + "\"}\n"
                               : R"({"msg":"tick"})"
                                 "\n";
    const std::vector<std::string> paths = {
        log_fixture("caddy.log"),      log_fixture("traefik.log"), log_fixture("cloudflare.log"),
        log_fixture("envoy.log"),      log_fixture("ecs.log"),     log_fixture("aws_json.log"),
        log_fixture("nginx_json.log"), log_fixture("app.jsonl"),   log(mixed),
        log(mostly_requests)};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto outcome = [&](unsigned jobs) {
            UrlTable table;
            lumeno::LogRunReport report;
            lumeno::ProcessOptions options;
            options.jobs = jobs;
            options.chunk_bytes = 64;
            std::string error;
            try {
                lumeno::process_log_file(path, table, "json_log", &report, options);
            } catch (const Error& e) {
                error = e.what();
            }
            std::string out = json::dump(json::to_value(table)) + "\n" + error + "\n" +
                              std::to_string(report.lines_parsed) + " " +
                              std::to_string(report.lines_skipped) + " " +
                              std::to_string(report.completed);
            for (const auto& s : report.skipped_samples)
                out += "\n" + std::to_string(s.line_number) + " " + s.reason + " " + s.text;
            return out;
        };
        EXPECT_EQ(outcome(4), outcome(1));
    }
}

TEST_F(JsonKeys, TheTableIsCheckedWhenLoaded) {
    const auto config = (dir.path() / "keys.yaml").string();
    write_file(config, "json_field_keys:\n  url: [a.b, c]\n  method: verb\n  user_agent:\n");
    const lumeno::Config loaded = lumeno::load_config(config);
    EXPECT_EQ(loaded.json_field_keys[0], (std::vector<std::string>{"a.b", "c"}));
    EXPECT_EQ(loaded.json_field_keys[2], (std::vector<std::string>{"verb"}));
    EXPECT_TRUE(loaded.json_field_keys[4].empty());
    for (const char* bad :
         {"json_field_keys: [url]\n", "json_field_keys:\n  path: [p]\n",
          "json_field_keys:\n  url: [\"\"]\n", "json_field_keys:\n  url: [1]\n"}) {
        SCOPED_TRACE(bad);
        write_file(config, bad);
        try {
            lumeno::load_config(config);
            ADD_FAILURE() << "loaded";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("keys.yaml"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("json_field_keys"), std::string::npos) << e.what();
        }
    }
    // The shipped table lists every field.
    for (const auto& keys : lumeno_state().CONFIG.json_field_keys)
        EXPECT_FALSE(keys.empty());
}

}  // namespace
}  // namespace vorlane::testing
