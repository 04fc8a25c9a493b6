// SPDX-License-Identifier: Apache-2.0
// What the web-log road (format guess, file run, configuration) does with bad input: an error
// that names the file and the line, and the lines before a failure stay counted.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "log_parsing/lumeno.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;

const std::string good_line =
    R"(203.0.113.7 - - [10/Oct/2024:13:55:36 +0800] "GET /index.html HTTP/1.1" 200 2326 "-" "curl/8.0")";

void init() {
    lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
}

std::string run_log(const std::string& path, lumeno::LogRunReport* report = nullptr,
                    UrlTable* table = nullptr) {
    init();
    UrlTable local;
    return outcome(
        [&] { lumeno::process_log_file(path, table ? *table : local, "apache_access", report); });
}

std::string guess(const std::string& path) {
    init();
    std::string type;
    const std::string text = outcome([&] { type = lumeno::guess_log_format(path); });
    return text == "ok" ? type : text;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST(LogBadInput, MissingFile) {
    TempDir dir;
    const std::string path = (dir.path() / "none.log").string();
    lumeno::LogRunReport report;
    const std::string text = run_log(path, &report);
    EXPECT_TRUE(starts_with(text, "IoError: cannot open '" + path + "'")) << text;
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    EXPECT_FALSE(report.completed);
    EXPECT_TRUE(starts_with(guess(path), "IoError: cannot open '" + path + "'"));
}

TEST(LogBadInput, UnreadableFile) {
    TempDir dir;
    const fs::path path = dir.path() / "locked.log";
    write_file(path, good_line + "\n");
    init();
    const std::string text = outcome_unreadable(
        dir.path(), path, [&] { return run_log(path.string()) + " | " + guess(path.string()); });
    EXPECT_TRUE(starts_with(text, "IoError: cannot open '" + path.string() + "'")) << text;
    EXPECT_NE(text.find("Permission denied | IoError"), std::string::npos) << text;
}

TEST(LogBadInput, Directory) {
    TempDir dir;
    const std::string text = run_log(dir.path().string());
    EXPECT_TRUE(starts_with(text, "IoError: ")) << text;
    EXPECT_NE(text.find("'" + dir.path().string() + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("directory"), std::string::npos) << text;
    EXPECT_TRUE(starts_with(guess(dir.path().string()), "IoError: ")) << guess(dir.path());
}

TEST(LogBadInput, NonUtf8LineStopsTheRunAndKeepsTheLinesBefore) {
    TempDir dir;
    const fs::path path = dir.path() / "latin1.log";
    write_file(path, good_line + "\n" + good_line + "\n" +
                         R"(203.0.113.8 - - [10/Oct/2024:13:55:37 +0800] "GET /caf)" + "\xe9" +
                         R"( HTTP/1.1" 200 1 "-" "x")" + "\n" + good_line + "\n");
    lumeno::LogRunReport report;
    UrlTable table;
    const std::string text = run_log(path.string(), &report, &table);
    EXPECT_EQ(text, "DecodeError: " + path.string() + ":3: not valid UTF-8");
    EXPECT_EQ(report.failed_line, 3u);
    EXPECT_EQ(report.lines_parsed, 2u);
    EXPECT_FALSE(report.completed);
    ASSERT_NE(table.find("/index.html"), nullptr);
    EXPECT_EQ(table.find("/index.html")->count, 2);
    EXPECT_FALSE(table.global_stats);
}

TEST(LogBadInput, CaptureGivenAsLogIsNotUtf8) {
    const std::string capture = fixture("http.pcapng").string();
    lumeno::LogRunReport report;
    const std::string text = run_log(capture, &report);
    EXPECT_TRUE(starts_with(text, "DecodeError: " + capture + ":")) << text;
    EXPECT_NE(text.find("not valid UTF-8"), std::string::npos) << text;
    EXPECT_FALSE(report.completed);
    EXPECT_EQ(guess(capture), "unknown");
}

// A line far longer than any real one, without a line break, then a normal line: the long one
// is read whole, matches no pattern and is counted as skipped; the run completes.
TEST(LogBadInput, HugeLineWithoutBreakIsSkipped) {
    TempDir dir;
    const fs::path path = dir.path() / "one_line.log";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string chunk(1 << 20, 'A');
        for (int i = 0; i < 64; ++i)
            out << chunk;
    }
    lumeno::LogRunReport report;
    EXPECT_EQ(run_log(path.string(), &report), "ok");
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.lines_read, 1u);
    EXPECT_EQ(report.lines_skipped, 1u);
    EXPECT_EQ(guess(path.string()), "unknown");

    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "\n" << good_line << "\n";
    }
    UrlTable table;
    EXPECT_EQ(run_log(path.string(), &report, &table), "ok");
    EXPECT_EQ(report.lines_read, 2u);
    EXPECT_EQ(report.lines_parsed, 1u);
    ASSERT_TRUE(table.global_stats);
    EXPECT_EQ(table.global_stats->request_total, 1);
}

TEST(LogBadInput, ConfigWithBrokenPatternNamesFileEntryAndFault) {
    TempDir dir;
    const fs::path config = dir.path() / "config.yaml";
    write_file(config,
               "log_formats:\n"
               "  apache_access: '\\S+ (?<ip>[unclosed'\n"
               "parsers:\n"
               "  access_log: '(?<ip>\\S+)'\n");
    const std::string text = outcome([&] { (void)lumeno::load_config(config.string()); });
    EXPECT_TRUE(starts_with(text, "ConfigError: ")) << text;
    EXPECT_NE(text.find(config.string()), std::string::npos) << text;
    EXPECT_NE(text.find("apache_access"), std::string::npos) << text;
    EXPECT_NE(text.find("offset"), std::string::npos) << text;
}

// A pattern with catastrophic backtracking on a hostile line: the match limit stops it, and
// the line fails with an error that names the pattern, instead of hanging.
TEST(RunawayPattern, HitsTheMatchLimitAndNamesThePattern) {
    TempDir dir;
    const std::string evil = "(?<ip>(x+x+)+)$";
    const fs::path config = dir.path() / "config.yaml";
    write_file(config,
               "log_formats:\n  evil_log: '" + evil + "'\nparsers:\n  evil_log: '" + evil + "'\n");
    const lumeno::Config loaded = lumeno::load_config(config.string());
    const lumeno::PatternPtr pattern = loaded.compiled_log_formats.at("evil_log");
    const std::string hostile = std::string(40, 'x') + "!";
    const auto start = std::chrono::steady_clock::now();
    lumeno::MatchResult m;
    const std::string text = outcome([&] { (void)pattern->match(hostile, m); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(starts_with(text, "ParseError: ")) << text;
    EXPECT_NE(text.find(evil), std::string::npos) << text;
    EXPECT_NE(text.find("match limit"), std::string::npos) << text;
    // Guessing only asks whether a line matches: a runaway line does not.
    EXPECT_FALSE(pattern->matches(hostile));
}

}  // namespace
}  // namespace vorlane::testing
