// SPDX-License-Identifier: Apache-2.0
// vorlane-cli prompts as a user runs it: records or a URI list in, separated prompts out.

#include <gmock/gmock.h>

#include "model/json.h"
#include "prompting/sagrin.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using vorlane::testing::cli;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;
namespace json = vorlane::json;
namespace sagrin = vorlane::sagrin;

std::vector<std::string> split_prompts(const std::string& out) {
    std::vector<std::string> prompts;
    std::size_t start = 0, end;
    while ((end = out.find("\n\f\n", start)) != std::string::npos) {
        prompts.push_back(out.substr(start, end - start));
        start = end + 3;
    }
    EXPECT_EQ(start, out.size()) << "text after the last separator";
    return prompts;
}

std::string record_line(const std::string& type, const std::string& uri, const std::string& body) {
    vorlane::HttpRecord r;
    r.http_type = type;
    r.uri = uri;
    r.method = type == "Request" ? "POST" : "";
    r.ip = "Unknown";
    r.headers = vorlane::HeaderMap{{"Host", "example.test"}};
    r.file_data = body;
    json::Value v = json::to_value(r);
    v.erase("session_data");
    return json::dump(v) + "\n";
}

TEST(CliPrompts, RequestsOfARecordsFile) {
    TempDir dir;
    const auto file = (dir.path() / "records.jsonl").string();
    write_file(file, record_line("Request", "/a?x=%3Cb%3E", "4142") +
                         record_line("Response", "/a", "4f4b") +  // responses are left out
                         record_line("Request", "/b", "") + record_line("Request", "/a?x=<b>", ""));
    std::vector<sagrin::RequestEntry> entries;
    for (const auto& [uri, body] :
         {std::pair{"/a?x=%3Cb%3E", "4142"}, {"/b", ""}, {"/a?x=<b>", ""}})
        entries.push_back({uri, "POST", vorlane::HeaderMap{{"Host", "example.test"}}, body});

    std::string out;
    ASSERT_EQ(run_command(cli() + " prompts --headers --body --url '" + file + "'", &out), 0);
    EXPECT_EQ(split_prompts(out),
              sagrin::prepare_ai_analysis_data_all(entries, {true, true, true}));
    ASSERT_EQ(run_command(cli() + " prompts --body - < '" + file + "'", &out), 0);
    EXPECT_EQ(split_prompts(out),
              sagrin::prepare_ai_analysis_data_all(entries, {false, false, true}));
    // --url alone: distinct decoded URIs, "/a?x=<b>" once.
    ASSERT_EQ(run_command(cli() + " prompts --url --json '" + file + "'", &out), 0);
    const auto prompts = json::Value::parse(out);
    EXPECT_EQ(
        prompts,
        json::Value(std::vector<std::string>{sagrin::build_prompt_log({"", "/a?x=<b>", "/b"})}));
}

TEST(CliPrompts, LogUris) {
    TempDir dir;
    const auto file = (dir.path() / "uris.txt").string();
    std::string lines;
    for (int i = 0; i < 3; ++i)
        lines += std::string(600, static_cast<char>('a' + i)) + "\r\n\n";
    write_file(file, lines);
    std::string out;
    ASSERT_EQ(run_command(cli() + " prompts --log-uris '" + file + "'", &out), 0);
    const std::string a(600, 'a'), b(600, 'b'), c(600, 'c');
    EXPECT_EQ(split_prompts(out), (std::vector<std::string>{sagrin::build_prompt_log({"", a, b}),
                                                            sagrin::build_prompt_log({c})}));
    write_file(file, "");
    ASSERT_EQ(run_command(cli() + " prompts --log-uris '" + file + "' --json", &out), 0);
    EXPECT_EQ(out, "[]\n");
    ASSERT_EQ(run_command(cli() + " prompts --log-uris '" + file + "'", &out), 0);
    EXPECT_EQ(out, "");
}

TEST(CliPrompts, Errors) {
    TempDir dir;
    const auto file = (dir.path() / "records.jsonl").string();
    write_file(file, record_line("Request", "/a", "41 4"));
    std::string out;
    EXPECT_EQ(run_command(cli() + " prompts --body '" + file + "' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr("request 1: the body is not hexadecimal"));
    write_file(file, "[]\n");
    EXPECT_EQ(run_command(cli() + " prompts '" + file + "' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr(file + ":1: record is array"));
    EXPECT_EQ(run_command(cli() + " prompts 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " prompts --log-uris x --url 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " prompts --log-uris x y 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " prompts --log-uris '" + file + "-missing' 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr("cannot open"));
    EXPECT_EQ(run_command(cli() + " prompts --help", &out), 0);
    EXPECT_THAT(out, HasSubstr("\\n\\f\\n"));
}

}  // namespace
