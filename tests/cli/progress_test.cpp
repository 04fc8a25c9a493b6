// SPDX-License-Identifier: Apache-2.0
// vorlane-cli's progress line: drawn on a terminal's standard error, absent everywhere else.

#include <gmock/gmock.h>

#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorlane::testing::cli;
using vorlane::testing::fixture;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

// Runs `command` with standard output and standard error on a pseudo-terminal and returns what
// the terminal showed; false when util-linux's script is missing.
bool under_terminal(const TempDir& dir, const std::string& command, std::string* shown) {
    if (run_command("command -v script >/dev/null 2>&1") != 0)
        return false;
    const auto sh = (dir.path() / "run.sh").string();
    write_file(sh, command + "\n");
    run_command("script -qfec 'sh " + sh + "' /dev/null </dev/null", shown);
    return true;
}

TEST(CliProgress, CaptureAndPacketsCountOnATerminal) {
    TempDir dir;
    const std::string capture = "'" + fixture("http.pcapng").string() + "'";
    const std::string out = (dir.path() / "out.txt").string();
    for (const std::string command : {"capture", "packets"}) {
        std::string shown;
        if (!under_terminal(dir, cli() + " " + command + " " + capture + " -o '" + out + "'",
                            &shown))
            GTEST_SKIP() << "script (util-linux) is not installed";
        EXPECT_THAT(shown, HasSubstr("\rvorlane-cli " + command + ": 0 ")) << command;
        EXPECT_THAT(shown, HasSubstr(" records  ")) << command;
        EXPECT_THAT(shown, HasSubstr("/s")) << command;
        EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << command << ": " << shown;
        EXPECT_THAT(read_file(out), HasSubstr("requests")) << command;

        // Standard error into a file, or records streaming to the same terminal: no line.
        const std::string err = (dir.path() / "err.txt").string();
        ASSERT_TRUE(under_terminal(
            dir, cli() + " " + command + " " + capture + " -o '" + out + "' 2>'" + err + "'",
            &shown));
        EXPECT_EQ(read_file(err), "") << command;
        EXPECT_THAT(shown, Not(HasSubstr("\r"))) << command;
        ASSERT_TRUE(under_terminal(dir, cli() + " " + command + " " + capture + " --json", &shown));
        EXPECT_THAT(shown, Not(HasSubstr("\rvorlane-cli"))) << command;
        EXPECT_THAT(shown, HasSubstr("\"url_count\"")) << command;
    }
}

}  // namespace
