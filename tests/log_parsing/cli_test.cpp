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

TEST(LogCli, JobsGiveTheSameReport) {
    const std::string sample = "'" + std::string(VORLANE_SOURCE_DIR) + "/samples/access.log'";
    std::string one, four, out;
    ASSERT_EQ(run("log " + sample + " --json --jobs 1", &one, false), 0);
    ASSERT_EQ(run("log " + sample + " --json --jobs=4", &four, false), 0);
    EXPECT_EQ(one, four);
    for (const char* bad : {"0", "-2", "many", "3x", "257"}) {
        EXPECT_EQ(run("log " + sample + " --jobs " + bad, &out), 2) << bad;
        EXPECT_NE(out.find("--jobs"), std::string::npos) << out;
    }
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

namespace vorlane::testing {
namespace {

// A "fields" mapping reads JSON logs that use other key names (Caddy's nested request object).
TEST(LogCli, JsonFieldMappingReadsCaddyLogs) {
    TempDir dir;
    std::string config = read_file(shipped_config());
    config +=
        "  json_log:\n"
        "    pattern: '\\{'\n"
        "    fields:\n"
        "      url: request.uri\n"
        "      client_ip: request.client_ip\n"
        "      method: request.method\n"
        "      status_code: status\n"
        "      user_agent: request.headers.User-Agent\n";
    const auto config_path = (dir.path() / "caddy.yaml").string();
    write_file(config_path, config);
    std::string out;
    ASSERT_EQ(run("log '" + log_fixture("caddy.log") + "' --json --config '" + config_path + "'",
                  &out, false),
              0)
        << out;
    const auto v = nlohmann::json::parse(out);
    ASSERT_TRUE(v.contains("/index.html")) << out;
    const auto& sources = v["/index.html"]["source_ips"];
    ASSERT_EQ(sources.size(), 1u);
    const auto& source = sources.begin().value();
    EXPECT_EQ(source["methods"]["GET"], 1);
    EXPECT_EQ(source["status_codes"]["200"], 1);
    EXPECT_EQ(source["UA"]["Mozilla/5.0"], 1);
    EXPECT_TRUE(v.contains("/q?id=' union select 1--"));
    EXPECT_EQ(v["_global_stats"]["danger_total"], 1);

    // A broken catalogue stops the command and names the file and the entry.
    write_file(config_path, "log_formats:\n  nginx_access: '(unclosed'\n");
    EXPECT_EQ(run("log '" + log_fixture("caddy.log") + "' --config '" + config_path + "'", &out),
              1);
    EXPECT_NE(out.find("caddy.yaml"), std::string::npos) << out;
    EXPECT_NE(out.find("nginx_access"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorlane::testing
