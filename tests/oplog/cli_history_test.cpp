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

}  // namespace
}  // namespace vorlane::ledgra
