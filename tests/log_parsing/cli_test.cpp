// SPDX-License-Identifier: Apache-2.0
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

TEST(LogCli, JsonLogsWithoutRequestsFailAndSayWhatToMap) {
    std::string out;
    EXPECT_EQ(run("log '" + log_fixture("app.jsonl") + "'", &out), 1) << out;
    EXPECT_NE(out.find("app.jsonl: 3 of 3 JSON lines hold no request field"), std::string::npos)
        << out;
    EXPECT_NE(out.find("level, ts, logger, msg"), std::string::npos) << out;
    EXPECT_NE(out.find("\"parsers: json_log: fields:\" in " + shipped_config()), std::string::npos)
        << out;

    // A log with a few such lines runs, and says which lines it left out and why.
    TempDir dir;
    const auto log = (dir.path() / "mixed.json").string();
    write_file(log,
               "{\"RequestPath\":\"/a\",\"ClientHost\":\"192.0.2.1\",\"DownstreamStatus\":200}\n"
               "{\"msg\":\"config reloaded\"}\n"
               "{\"RequestPath\":\"/b\",\"ClientHost\":\"192.0.2.1\",\"DownstreamStatus\":404}\n");
    ASSERT_EQ(run("log '" + log + "' --json", &out, false), 0) << out;
    const auto v = nlohmann::json::parse(out);
    EXPECT_EQ(v["_global_stats"]["request_total"], 2);
    EXPECT_EQ(v["_run"]["lines_parsed"], 2);
    EXPECT_EQ(v["_run"]["lines_skipped"], 1);
    ASSERT_EQ(v["_run"]["skipped_samples"].size(), 1u);
    EXPECT_EQ(v["_run"]["skipped_samples"][0]["line"], 2);
    EXPECT_EQ(v["_run"]["skipped_samples"][0]["reason"], lumeno::json_unmapped_reason);
    EXPECT_EQ(run("log '" + log + "'", &out), 0) << out;
    EXPECT_NE(out.find(lumeno::json_unmapped_reason), std::string::npos) << out;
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

namespace vorlane::testing {
namespace {

// The catalogue in use is named: in the summary, and on standard error beside --json.
TEST(LogCli, TheSummaryNamesTheCatalogueItUsed) {
    const std::string sample = "'" + std::string(VORLANE_SOURCE_DIR) + "/samples/access.log'";
    std::string out;
    ASSERT_EQ(run("log " + sample, &out, false), 0) << out;
    EXPECT_NE(out.find("log formats from          " + shipped_config() + "\n"), std::string::npos)
        << out;

    TempDir dir;
    const auto copy = (dir.path() / "mine.yaml").string();
    write_file(copy, read_file(shipped_config()));
    const auto err = (dir.path() / "err.txt").string();
    ASSERT_EQ(run_command("cd / && '" + cli() + "' log " + sample + " --json --config '" + copy +
                              "' 2>'" + err + "'",
                          &out),
              0);
    EXPECT_TRUE(nlohmann::json::accept(out));
    EXPECT_EQ(read_file(err), "vorlane-cli log: log formats from " + copy + "\n");
}

// Runs `command` with standard output and standard error on a pseudo-terminal and returns what
// the terminal showed; false when util-linux's script is missing.
bool under_terminal(const std::string& command, std::string* shown) {
    if (run_command("command -v script >/dev/null 2>&1") != 0)
        return false;
    TempDir dir;
    const auto sh = (dir.path() / "run.sh").string();
    write_file(sh, "cd / && VORLANE_CONFIG='" + shipped_config() + "' " + command + "\n");
    run_command("script -qfec 'sh " + sh + "' /dev/null </dev/null", shown);
    return true;
}

// A log of `n` access lines, large enough to be read in several ranges.
std::string big_log(const TempDir& dir, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "192.0.2." + std::to_string(i % 200) +
                " - - [01/May/2024:13:45:" + std::to_string(10 + i % 50) + " +0800] \"GET /p" +
                std::to_string(i % 500) + "?x=" + std::to_string(i) + " HTTP/1.1\" 200 " +
                std::to_string(i % 999) + " \"-\" \"curl/8.0\"\n";
    auto path = (dir.path() / "big.log").string();
    write_file(path, text);
    return path;
}

TEST(LogCli, ProgressLineOnATerminalOnly) {
    TempDir dir;
    const std::string log = big_log(dir, 50000);
    const std::string out = (dir.path() / "out.txt").string();
    const std::string command =
        "'" + cli() + "' log '" + log + "' --type nginx_access -o '" + out + "'";
    std::string shown;
    if (!under_terminal(command, &shown))
        GTEST_SKIP() << "script (util-linux) is not installed";
    // Drawn with a carriage return from the start of the file, and wiped at the end.
    EXPECT_NE(shown.find("\rvorlane-cli log: 0 B / "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" lines/s"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
    EXPECT_NE(read_file(out).find("lines parsed              50000"), std::string::npos);

    // Standard error into a file (standard output still on the terminal): not a trace of it.
    const std::string err = (dir.path() / "err.txt").string();
    ASSERT_TRUE(under_terminal(command + " 2>'" + err + "'", &shown));
    EXPECT_EQ(read_file(err), "");
    EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
    // A pipe is no terminal either.
    ASSERT_EQ(run("log '" + log + "' --type nginx_access -o /dev/null", &shown), 0);
    EXPECT_EQ(shown, "");
}

}  // namespace
}  // namespace vorlane::testing

namespace vorlane::testing {
namespace {

// Standard input (a redirected file, a pipe) and a named pipe, plain or compressed, with one or
// several workers: the table of the file itself read by one worker.
TEST(LogCli, StandardInputAndPipesGiveTheTableOfTheFile) {
    TempDir dir;
    const std::string log = big_log(dir, 20000);
    const std::string gz = (dir.path() / "big.log.1.gz").string();
    const std::string zst = (dir.path() / "big.log.2.zst").string();
    ASSERT_EQ(run_command("gzip -n -c '" + log + "' >'" + gz + "' && zstd -q -c '" + log + "' >'" +
                          zst + "'"),
              0);
    const std::string reference = (dir.path() / "reference.json").string();
    std::string out;
    ASSERT_EQ(run("log '" + log + "' --jobs 1 --stats '" + reference + "' -o /dev/null", &out), 0)
        << out;
    const std::string stats = (dir.path() / "stats.json").string();
    const std::string fifo = (dir.path() / "fifo").string();
    const std::string env = "cd / && VORLANE_CONFIG='" + shipped_config() + "' '" + cli() + "' ";
    for (const std::string& file : {log, gz, zst})
        for (const std::string feed : {"<", "pipe", "fifo"})
            for (const char* jobs : {"1", "4"}) {
                const std::string options =
                    " --jobs " + std::string(jobs) + " --stats '" + stats + "' -o /dev/null";
                int status;
                if (feed == "<")
                    status = run("log -" + options + " <'" + file + "'", &out);
                else if (feed == "pipe")
                    status = run_command(
                        "cat '" + file + "' | (" + env + "log -" + options + ") 2>&1", &out);
                else  // a named pipe given as a file, as <(zcat ...) gives one
                    status = run_command("rm -f '" + fifo + "' && mkfifo '" + fifo + "' && (cat '" +
                                             file + "' >'" + fifo + "' &) && " + env + "log '" +
                                             fifo + "'" + options + " 2>&1",
                                         &out);
                ASSERT_EQ(status, 0) << file << " " << feed << " " << jobs << ": " << out;
                EXPECT_EQ(read_file(stats), read_file(reference))
                    << file << " " << feed << " jobs " << jobs;
            }
}

// Several files and standard input as one log: each guessed on its own and named in "_run".
TEST(LogCli, SeveralInputsAreOneLogAndTheRunSaysWhichWereRead) {
    TempDir dir;
    const std::string gz = (dir.path() / "iis.log.1.gz").string();
    ASSERT_EQ(run_command("gzip -n -c '" + log_fixture("iis_w3c.log") + "' >'" + gz + "'"), 0);
    std::string out;
    ASSERT_EQ(run("log '" + log_fixture("haproxy.log") + "' - '" + gz + "' --json <'" +
                      log_fixture("json.log") + "'",
                  &out, false),
              0)
        << out;
    const auto v = nlohmann::json::parse(out);
    const auto& r = v["_run"];
    ASSERT_EQ(r["inputs"].size(), 3u);
    EXPECT_EQ(r["inputs"][0]["log_type"], "haproxy_access");
    EXPECT_EQ(r["inputs"][1]["file"], "-");
    EXPECT_EQ(r["inputs"][1]["log_type"], "json_log");
    EXPECT_EQ(r["inputs"][2]["compression"], "gzip");
    EXPECT_EQ(r["inputs"][2]["log_type"], "iis_log");
    EXPECT_EQ(r["log_types"], nlohmann::json({"haproxy_access", "json_log", "iis_log"}));
    std::uint64_t parsed = 0;
    for (const auto& in : r["inputs"])
        parsed += in["lines_parsed"].get<std::uint64_t>();
    EXPECT_EQ(r["lines_parsed"], parsed);
    EXPECT_EQ(v["_global_stats"]["request_total"], parsed);
    EXPECT_TRUE(r["completed"]);
}

}  // namespace
}  // namespace vorlane::testing
