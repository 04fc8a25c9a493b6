// SPDX-License-Identifier: Apache-2.0
// --store on capture, packets and log, read back by export and show: what export writes is
// what the run itself wrote with --records and --stats, byte for byte, on every committed
// fixture capture and log.

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "store/vorlane_store.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using vorlane::testing::cli;
using vorlane::testing::fixture;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::TempDir;

std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

std::string config() {
    return " --config " + q(std::filesystem::path(VORLANE_SOURCE_DIR) / "config.yaml");
}

// Exports `store` and compares with the live outputs (either may be empty: not compared).
void expect_export_matches(const TempDir& dir, const std::filesystem::path& store,
                           const std::filesystem::path& records,
                           const std::filesystem::path& stats) {
    const auto ex_records = dir.path() / "export.jsonl";
    const auto ex_stats = dir.path() / "export.json";
    std::string cmd = cli() + " export " + q(store);
    if (!records.empty())
        cmd += " --records " + q(ex_records);
    cmd += " --stats " + q(ex_stats);
    std::string out;
    ASSERT_EQ(run_command(cmd + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
    if (!records.empty()) {
        EXPECT_TRUE(read_file(ex_records) == read_file(records)) << "records differ";
    }
    EXPECT_TRUE(read_file(ex_stats) == read_file(stats)) << "statistics differ";
}

TEST(StoreCli, ExportWritesWhatEveryCaptureRunWrote) {
    struct Run {
        std::string capture, args;
    };
    std::vector<Run> runs;
    for (const char* c : {"http.pcapng", "http_layers.pcapng", "http_linked.pcapng",
                          "http_more.pcapng", "http_bodies.pcapng", "outcomes.pcapng"})
        for (const char* how : {"capture", "capture --road fields", "packets"})
            runs.push_back({c, how});
    const std::string keys = " --keylog " + q(fixture("https.keys"));
    runs.push_back({"https.pcapng", "capture" + keys});
    runs.push_back({"https.pcapng", "packets" + keys});
    for (const Run& r : runs) {
        SCOPED_TRACE(r.capture + " " + r.args);
        TempDir dir;
        const auto records = dir.path() / "live.jsonl";
        const auto stats = dir.path() / "live.json";
        const auto store = dir.path() / "run.vorlane";
        std::string out;
        ASSERT_EQ(run_command(cli() + " " + r.args + " " + q(fixture(r.capture)) + " --records " +
                                  q(records) + " --stats " + q(stats) + " --store " + q(store),
                              &out),
                  0);
        EXPECT_FALSE(read_file(records).empty());
        expect_export_matches(dir, store, records, stats);

        ASSERT_EQ(run_command(cli() + " show --json " + q(store), &out), 0);
        const auto meta = nlohmann::json::parse(out);
        EXPECT_TRUE(meta["complete"].get<bool>());
        EXPECT_EQ(meta["schema"], vorlane::store::schema_version);
        EXPECT_EQ(meta["command"], r.args.substr(0, r.args.find(' ')));
        EXPECT_EQ(meta["sources"][0]["size"].get<std::uintmax_t>(),
                  std::filesystem::file_size(fixture(r.capture)));
        EXPECT_EQ(meta["sources"][0]["sha256"].get<std::string>().size(), 64u);
        const std::string lines = read_file(records);
        EXPECT_EQ(meta["records"].get<std::size_t>(),
                  static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')));
        EXPECT_TRUE(meta["summary"]["requests"].is_number());
    }
}

TEST(StoreCli, ExportWritesWhatEveryLogRunWrote) {
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(fixture("logs")))
        if (e.path().extension() == ".log")
            logs.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(fixture("logs/rotated")))
        logs.push_back(e.path());
    ASSERT_GE(logs.size(), 10u);
    for (const auto& log : logs) {
        SCOPED_TRACE(log.filename().string());
        TempDir dir;
        const auto stats = dir.path() / "live.json";
        const auto store = dir.path() / "log.vorlane";
        std::string out;
        ASSERT_EQ(run_command(cli() + " log " + q(log) + config() + " --stats " + q(stats) +
                                  " --store " + q(store),
                              &out),
                  0);
        expect_export_matches(dir, store, {}, stats);
        ASSERT_EQ(run_command(cli() + " export " + q(store) + " --records " +
                                  q(dir.path() / "r.jsonl") + " 2>&1",
                              &out),
                  2);
        EXPECT_THAT(out, HasSubstr("holds a log's table and no records"));
    }
}

// The body fixture's records carry what the body scanner found: export keeps it.
TEST(StoreCli, ExportKeepsTheBodyFindingsOfTheRecords) {
    TempDir dir;
    const auto records = dir.path() / "live.jsonl";
    const auto store = dir.path() / "b.vorlane";
    std::string out;
    ASSERT_EQ(run_command(cli() + " capture " + q(fixture("http_bodies.pcapng")) + " --records " +
                              q(records) + " --store " + q(store),
                          &out),
              0);
    const std::string live = read_file(records);
    ASSERT_THAT(live, HasSubstr("\"body_findings\":[{\"part\":\"body"));
    ASSERT_THAT(live, HasSubstr("\"decoding\":"));
    ASSERT_EQ(run_command(cli() + " export " + q(store) + " --records -", &out), 0);
    EXPECT_TRUE(out == live) << "records differ";
}

std::string without_time(const std::string& html) {
    static const std::regex generated("生成时间：[^<]*");
    return std::regex_replace(html, generated, "生成时间：");
}

// report store writes the report of the run that made the store: attack outcomes, attackers
// and (with --panels) a log's insight panels included.
TEST(StoreCli, ReportOfAStoreIsTheReportOfItsRun) {
    struct Case {
        std::string kind, input;
        std::string options;  // of the run, live and with --store
        bool panels = false;  // --panels to both reports
    };
    const std::string keys = " --keylog " + q(fixture("https.keys"));
    const std::vector<Case> cases = {
        {"capture", "http.pcapng", "", false},
        {"capture", "outcomes.pcapng", "", false},
        {"capture", "http_bodies.pcapng", "", false},
        {"capture", "https.pcapng", keys, false},
        {"log", "logs/apache_combined.log", config(), false},
        {"log", "logs/outcomes.log", config(), false},
        {"log", "logs/outcomes.log", config(), true},
        {"log", "logs/panels_combined.log", config(), true},
        {"log", "logs/panels_w3c_timing.log", config(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + (c.panels ? " --panels" : ""));
        TempDir dir;
        const auto live = dir.path() / "live.html";
        const auto kept = dir.path() / "kept.html";
        const auto store = dir.path() / "a.vorlane";
        const std::string input = q(fixture(c.input)) + c.options;
        const std::string panels = c.panels ? " --panels" : "";
        std::string out;
        ASSERT_EQ(run_command(cli() + " report " + c.kind + " " + input + panels + " --html " +
                                  q(live) + " 2>&1",
                              &out),
                  0)
            << out;
        ASSERT_EQ(run_command(cli() + " " + c.kind + " " + input + " --store " + q(store) +
                                  " >/dev/null 2>&1",
                              &out),
                  0);
        ASSERT_EQ(run_command(
                      cli() + " report store " + q(store) + panels + " --html " + q(kept) + " 2>&1",
                      &out),
                  0)
            << out;
        const std::string want = without_time(read_file(live));
        const std::string got = without_time(read_file(kept));
        EXPECT_TRUE(got == want) << "the reports differ";
        if (c.input.find("outcomes") != std::string::npos) {
            EXPECT_THAT(got, HasSubstr("<h2>攻击者</h2>"));
        }
    }
    // A capture's store keeps no panels to show.
    TempDir dir;
    const auto store = dir.path() / "c.vorlane";
    std::string out;
    ASSERT_EQ(run_command(cli() + " capture " + q(fixture("http.pcapng")) + " --store " + q(store) +
                              " >/dev/null",
                          &out),
              0);
    EXPECT_EQ(run_command(cli() + " report store " + q(store) + " --panels --html " +
                              q(dir.path() / "r.html") + " 2>&1",
                          &out),
              1);
    EXPECT_THAT(out, HasSubstr(store.string() + ": the store keeps no insight panels"));
}

// attackers store lists what the run that made the store would: text and JSON.
TEST(StoreCli, AttackersOfAStoreAreThoseOfItsRun) {
    struct Case {
        std::string kind, input;
    };
    for (const Case& c : std::vector<Case>{{"capture", "outcomes.pcapng"},
                                           {"capture", "http.pcapng"},
                                           {"log", "logs/outcomes.log"}}) {
        SCOPED_TRACE(c.kind + " " + c.input);
        TempDir dir;
        const auto store = dir.path() / "a.vorlane";
        const std::string input = q(fixture(c.input));
        const std::string cfg = c.kind == "log" ? config() : "";
        std::string out;
        ASSERT_EQ(run_command(cli() + " " + c.kind + " " + input + cfg + " --store " + q(store) +
                                  " >/dev/null 2>&1",
                              &out),
                  0);
        for (const char* json : {"", " --json"}) {
            std::string live, kept;
            ASSERT_EQ(run_command(cli() + " attackers " + c.kind + " " + input + cfg + json, &live),
                      0);
            ASSERT_EQ(run_command(cli() + " attackers store " + q(store) + json, &kept), 0);
            EXPECT_EQ(kept, live) << json;
        }
        ASSERT_EQ(run_command(cli() + " show --json " + q(store), &out), 0);
        const auto meta = nlohmann::json::parse(out);
        EXPECT_TRUE(meta["attacks"].is_number());
        EXPECT_EQ(meta["panels"].get<bool>(), c.kind == "log");
    }
}

TEST(StoreCli, ShowSaysWhatTheStoreHoldsAndWhenTheRunDidNotFinish) {
    TempDir dir;
    const auto store = dir.path() / "s.vorlane";
    std::string out;
    ASSERT_EQ(
        run_command(cli() + " capture " + q(fixture("http.pcapng")) + " --store " + q(store), &out),
        0);
    ASSERT_EQ(run_command(cli() + " show " + q(store), &out), 0);
    EXPECT_THAT(out, HasSubstr(": capture store, schema 4\n"));
    EXPECT_THAT(out, HasSubstr("records: 16\n"));
    EXPECT_THAT(out, HasSubstr("URLs: 8\n"));
    EXPECT_THAT(out, HasSubstr("attacks: 3\n"));
    EXPECT_THAT(out, HasSubstr("SHA-256 "));
    EXPECT_THAT(out, HasSubstr("  requests: 8\n"));

    // The summary row is what a run writes last: without it the store is incomplete.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM summary", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(run_command(cli() + " show " + q(store), &out), 0);
    EXPECT_THAT(out, HasSubstr("capture store, schema 4, incomplete (the run did not finish)"));
    ASSERT_EQ(run_command(cli() + " show --json " + q(store), &out), 0);
    EXPECT_FALSE(nlohmann::json::parse(out)["complete"].get<bool>());
    ASSERT_EQ(run_command(cli() + " export " + q(store) + " --records " +
                              q(dir.path() / "r.jsonl") + " 2>&1",
                          &out),
              0);
    EXPECT_THAT(out, HasSubstr("the run did not finish; what it stored is written"));
}

TEST(StoreCli, FilesThatAreNoStoreFailWithTheirName) {
    TempDir dir;
    const auto bad = dir.path() / "bad.vorlane";
    vorlane::testing::write_file(bad, "GET / HTTP/1.1\r\n\r\n");
    std::string out;
    EXPECT_EQ(run_command(cli() + " show " + q(bad) + " 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr(bad.string() + ": not a Vorlane store (file is not a database)"));
    EXPECT_EQ(run_command(cli() + " export " + q(bad) + " --stats - 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr("not a Vorlane store"));
    EXPECT_EQ(
        run_command(cli() + " capture " + q(fixture("http.pcapng")) + " --store - 2>&1", &out), 2);
    EXPECT_THAT(out, HasSubstr("--store needs a file"));
    EXPECT_EQ(run_command(cli() + " capture --lines " + q(fixture("http.pcapng")) + " --store " +
                              q(dir.path() / "l.vorlane") + " 2>&1",
                          &out),
              2);
    EXPECT_THAT(out, HasSubstr("--lines and --store exclude each other"));
}

}  // namespace
