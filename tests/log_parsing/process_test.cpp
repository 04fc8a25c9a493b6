// SPDX-License-Identifier: Apache-2.0
// process_log_file: dispatch, failures with their place, totals and the run report.

#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"
#include "model/text.h"

namespace vorlane::lumeno {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

constexpr const char* line_a =
    R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /a HTTP/1.1" 200 5 "-" "ua")";
constexpr const char* line_b =
    R"(192.0.2.1 - - [01/May/2024:13:45:11 +0800] "GET /b HTTP/1.1" 404 5 "-" "ua")";
constexpr const char* line_c =
    R"(192.0.2.2 - - [01/May/2024:13:45:12 +0800] "GET /c?x=<script>alert(1)</script> HTTP/1.1" 200 5 "-" "ua")";

class Process : public vorlane::testing::LogFileTest {
protected:
    UrlTable table;
    LogRunReport report;
};

TEST_F(Process, EmptyFileWritesZeroTotals) {
    process_log_file(log(""), table, "nginx_access", &report);
    ASSERT_TRUE(table.global_stats);
    EXPECT_EQ(
        json::dump(json::to_value(*table.global_stats)),
        R"({"request_total":0,"danger_total":0,"total_unique_ips":0,"total_unique_uris":0,"total_unique_status_code":0})");
    EXPECT_TRUE(report.completed);
}

TEST_F(Process, AccessLogTotalsAndReport) {
    const std::string content = std::string(line_a) + "\r\n" + line_b + "\r" + line_c +
                                "\n\n  \nnot an access line\n# a comment\n" +
                                // fullwidth quotation marks read as plain ones
                                text::replace_all(line_a, "\"", "\xEF\xBC\x82");
    process_log_file(log(content), table, "apache_access", &report);
    ASSERT_TRUE(table.global_stats);
    const GlobalStats& g = *table.global_stats;
    EXPECT_EQ(g.request_total, 4);
    EXPECT_EQ(g.danger_total, 0);  // access lines file findings per source, not per path
    EXPECT_EQ(g.total_unique_ips, 2);
    EXPECT_EQ(g.total_unique_uris, 3);
    EXPECT_EQ(g.total_unique_status_code, 2);
    EXPECT_EQ(table.find("/a")->count, 2);
    EXPECT_EQ(table.find("/c?x=<script>alert(1)</script>")->danger_count, 1);
    EXPECT_EQ(report.lines_read, 8u);
    EXPECT_EQ(report.comment_lines, 1u);
    EXPECT_EQ(report.lines_parsed, 4u);
    EXPECT_EQ(report.blank_lines, 2u);
    EXPECT_EQ(report.lines_skipped, 1u);
    ASSERT_EQ(report.skipped_samples.size(), 1u);
    EXPECT_EQ(report.skipped_samples[0].line_number, 6u);
    EXPECT_EQ(report.skipped_samples[0].text, "not an access line");
}

TEST_F(Process, TypesWithoutParserCountNothing) {
    for (const char* type : {"unknown", "Apache_Access", "access_log", ""}) {
        UrlTable t;
        t["/kept"].count = 2;
        t["/kept"].source_ips["x"].status_codes.add("200");
        process_log_file(log(std::string(line_a) + "\n"), t, type, &report);
        EXPECT_EQ(t.size(), 1u) << type;
        ASSERT_TRUE(t.global_stats) << type;
        EXPECT_EQ(t.global_stats->request_total, 2);
        EXPECT_EQ(t.global_stats->total_unique_ips, 1);
        EXPECT_FALSE(report.dispatched);
        EXPECT_EQ(report.lines_read, 1u);
    }
}

TEST_F(Process, FailingLineStopsTheRunWithItsPlace) {
    const std::string path = log(R"({"url":"/a","client_ip":"192.0.2.1"})"
                                 "\n"
                                 R"({"url":"/b","client_ip":"192.0.2.1"})"
                                 "\n\n"
                                 R"({"url":"/c"})"
                                 "\n");
    EXPECT_THROW_MSG(process_log_file(path, table, "json_log", &report), ParseError, path + ":3: ");
    EXPECT_EQ(table.find("/a")->count, 1);
    EXPECT_EQ(table.find("/b")->count, 1);
    EXPECT_EQ(table.find("/c"), nullptr);
    EXPECT_FALSE(table.global_stats);
    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.failed_line, 3u);
    EXPECT_EQ(report.lines_parsed, 2u);
    EXPECT_NE(report.error.find(":3: "), std::string::npos);
}

TEST_F(Process, UndecodableBytesAndMissingFiles) {
    const std::string path = log(std::string(line_a) + "\n" + line_b + "\xff\n" + line_c + "\n");
    EXPECT_THROW_MSG(process_log_file(path, table, "nginx_access", &report), DecodeError,
                     path + ":2");
    EXPECT_EQ(table.find("/a")->count, 1);
    EXPECT_EQ(table.find("/b"), nullptr);
    EXPECT_FALSE(table.global_stats);

    UrlTable fresh;
    EXPECT_THROW_MSG(
        process_log_file((dir.path() / "nope.log").string(), fresh, "nginx_access", &report),
        IoError, "nope.log");
    EXPECT_TRUE(fresh.empty());
    EXPECT_FALSE(report.completed);
}

TEST_F(Process, SecondRunOnTheSameTableCountsThenFails) {
    const std::string path = log(std::string(line_a) + "\n");
    process_log_file(path, table, "nginx_access");
    ASSERT_TRUE(table.global_stats);
    EXPECT_THROW_MSG(process_log_file(path, table, "nginx_access", &report), Error,
                     "_global_stats");
    EXPECT_EQ(table.find("/a")->count, 2);  // the lines were counted
    EXPECT_FALSE(table.global_stats);       // stale totals do not pass for a completed run
    EXPECT_FALSE(report.completed);
}

TEST(GlobalStatsTotals, DangerTotalCountsPathsThatNeverScannedClean) {
    UrlTable t;
    t["/mixed"].danger.add(sentrel::no_threat_text, 3);
    t["/mixed"].danger.add("xss found");
    t["/bad"].danger.add("sqli found", 2);
    t["/unscanned"].count = 1;
    t["/x"].source_ips["a"].status_codes.add("200");
    t["/x"].source_ips["a"].status_codes.add("404");
    t["/y"].source_ips["b"].status_codes.add("200");
    t["/y"].source_ips["b"].status_codes.add(std::nullopt);
    const GlobalStats g = compute_global_stats(t);
    EXPECT_EQ(g.danger_total, 1);
    EXPECT_EQ(g.total_unique_status_code, 3);  // "200", "404" and the absent code
    EXPECT_EQ(g.total_unique_ips, 2);
    EXPECT_EQ(g.total_unique_uris, 5);
}

TEST_F(Process, StructuredLogsOfEachKind) {
    struct Case {
        const char* file;
        const char* type;
        std::int64_t requests, danger_total;
    };
    const Case cases[] = {
        {"json.log", "json_log", 4, 1},
        {"haproxy.log", "haproxy_access", 5, 1},
        {"iis_w3c.log", "iis_log", 5, 2},
    };
    for (const auto& c : cases) {
        UrlTable t;
        process_log_file(vorlane::testing::log_fixture(c.file), t, c.type, &report);
        ASSERT_TRUE(t.global_stats) << c.file;
        EXPECT_EQ(t.global_stats->request_total, c.requests) << c.file;
        EXPECT_EQ(t.global_stats->danger_total, c.danger_total) << c.file;
    }
}

}  // namespace
}  // namespace vorlane::lumeno
