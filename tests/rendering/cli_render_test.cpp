// SPDX-License-Identifier: Apache-2.0
// vorlane-cli render as a user runs it, on record files like 'capture --records' writes.

#include <gmock/gmock.h>

#include "model/json.h"
#include "rendering/vistel.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using vorlane::testing::cli;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;
namespace json = vorlane::json;

// The golden cases' records as a JSON Lines file, session list left out as capture does.
std::vector<vorlane::HttpRecord> golden_records(const std::filesystem::path& jsonl) {
    const auto cases = json::Value::parse(
        read_file(vorlane::testing::tests_dir() / "golden" / "rendering" / "cases.json"));
    std::vector<vorlane::HttpRecord> records;
    std::string lines;
    for (const auto& c : cases) {
        records.push_back(json::record_from_value(c.at("record")));
        json::Value v = json::to_value(records.back());
        v.erase("session_data");
        lines += json::dump(v) + "\n";
        if (records.size() == 2)
            lines += "\n";  // blank lines are skipped
    }
    write_file(jsonl, lines);
    return records;
}

TEST(CliRender, TextsJsonAndStandardInput) {
    TempDir dir;
    const auto file = dir.path() / "records.jsonl";
    const auto records = golden_records(file);
    std::string expected, expected_shown;
    json::Value array = json::Value::array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        expected += (i ? "\n" : "") + vorlane::vistel::visual_output(records[i], false);
        expected_shown += (i ? "\n" : "") + vorlane::vistel::visual_output(records[i], true);
        array.push_back(vorlane::vistel::visual_output(records[i], false));
    }
    std::string out;
    EXPECT_EQ(run_command(cli() + " render '" + file.string() + "'", &out), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(run_command(cli() + " render --show-body - < '" + file.string() + "'", &out), 0);
    EXPECT_EQ(out, expected_shown);
    EXPECT_EQ(run_command(cli() + " render --json '" + file.string() + "'", &out), 0);
    EXPECT_EQ(json::Value::parse(out), array);
    const auto written = dir.path() / "out.txt";
    EXPECT_EQ(
        run_command(cli() + " render '" + file.string() + "' -o '" + written.string() + "'", &out),
        0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(written), expected);

    write_file(file, "");
    EXPECT_EQ(run_command(cli() + " render --json '" + file.string() + "'", &out), 0);
    EXPECT_EQ(out, "[]\n");
}

TEST(CliRender, ErrorsNameFileAndLine) {
    TempDir dir;
    const auto file = dir.path() / "bad.jsonl";
    const std::string good = R"({"http_type":"Request","ip":"","headers":{},"file_data":""})";
    std::string out;
    write_file(file, good + "\n{not json\n");
    EXPECT_EQ(run_command(cli() + " render '" + file.string() + "' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr(file.string() + ":2: not a JSON record"));
    write_file(file, good + "\n" + R"({"http_type":"Request","ip":"","headers":[]})" + "\n");
    EXPECT_EQ(run_command(cli() + " render '" + file.string() + "' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr(":2: record key \"headers\" is array"));
    // An absent body cannot be decoded, but it can be shown as stored.
    write_file(file, R"({"http_type":"Request","ip":"","stream_id":"4","headers":{}})");
    EXPECT_EQ(run_command(cli() + " render '" + file.string() + "' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr(":1: record of stream 4: no body to decode"));
    EXPECT_EQ(run_command(cli() + " render --show-body '" + file.string() + "'", &out), 0);
    EXPECT_THAT(out, ::testing::EndsWith("\n\n\nNone\n"));
    EXPECT_EQ(run_command(cli() + " render '" + (dir.path() / "none").string() + "' 2>&1", &out),
              1);
    EXPECT_THAT(out, HasSubstr("cannot open"));
    EXPECT_EQ(run_command(cli() + " render 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " render a b 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " render --help", &out), 0);
    EXPECT_THAT(out, HasSubstr("--show-body"));
}

}  // namespace
