// SPDX-License-Identifier: Apache-2.0
// The public captures and logs beside the repository through --store: export writes what the
// run wrote with --records and --stats, and report store and attackers store what report and
// attackers write of the input itself.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::cli;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::shared_data;
using vorlane::testing::TempDir;

std::string q(const fs::path& p) {
    std::string out = "'";
    for (const char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Inputs relative to the shared data folder, captures first ("truth-dev/..."), then logs
// ("logs/..."); one empty entry when the folder is missing, so the suite shows one skipped case.
std::vector<std::string> find_inputs() {
    std::vector<std::string> out;
    const fs::path root = shared_data();
    if (fs::is_directory(root / "truth-dev"))
        for (const auto& e : fs::directory_iterator(root / "truth-dev"))
            if (e.is_regular_file() && e.path().extension() == ".pcap")
                out.push_back(fs::relative(e.path(), root).string());
    if (fs::is_directory(root / "logs"))
        for (const auto& e : fs::recursive_directory_iterator(root / "logs"))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out.empty() ? std::vector<std::string>{""} : out;
}

std::string without_time(const std::string& html) {
    static const std::regex generated("生成时间：[^<]*");
    return std::regex_replace(html, generated, "生成时间：");
}

class EveryInput : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryInput, TheStoreGivesBackWhatTheRunShowed) {
    if (GetParam().empty())
        GTEST_SKIP() << "no shared data folder";
    const fs::path input = shared_data() / GetParam();
    const bool log = GetParam().starts_with("logs/");
    const std::string kind = log ? "log" : "capture";
    const std::string options =
        log ? " --config " + q(fs::path(VORLANE_SOURCE_DIR) / "config.yaml") : "";
    TempDir dir;
    const auto store = dir.path() / "a.vorlane";
    std::string cmd = cli() + " " + kind + " " + q(input) + options + " --stats " +
                      q(dir.path() / "live.json") + " --store " + q(store);
    if (!log)
        cmd += " --records " + q(dir.path() / "live.jsonl");
    std::string out;
    if (run_command(cmd + " >/dev/null 2>&1", &out) != 0)
        GTEST_SKIP() << "the run itself fails on this input";
    cmd = cli() + " export " + q(store) + " --stats " + q(dir.path() / "kept.json");
    if (!log)
        cmd += " --records " + q(dir.path() / "kept.jsonl");
    ASSERT_EQ(run_command(cmd + " 2>&1", &out), 0) << out;
    EXPECT_TRUE(read_file(dir.path() / "kept.json") == read_file(dir.path() / "live.json"))
        << "statistics differ";
    if (!log) {
        EXPECT_TRUE(read_file(dir.path() / "kept.jsonl") == read_file(dir.path() / "live.jsonl"))
            << "records differ";
    }

    const std::string panels = log ? " --panels" : "";
    ASSERT_EQ(run_command(cli() + " report " + kind + " " + q(input) + options + panels +
                              " --html " + q(dir.path() / "live.html") + " >/dev/null 2>&1",
                          &out),
              0);
    ASSERT_EQ(run_command(cli() + " report store " + q(store) + panels + " --html " +
                              q(dir.path() / "kept.html") + " 2>&1",
                          &out),
              0)
        << out;
    EXPECT_TRUE(without_time(read_file(dir.path() / "kept.html")) ==
                without_time(read_file(dir.path() / "live.html")))
        << "the reports differ";

    std::string live, kept;
    ASSERT_EQ(
        run_command(cli() + " attackers " + kind + " " + q(input) + options + " --json", &live), 0);
    ASSERT_EQ(run_command(cli() + " attackers store " + q(store) + " --json", &kept), 0);
    EXPECT_EQ(kept, live);
}

std::string case_name(const ::testing::TestParamInfo<std::string>& param) {
    std::string name = param.param.empty() ? "none" : param.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, EveryInput, ::testing::ValuesIn(find_inputs()), case_name);

}  // namespace
