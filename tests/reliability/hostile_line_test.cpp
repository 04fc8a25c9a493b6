// SPDX-License-Identifier: Apache-2.0
// Hostile log lines and record files: a line past a limit of the program (JSON nested too deep,
// a number no double holds) is skipped with its number and reason while the run goes on and
// writes its totals; long fields and runs of spaces are parsed as any other line; a records
// file nested too deep is refused with the file and line, never a crash.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

using ::testing::HasSubstr;

const std::string head = "198.51.100.4 - - [10/Oct/2024:13:55:36 +0800] ";
const std::string ok_line = head + R"("GET /ok HTTP/1.1" 200 12 "-" "curl/8.0")";
const std::string ok_json =
    R"({"url":"/ok","client_ip":"198.51.100.4","method":"GET","status_code":200})";

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A real browser's agent, repeated as a hostile client pads it, to about 44 KB.
std::string long_user_agent() {
    std::string ua;
    while (ua.size() < 44 * 1024)
        ua +=
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/124.0.0.0 Safari/537.36 ";
    return ua;
}

std::string long_path() {
    std::string path = "/search?";
    while (path.size() < 45 * 1024)
        path += "q=%27%20union%20select%20name&";
    return path;
}

struct HostileCase {
    const char* name;
    const char* log_type;
    std::string line;
    // Refused: the reason's words; parsed: empty, and `path` is the path it is counted under.
    std::string reason;
    std::string path;
    std::string user_agent;
};

std::vector<HostileCase> hostile_cases() {
    const std::string ua = long_user_agent();
    const std::string path = long_path();
    const std::string spaces(32000, ' ');
    return {
        {"deep JSON url", "json_log", R"({"url":)" + nested(100000) + R"(,"client_ip":"1.2.3.4"})",
         "JSON nested deeper than 512 levels", "", ""},
        {"JSON just past the bound", "json_log", R"({"url":)" + nested(512) + "}",
         "JSON nested deeper than 512 levels", "", ""},
        {"JSON number 1e999999", "json_log",
         R"({"url":"/n","client_ip":"1.2.3.4","status_code":1e999999})",
         "a JSON number out of range", "", ""},
        {"JSON at the bound", "json_log", R"({"url":)" + nested(511) + "}", "", nested(511), ""},
        {"44 KB user agent", "nginx_access", head + R"("GET /ua HTTP/1.1" 200 5 "-" ")" + ua + "\"",
         "", "/ua", ua},
        {"45 KB path", "apache_access", head + "\"GET " + path + " HTTP/1.1\" 200 5 \"-\" \"ua\"",
         "", path, "ua"},
        {"32,000 spaces in the request", "nginx_access",
         head + "\"GET /s" + spaces + "x\" 200 5 \"-\" \"ua\"", "", "/s" + spaces + "x", "ua"},
        {"32,000 spaces and no end", "nginx_access", head + "\"GET /s" + spaces, "", "", ""},
    };
}

class HostileLogLines : public ::testing::TestWithParam<unsigned> {};

TEST_P(HostileLogLines, EachIsSkippedAndReportedOrParsedAndTheRunGoesOn) {
    lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    lumeno::ProcessOptions options;
    options.jobs = GetParam();
    options.chunk_bytes = 4096;  // with several workers the hostile line is a range of its own
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const bool json = std::string(c.log_type) == "json_log";
        const std::string& good = json ? ok_json : ok_line;
        TempDir dir;
        const auto log = dir.path() / "hostile.log";
        write_file(log, good + "\n" + c.line + "\n" + good + "\n");
        UrlTable table;
        lumeno::LogRunReport report;
        const std::string text = outcome(
            [&] { lumeno::process_log_file(log.string(), table, c.log_type, &report, options); });
        ASSERT_EQ(text, "ok");
        ASSERT_TRUE(report.completed);
        ASSERT_TRUE(table.global_stats);
        EXPECT_EQ(report.lines_read, 3u);
        EXPECT_EQ(table.urls[std::string("/ok")].count, 2);
        if (!c.reason.empty()) {
            EXPECT_EQ(report.lines_refused, 1u);
            ASSERT_EQ(report.refused_samples.size(), 1u);
            EXPECT_EQ(report.refused_samples[0].line_number, 2u);
            EXPECT_THAT(report.refused_samples[0].reason, HasSubstr(c.reason));
            EXPECT_LE(report.refused_samples[0].text.size(),
                      lumeno::LogRunReport::max_refused_text);
            EXPECT_EQ(report.lines_parsed, 2u);
            EXPECT_EQ(table.global_stats->request_total, 2);
        } else if (!c.path.empty()) {
            EXPECT_EQ(report.lines_refused, 0u);
            EXPECT_EQ(report.lines_parsed, 3u);
            EXPECT_EQ(table.global_stats->request_total, 3);
            const UrlEntry& entry = table.urls[OptText(c.path)];
            EXPECT_EQ(entry.count, 1);
            if (!c.user_agent.empty()) {
                for (const auto& [label, source] : entry.source_ips)
                    EXPECT_EQ(source.ua.get(OptText(c.user_agent)), 1);
            }
        } else {  // its pattern does not match: an ordinary skipped line
            EXPECT_EQ(report.lines_refused, 0u);
            EXPECT_EQ(report.lines_skipped, 1u);
            EXPECT_EQ(table.global_stats->request_total, 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, HostileLogLines, ::testing::Values(1u, 3u));

TEST(HostileLogLines, CliNamesTheSkippedLineAndWritesTheTotals) {
    TempDir dir;
    const auto log = dir.path() / "deep.jsonl";
    write_file(log, ok_json + "\n" + R"({"url":)" + nested(100000) + "}\n" +
                        R"({"url":"/n","status_code":1e999999})" + "\n" + ok_json + "\n");
    std::string out, err;
    const auto err_file = dir.path() / "err.txt";
    EXPECT_EQ(run_command(cli() + " log '" + log.string() + "' --type json_log --config '" +
                              VORLANE_SOURCE_DIR + "/config.yaml' 2>'" + err_file.string() + "'",
                          &out),
              0);
    err = read_file(err_file);
    EXPECT_THAT(err, HasSubstr(log.string() + ":2: line skipped: JSON nested deeper than 512"));
    EXPECT_THAT(err, HasSubstr(log.string() + ":3: line skipped: a JSON number out of range"));
    EXPECT_THAT(out, HasSubstr("lines refused             2"));
    EXPECT_THAT(out, HasSubstr("requests                  2"));
}

// render, prompts and replay read records files through the same bounded reader.
TEST(HostileRecords, DeepNestingIsRefusedWithFileAndLine) {
    TempDir dir;
    const auto file = dir.path() / "deep.jsonl";
    const std::string good =
        R"({"http_type":"Request","uri":"/","url":"http://127.0.0.1:9/","method":"GET","ip":"",)"
        R"("headers":{"Host":"127.0.0.1"},"file_data":""})";
    for (const std::string& deep :
         {R"({"http_type":"Request","ip":"","headers":{"X-A":)" + nested(100000) + "}}",
          R"({"x":)" + nested(513) + R"(,"http_type":"Request","ip":"","headers":{}})"}) {
        write_file(file, good + "\n" + deep + "\n");
        for (const std::string& command :
             {" render '" + file.string() + "'", " prompts '" + file.string() + "'",
              " replay '" + file.string() + "' --line 2"}) {
            SCOPED_TRACE(command);
            std::string out;
            EXPECT_EQ(run_command(cli() + command + " 2>&1", &out), 1);
            EXPECT_THAT(out, HasSubstr(file.string() + ":2: JSON nested deeper than 512 levels"));
        }
    }
}

}  // namespace
}  // namespace vorlane::testing
