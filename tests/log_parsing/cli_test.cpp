// vorlane-cli log and guess as a user runs them.

#include <nlohmann/json.hpp>

#include "lumeno_test_support.h"

namespace vorlane::testing {
namespace {

std::string cli() {
    return (binary_dir() / "bin" / "vorlane-cli").string();
}

// Runs in a directory without config.yaml, with the shipped catalogue named explicitly.
int run(const std::string& args, std::string* out, bool with_stderr = true) {
    return run_command("cd / && VORLANE_CONFIG='" + shipped_config() + "' '" + cli() + "' " + args +
                           (with_stderr ? " 2>&1" : " 2>/dev/null"),
                       out);
}

TEST(LogCli, SummaryOfTheBundledSample) {
    std::string out;
    ASSERT_EQ(run("log '" + std::string(VORLANE_SOURCE_DIR) + "/samples/access.log'", &out), 0)
        << out;
    EXPECT_NE(out.find("(guessed)"), std::string::npos) << out;
    EXPECT_NE(out.find("lines parsed              13"), std::string::npos) << out;
    EXPECT_NE(out.find("requests                  13"), std::string::npos) << out;
    EXPECT_NE(out.find("requests with findings"), std::string::npos) << out;
}

TEST(LogCli, GuessAndJson) {
    std::string out;
    ASSERT_EQ(run("guess '" + log_fixture("haproxy.log") + "'", &out, false), 0);
    EXPECT_EQ(out, "haproxy_access\n");
    ASSERT_EQ(run("log '" + log_fixture("iis_w3c.log") + "' --json", &out, false), 0) << out;
    const auto v = nlohmann::json::parse(out);
    EXPECT_EQ(v["_global_stats"]["request_total"], 5);
    EXPECT_EQ(v["_global_stats"].size(), 5u);
    EXPECT_EQ(run("log '" + log_fixture("iis_w3c.log") + "' --type bogus", &out), 2);
    EXPECT_EQ(run("log /nonexistent.log", &out), 1);
    EXPECT_NE(out.find("/nonexistent.log"), std::string::npos);
}

TEST(LogCli, FailedRunExitsNonZeroAndMarksItsStatsIncomplete) {
    TempDir dir;
    const auto log = (dir.path() / "bad.json").string();
    const auto stats = (dir.path() / "stats.json").string();
    write_file(log, "{\"url\":\"/a\"}\nnot json\n{\"url\":\"/b\"}\n");
    std::string out;
    EXPECT_EQ(run("log '" + log + "' --type json_log --stats '" + stats + "'", &out), 1);
    EXPECT_NE(out.find("bad.json:2:"), std::string::npos) << out;
    const auto v = nlohmann::json::parse(read_file(stats));
    EXPECT_FALSE(v.contains("_global_stats"));
    EXPECT_EQ(v["_incomplete"]["line"], 2);
    EXPECT_EQ(v["/a"]["count"], 1);
    EXPECT_FALSE(v.contains("/b"));
}

TEST(LogCli, SkippedLinesAreShown) {
    TempDir dir;
    const auto log = (dir.path() / "mixed.log").string();
    write_file(
        log, std::string(
                 R"(192.0.2.1 - - [01/May/2024:13:45:10 +0800] "GET /a HTTP/1.1" 200 5 "-" "ua")") +
                 "\nthis is no access line\n");
    std::string out;
    ASSERT_EQ(run("log '" + log + "' --type nginx_access", &out), 0) << out;
    EXPECT_NE(out.find("lines skipped             1"), std::string::npos) << out;
    EXPECT_NE(out.find("line 2: this is no access line"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorlane::testing
