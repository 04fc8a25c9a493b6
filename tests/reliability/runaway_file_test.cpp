// SPDX-License-Identifier: Apache-2.0
// A config.yaml whose access-log pattern backtracks catastrophically on a hostile line: the file
// run stops at that line with an error that names the file, the line and the pattern. A binary of
// its own, because the module state holds one configuration per process.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log_parsing/lumeno.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

TEST(RunawayPattern, FileRunFailsTheHostileLineAndKeepsTheLinesBefore) {
    TempDir dir;
    const std::string evil = "(?<ip>(x+x+)+)$";
    const auto config = dir.path() / "config.yaml";
    write_file(config, "log_formats:\n  apache_access: '" + evil + "'\nparsers:\n  access_log: '" +
                           evil + "'\n");
    lumeno::initialise(config.string());
    const auto log = dir.path() / "hostile.log";
    write_file(log, "not a match\n\n" + std::string(40, 'x') + "!\nnever read\n");
    lumeno::LogRunReport report;
    UrlTable table;
    const auto start = std::chrono::steady_clock::now();
    const std::string text =
        outcome([&] { lumeno::process_log_file(log.string(), table, "apache_access", &report); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(text.rfind("ParseError: " + log.string() + ":3: the pattern '" + evil +
                             "' hit its match limit",
                         0),
              0u)
        << text;
    EXPECT_EQ(report.failed_line, 3u);
    EXPECT_EQ(report.lines_skipped, 1u);
    EXPECT_FALSE(report.completed);
    EXPECT_FALSE(table.global_stats);
    // The guess reads the same line as not matching: it cannot hang either.
    EXPECT_EQ(lumeno::guess_log_format(log.string()), "unknown");
}

}  // namespace
}  // namespace vorlane::testing
