// SPDX-License-Identifier: Apache-2.0
// The whole road on a real capture: 'capture --records' writes the records, 'render' shows them
// and 'prompts' turns the requests into review prompts.

#include <algorithm>

#include <gmock/gmock.h>

#include "model/json.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorlane::testing::cli;
using vorlane::testing::read_file;
using vorlane::testing::run_command;
namespace json = vorlane::json;

class CaptureRoad : public ::testing::Test {
protected:
    void SetUp() override {
        records_ = (dir_.path() / "records.jsonl").string();
        ASSERT_EQ(
            run_command(cli() + " capture '" + vorlane::testing::fixture("http.pcapng").string() +
                        "' --records '" + records_ + "' >/dev/null"),
            0);
        const std::string lines = read_file(records_);
        std::size_t start = 0;
        while (start < lines.size()) {
            const auto end = lines.find('\n', start);
            types_.push_back(json::Value::parse(lines.substr(start, end - start)).at("http_type"));
            start = end == std::string::npos ? lines.size() : end + 1;
        }
        ASSERT_FALSE(types_.empty());
    }
    long requests() const { return std::count(types_.begin(), types_.end(), "Request"); }

    vorlane::testing::TempDir dir_;
    std::string records_;
    std::vector<std::string> types_;
};

TEST_F(CaptureRoad, RenderShowsEveryRecord) {
    std::string out;
    ASSERT_EQ(run_command(cli() + " render --json '" + records_ + "'", &out), 0);
    const auto texts = json::Value::parse(out);
    ASSERT_EQ(texts.size(), types_.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string text = texts[i];
        EXPECT_THAT(text, StartsWith("会话："));
        EXPECT_THAT(text, HasSubstr("\n" + std::string(50, '=') + "\n"));
        if (types_[i] == "Response")
            EXPECT_THAT(text, HasSubstr("\n响应的内容：🔗"));
        else
            EXPECT_THAT(text, HasSubstr("\n请求地址: 🔗http://127.0.0.1:18080/"));
    }
    // The form body of the POST shows as escaped bytes.
    ASSERT_EQ(run_command(cli() + " render '" + records_ + "'", &out), 0);
    EXPECT_THAT(out, HasSubstr("\nPOST /submit HTTP/1.1\n"));
    EXPECT_THAT(out, HasSubstr("b'name=vorlane&note=a|b\"c'"));
}

TEST_F(CaptureRoad, PromptsPerRequestAndUriChunks) {
    std::string out;
    ASSERT_EQ(run_command(cli() + " prompts --url --headers --body '" + records_ + "'", &out), 0);
    std::vector<std::string> prompts;
    for (std::size_t start = 0, end; (end = out.find("\n\f\n", start)) != std::string::npos;
         start = end + 3)
        prompts.push_back(out.substr(start, end - start));
    ASSERT_EQ(static_cast<long>(prompts.size()), requests());
    EXPECT_THAT(out, HasSubstr("- URI: /login?user=admin' union select 1--\n"));
    EXPECT_THAT(out, HasSubstr("- 请求头: Host: 127.0.0.1:18080\n"));
    EXPECT_THAT(out, HasSubstr("- 请求数据: \nname=vorlane&note=a|b\"c\n"));
    // URI only: one chunked prompt over the distinct URIs.
    ASSERT_EQ(run_command(cli() + " prompts --url --json '" + records_ + "'", &out), 0);
    const auto chunked = json::Value::parse(out);
    ASSERT_EQ(chunked.size(), 1u);
    EXPECT_THAT(chunked[0].get<std::string>(), HasSubstr("\nURI统计:\n- URI: \n- URI: /\n"));
}

}  // namespace
