// SPDX-License-Identifier: Apache-2.0
// vorlane-cli history: appending from the command line, listing as text and JSON, errors.

#include <gmock/gmock.h>

#include "oplog/ledgra_core.h"
#include "tests/support/test_support.h"

namespace vorlane::ledgra {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::read_file;
using vorlane::testing::run_command;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class LedgraCli : public ::testing::Test {
protected:
    // Runs vorlane-cli in the temporary directory; standard error goes to `err_file()`.
    int cli(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::string line = "cd " + shell_quote(dir_.path().string()) + " && " + VORLANE_CLI;
        for (const auto& a : args)
            line += " " + shell_quote(a);
        return run_command(line + " 2>" + shell_quote(err_file().string()), out);
    }
    fs::path err_file() const { return dir_.path() / "stderr"; }
    fs::path file() const { return dir_.path() / history_file; }
    vorlane::testing::TempDir dir_;
};

TEST_F(LedgraCli, AddsRowsAndListsThem) {
    std::string out;
    EXPECT_EQ(cli({"history"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(dir_.path() / "history"));

    EXPECT_EQ(cli({"history", "add", "2026-03-01 09:15", "分析 \"日志\"", "a\tb.log", "成功"}), 0);
    EXPECT_EQ(cli({"history", "add", "--", "-1", "b", "c", "d"}), 0);
    EXPECT_EQ(read_file(file()),
              render(json::Value::parse(
                  R"({"recent":[["2026-03-01 09:15","分析 \"日志\"","a\tb.log","成功"],)"
                  R"(["-1","b","c","d"]]})")));

    EXPECT_EQ(cli({"history"}, &out), 0);
    EXPECT_EQ(out, "2026-03-01 09:15\t分析 \"日志\"\ta\\tb.log\t成功\n-1\tb\tc\td\n");
    EXPECT_EQ(cli({"history", "--json", "-n", "1"}, &out), 0);
    EXPECT_EQ(json::Value::parse(out), json::Value::parse(R"([["-1","b","c","d"]])"));
}

TEST_F(LedgraCli, ReportsErrorsWithExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"history", "add", "a", "b", "c"}, 2, "exactly four texts"},
        {{"history", "remove"}, 2, "unknown action 'remove'"},
        {{"history", "-n", "x"}, 2, "-n needs a non-negative whole number"},
        {{"history", "add", "a", "b", "c", "d", "--json"}, 2, "'add' takes neither"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(cli(c.args), c.status);
        EXPECT_THAT(read_file(err_file()), ::testing::HasSubstr(c.message));
    }

    fs::create_directories(file().parent_path());
    vorlane::testing::write_file(file(), "[]");
    EXPECT_EQ(cli({"history", "add", "a", "b", "c", "d"}), 1);
    EXPECT_THAT(read_file(err_file()),
                ::testing::HasSubstr("'history/vorlane_data.json': the top-level JSON value is an "
                                     "array, not an object"));
    EXPECT_EQ(cli({"history"}), 1);
    EXPECT_EQ(read_file(file()), "[]");

    vorlane::testing::write_file(file(), "{");
    std::string out;
    EXPECT_EQ(cli({"history"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_THAT(read_file(err_file()), ::testing::HasSubstr("is not valid JSON"));
}

TEST_F(LedgraCli, HistoryThatIsNotJsonIsKeptAsideWithAWarning) {
    fs::create_directories(file().parent_path());
    const std::string bad = "{\"recent\": [[\"old\", \"a\", \"f\", \"s\"]";  // cut short
    vorlane::testing::write_file(file(), bad);
    ASSERT_EQ(cli({"history", "add", "t", "a", "f", "s"}), 0);
    const std::string err = read_file(err_file());
    EXPECT_THAT(err,
                ::testing::HasSubstr("warning: 'history/vorlane_data.json' was not valid JSON"));
    const auto at = err.find("kept in '");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string aside = err.substr(at + 9, err.find('\'', at + 9) - at - 9);
    EXPECT_THAT(aside, ::testing::StartsWith("history/vorlane_data.json.corrupt-"));
    EXPECT_EQ(read_file(dir_.path() / aside), bad);
    std::string out;
    ASSERT_EQ(cli({"history"}, &out), 0);
    EXPECT_EQ(out, "t\ta\tf\ts\n");
}

TEST_F(LedgraCli, FileSizeLimitFailsTheAppendWithAClearError) {
    ASSERT_EQ(cli({"history", "add", "t", "a", "f", "s"}), 0);
    const std::string before = read_file(file());
    // Room for the old file, not for the new one: the write fails instead of the kernel ending
    // the program with SIGXFSZ.
    const std::string limit = std::to_string(before.size() + 8);
    const int status = run_command(
        "cd " + shell_quote(dir_.path().string()) + " && prlimit --fsize=" + limit + " " +
        VORLANE_CLI + " history add t2 a2 f2 s2 2>" + shell_quote(err_file().string()));
    EXPECT_EQ(status, 1);
    EXPECT_THAT(read_file(err_file()),
                ::testing::HasSubstr("cannot write 'history/vorlane_data.json': File too large"));
    EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace vorlane::ledgra
