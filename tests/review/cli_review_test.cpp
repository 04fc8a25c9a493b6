// SPDX-License-Identifier: Apache-2.0
// vorlane-cli review against a chat endpoint on 127.0.0.1 that the test starts.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm_server.h"
#include "tests/replay/test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* key = "sk-cli-1a2b3c4d5e6f";

std::string cli() {
    if (const char* other = std::getenv("VORLANE_CLI"))
        return other;
    return (binary_dir() / "bin" / "vorlane-cli").string();
}

std::string record_json(const std::string& uri) {
    return R"({"http_type":"Request","uri":")" + uri + R"(","url":"http://shop.test)" + uri +
           R"(","method":"GET","ip":"Unknown","stream_id":"0","headers":{"Accept":"*/*"},)"
           R"("file_data":"","http_version":"HTTP/1.1","response_phrase":null,)"
           R"("response_code":null,"request_time":"Unknown","session_data":null})";
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Answers each prompt with its length, so that an answer shows which prompt it belongs to.
void answer_length(const ChatRequest& req, ChatConnection& c) {
    const std::string prompt =
        nlohmann::json::parse(req.body).at("messages").at(0).at("content").get<std::string>();
    c.write(stream_head());
    c.write(delta_event("prompt of " + std::to_string(prompt.size()) + " bytes"));
    c.write("data: [DONE]\n\n");
}

class CliReview : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "VORLANE_CA_BUNDLE"})
            ::unsetenv(name);
        records = write("records.jsonl", record_json("/a?id=1%27") + "\n" +
                                             record_json("/search?q=%3Cscript%3E") + "\n" +
                                             record_json("/etc/../passwd") + "\n");
        config = write("config.yaml", "review:\n  model: tiny\n");
    }
    std::string write(const std::string& name, const std::string& content) {
        const auto p = dir.path() / name;
        write_file(p, content);
        return p.string();
    }
    // Runs a command of vorlane-cli with the key in the environment; standard error in *err.
    int run(const std::string& args, std::string* out, std::string* err) {
        const auto err_path = dir.path() / "err.txt";
        const int status = run_command(std::string("VORLANE_LLM_API_KEY=") + key + " " + cli() +
                                           " " + args + " 2>" + err_path.string(),
                                       out);
        *err = read_file(err_path);
        return status;
    }
    // The prompts the prompts command prints for the same arguments.
    std::vector<std::string> prompts(const std::string& args) {
        std::string out, err;
        EXPECT_EQ(run("prompts " + args + " --json", &out, &err), 0) << err;
        return nlohmann::json::parse(out).get<std::vector<std::string>>();
    }
    TempDir dir;
    std::string records, config;
};

TEST_F(CliReview, SendsThePromptsOfThePromptsCommand) {
    ChatServer server(answer_length);
    std::string out, err;
    // --url with --headers: one prompt per request (--url alone lists the URIs in one prompt).
    ASSERT_EQ(run("review " + records + " --url --headers --config " + config + " --endpoint " +
                      server.base_url() + " --jobs 2",
                  &out, &err),
              0)
        << err;
    const auto expected = prompts(records + " --url --headers");
    ASSERT_EQ(expected.size(), 3u);
    const auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), expected.size()) << out;
    std::vector<std::string> sent;
    for (const auto& r : server.requests()) {
        const auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body.at("model"), "tiny");
        sent.push_back(body.at("messages").at(0).at("content"));
    }
    EXPECT_THAT(sent, ::testing::UnorderedElementsAreArray(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("index"), i);
        EXPECT_EQ(lines[i].at("prompt_characters"), characters(expected[i]));
        EXPECT_EQ(lines[i].at("answer"),
                  "prompt of " + std::to_string(expected[i].size()) + " bytes");
        EXPECT_TRUE(lines[i].at("error").is_null());
        EXPECT_TRUE(lines[i].at("ms").is_number_integer());
    }
    EXPECT_THAT(out + err, Not(HasSubstr(key)));
}

TEST_F(CliReview, SendsTheChunksOfAUriList) {
    ChatServer server(answer_length);
    const std::string uris = write("uris.txt", "/a\n/b?x=%27\n");
    std::string out, err;
    ASSERT_EQ(run("review --log-uris " + uris + " --config " + config + " --endpoint " +
                      server.base_url() + " --model other",
                  &out, &err),
              0)
        << err;
    const auto expected = prompts("--log-uris " + uris);
    const auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto body = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(body.at("model"), "other");
    EXPECT_EQ(body.at("messages").at(0).at("content"), expected.at(0));
    EXPECT_EQ(lines[0].at("answer"), "prompt of " + std::to_string(expected[0].size()) + " bytes");
}

TEST_F(CliReview, TheEndpointCanComeFromTheConfig) {
    ChatServer server(answer_length);
    const std::string own = write("own.yaml", "review:\n  base_url: " + server.base_url() +
                                                  "/v1\n  api_key_env: OTHER_KEY\n");
    std::string out, err;
    ASSERT_EQ(run("review " + records + " --config " + own, &out, &err), 0) << err;
    EXPECT_EQ(json_lines(out).size(), 3u);
    // The key of the default variable is not sent when the settings name another.
    for (const auto& r : server.requests())
        EXPECT_EQ(r.header("Authorization"), "");
}

TEST_F(CliReview, WithoutAnEndpointItSaysHowToTurnItOn) {
    std::string out, err;
    EXPECT_EQ(run("review " + records + " --config " + config, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr("review: base_url"));
    EXPECT_THAT(err, HasSubstr("config.yaml"));
    EXPECT_THAT(err, HasSubstr("--endpoint URL"));
}

TEST_F(CliReview, DryRunSendsNothing) {
    ChatServer server(answer_length);
    std::string out, err;
    ASSERT_EQ(run("review " + records + " --headers --config " + config + " --endpoint " +
                      server.base_url() + " --dry-run",
                  &out, &err),
              0)
        << err;
    const auto expected = prompts(records + " --headers");
    std::size_t total = 0;
    for (const auto& p : expected)
        total += characters(p);
    const auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(lines[0].at("endpoint"), server.base_url() + "/v1/chat/completions");
    EXPECT_EQ(lines[0].at("prompts"), expected.size());
    EXPECT_EQ(lines[0].at("characters"), total);
    EXPECT_EQ(lines[0].at("api_key_set"), true);
    EXPECT_THAT(out, Not(HasSubstr(key)));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliReview, AWrongKeyFailsWithTheEndpointsMessageAndNoKey) {
    ChatServer server([](const ChatRequest& req, ChatConnection& c) {
        c.write(http_answer(
            401,
            nlohmann::json{{"error", {{"message", "invalid key " + req.header("Authorization")}}}}
                .dump()));
    });
    std::string out, err;
    EXPECT_EQ(run("review " + records + " --config " + config + " --endpoint " + server.base_url(),
                  &out, &err),
              1);
    const auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_TRUE(l.at("answer").is_null());
        EXPECT_THAT(l.at("error").get<std::string>(),
                    HasSubstr("HTTP 401 from " + server.base_url() +
                              "/v1/chat/completions: invalid key Bearer [redacted]"));
        EXPECT_EQ(l.at("status"), 401);
    }
    EXPECT_THAT(err, HasSubstr("3 of 3 prompts failed"));
    EXPECT_THAT(out, Not(HasSubstr(key)));
    EXPECT_THAT(err, Not(HasSubstr(key)));
}

TEST_F(CliReview, CacertNamesTheTrustedAuthority) {
    const Certificate cert = make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer server(
        [](const ReceivedRequest&) {
            return http_response(200, "OK", {{"Content-Type", "application/json"}},
                                 plain_completion("over TLS"));
        },
        &cert);
    const std::string ca = write("ca.pem", cert.cert_pem);
    const std::string common = "review --log-uris " + write("uris.txt", "/x\n") + " --config " +
                               config + " --endpoint " + server.url("");
    std::string out, err;
    EXPECT_EQ(run(common, &out, &err), 1);
    EXPECT_THAT(json_lines(out).at(0).at("error").get<std::string>(), HasSubstr("certificate"));
    EXPECT_TRUE(server.requests().empty());

    ASSERT_EQ(run(common + " --cacert " + ca, &out, &err), 0) << err;
    EXPECT_EQ(json_lines(out).at(0).at("answer"), "over TLS");
}

TEST_F(CliReview, BadCommandLines) {
    for (const std::string& args : {std::string("review " + records + " --jobs 0"),
                                    std::string("review"), std::string("review --log-uris x --url"),
                                    std::string("review " + records + " --retries x")}) {
        SCOPED_TRACE(args);
        std::string out, err;
        EXPECT_EQ(run(args + " --config " + config, &out, &err), 2);
        EXPECT_THAT(err, HasSubstr("Usage: vorlane-cli review"));
    }
}

}  // namespace
}  // namespace vorlane::testing
