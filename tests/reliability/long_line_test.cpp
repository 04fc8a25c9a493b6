// SPDX-License-Identifier: Apache-2.0
// A configured pattern that pushes a frame per character: a line that overflows the JIT stack
// is matched by the interpreter, and a line whose match would take more memory than a match may
// is refused with its reason while the file run goes on. A binary of its own, because the module
// state holds one configuration per process.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

const std::string greedy =
    "(?<path>(?:a|b)*)(?<method>)(?<status_code>)(?<client_ip>)(?<user_agent>)$";

std::string ab(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes)
        s += "ab";
    return s;
}

TEST(LongLine, TooMuchMemoryForTheMatchIsALimitErrorNotARunaway) {
    const lumeno::Pattern pattern(greedy);
    lumeno::MatchResult m;
    EXPECT_TRUE(pattern.match(ab(100000), m));
    EXPECT_THAT([&] { (void)pattern.match(ab(400000), m); },
                ::testing::ThrowsMessage<LimitError>(
                    ::testing::HasSubstr("a line of 400000 bytes needs more memory")));
    EXPECT_FALSE(pattern.matches(ab(400000)));
}

TEST(LongLine, FileRunSkipsTheLineWithItsReasonAndGoesOn) {
    TempDir dir;
    const auto config = dir.path() / "config.yaml";
    write_file(config, "log_formats:\n  iis_log: '" + greedy + "'\nparsers:\n  iis_log: '" +
                           greedy + "'\n");
    lumeno::initialise(config.string());
    const auto log = dir.path() / "long.log";
    write_file(log, "ab\n" + ab(400000) + "\nba\n");
    lumeno::LogRunReport report;
    UrlTable table;
    EXPECT_EQ(outcome([&] { lumeno::process_log_file(log.string(), table, "iis_log", &report); }),
              "ok");
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.lines_parsed, 2u);
    EXPECT_EQ(report.lines_refused, 1u);
    ASSERT_EQ(report.refused_samples.size(), 1u);
    EXPECT_EQ(report.refused_samples[0].line_number, 2u);
    EXPECT_THAT(report.refused_samples[0].reason, ::testing::HasSubstr("needs more memory"));
    ASSERT_TRUE(table.global_stats);
    EXPECT_EQ(table.global_stats->request_total, 2);
}

}  // namespace
}  // namespace vorlane::testing
