// SPDX-License-Identifier: Apache-2.0
// Lines of a gigabyte, on both roads. One process runs these one after the other (they are
// registered as a single test), so that no two gigabyte lines are in memory at once.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "capture/run.h"
#include "capture/tarvik.h"
#include "log_parsing/lumeno.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;

const std::string good_line =
    R"(203.0.113.7 - - [10/Oct/2024:13:55:36 +0800] "GET /index.html HTTP/1.1" 200 2326 "-" "curl/8.0")";

// A 1 GiB line (a sparse file of NUL bytes) between two good lines: read, skipped, and the
// lines around it are counted. Skipped where the file system cannot hold it.
TEST(GigabyteLine, LogLineIsSkippedAndTheOthersCount) {
    lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    TempDir dir;
    const fs::path path = dir.path() / "gigabyte.log";
    write_file(path, good_line + "\n");
    const auto first = fs::file_size(path);
    std::error_code ec;
    fs::resize_file(path, first + (std::uintmax_t{1} << 30), ec);
    if (ec)
        GTEST_SKIP() << "cannot make a 1 GiB file: " << ec.message();
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "\n" << good_line << "\n";
    }
    lumeno::LogRunReport report;
    UrlTable table;
    EXPECT_EQ(
        outcome([&] { lumeno::process_log_file(path.string(), table, "apache_access", &report); }),
        "ok");
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.lines_read, 3u);
    EXPECT_EQ(report.lines_parsed, 2u);
    EXPECT_EQ(report.lines_skipped, 1u);
    ASSERT_TRUE(table.global_stats);
    EXPECT_EQ(table.global_stats->request_total, 2);
}

// A dissector line whose body field is longer than field_size_limit: that line fails with an
// error that says so, the lines before and after it count.
TEST(GigabyteLine, DissectorLineOverTheFieldLimitFailsAlone) {
    TempDir dir;
    std::string lines;
    {
        auto tshark = tarvik::based_on_tshark(fixture("http.pcapng").string());
        ASSERT_TRUE(tshark);
        std::string line;
        for (int i = 0; i < 2 && tshark->read_line(line); ++i)
            lines += line;
    }
    write_file(dir.path() / "lines.txt", lines);
    const std::string size = std::to_string(tarvik::field_size_limit + 1);
    // A response line with a body field of field_size_limit + 1 bytes, between good lines.
    const std::string script =
        "cat \"$0\"; printf '\"9\"|||||\"HTTP/1.1\"|\"200\"|\"OK\"|\"Server: x\\\\r\\\\n\"|\"'; "
        "head -c " +
        size +
        " /dev/zero | tr '\\0' a; printf '\"|\"127.0.0.1\"|||\"Dec 24, 2026 "
        "01:18:38.015133591 UTC\"\\n'; cat \"$0\"";
    auto process =
        tarvik::Process::start({"sh", "-c", script, (dir.path() / "lines.txt").string()});
    UrlTable table;
    tarvik::RunOptions options;
    options.body_form = tarvik::BodyForm::text;
    const tarvik::RunResult r =
        tarvik::consume_field_lines(*process, table, std::make_shared<SessionList>(), options);
    EXPECT_FALSE(r.dissector_failed()) << r.dissector_error;
    EXPECT_EQ(r.lines, 5u);
    EXPECT_EQ(r.records(), 4u);
    EXPECT_EQ(r.failed_lines, 1u);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].line_number, 3u);
    EXPECT_LT(r.failures[0].snippet.size(), 1000u);
    EXPECT_NE(r.failures[0].message.find("more than the limit"), std::string::npos)
        << r.failures[0].message;
}

}  // namespace
}  // namespace vorlane::testing
