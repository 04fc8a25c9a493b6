// SPDX-License-Identifier: Apache-2.0
// quillon against a chat endpoint of the test's own on 127.0.0.1.

#include "review/quillon.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm_server.h"
#include "model/error.h"
#include "tests/replay/test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* key_env = "VORLANE_TEST_LLM_KEY";
constexpr const char* key = "sk-test-9f8e7d6c5b4a";

class Review : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "VORLANE_CA_BUNDLE"})
            ::unsetenv(name);
        ::setenv(key_env, key, 1);
        options.retry_delay = 10ms;
        options.first_token_timeout = 10s;
        options.total_timeout = 20s;
    }
    quillon::Settings settings_for(const ChatServer& server) const {
        quillon::Settings s;
        s.base_url = server.base_url();
        s.model = "test-model";
        s.api_key_env = key_env;
        return s;
    }
    quillon::Options options;
};

// The content of the one user message of a request.
std::string prompt_of(const ChatRequest& req) {
    return nlohmann::json::parse(req.body).at("messages").at(0).at("content").get<std::string>();
}

TEST_F(Review, StreamedAnswerArrivesPieceByPiece) {
    ChatServer server([](const ChatRequest&, ChatConnection& c) {
        c.write(stream_head());
        c.write(event(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})"));
        for (const char* piece : {"可疑", " request", "s\n"}) {
            c.sleep(20ms);
            c.write(delta_event(piece));
        }
        c.write(event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
        c.write("data: [DONE]\n\n");
    });
    quillon::Settings settings = settings_for(server);
    settings.temperature = 0.25;
    settings.max_tokens = 64;
    std::vector<std::string> deltas;
    const quillon::Answer a = quillon::ask(settings, "检查 /a?id=1'", options,
                                           [&](std::size_t index, std::string_view d) {
                                               EXPECT_EQ(index, 0u);
                                               deltas.emplace_back(d);
                                           });
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_EQ(a.text, "可疑 requests\n");
    EXPECT_EQ(deltas, (std::vector<std::string>{"可疑", " request", "s\n"}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.attempts, 1u);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + key);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body.at("model"), "test-model");
    EXPECT_EQ(body.at("messages"),
              nlohmann::json::parse(R"([{"role":"user","content":"检查 /a?id=1'"}])"));
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("temperature"), 0.25);
    EXPECT_EQ(body.at("max_tokens"), 64);
}

// A plain JSON answer is read whether it was asked for or the server ignored "stream".
TEST_F(Review, PlainAnswerIsRead) {
    ChatServer server([](const ChatRequest&, ChatConnection& c) {
        c.write(http_answer(200, plain_completion("没有发现攻击")));
    });
    for (const bool stream : {false, true}) {
        quillon::Settings settings = settings_for(server);
        settings.stream = stream;
        std::string deltas;
        const quillon::Answer a = quillon::ask(
            settings, "p", options, [&](std::size_t, std::string_view d) { deltas += d; });
        EXPECT_FALSE(a.failed) << a.text;
        EXPECT_EQ(a.text, "没有发现攻击");
        EXPECT_EQ(deltas, "没有发现攻击");
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body).at("stream"), false);
    EXPECT_FALSE(nlohmann::json::parse(reqs[0].body).contains("temperature"));
}

TEST_F(Review, BaseUrlForms) {
    EXPECT_EQ(quillon::endpoint_url("http://127.0.0.1:8080"),
              "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(quillon::endpoint_url("http://127.0.0.1:11434/v1/"),
              "http://127.0.0.1:11434/v1/chat/completions");
    EXPECT_EQ(quillon::endpoint_url("https://llm.example/api/v1/chat/completions"),
              "https://llm.example/api/v1/chat/completions");
    EXPECT_EQ(quillon::endpoint_host("http://127.0.0.1:8080/v1"), "127.0.0.1:8080");
    EXPECT_EQ(quillon::endpoint_host("https://llm.example"), "llm.example");
    EXPECT_THROW_MSG(quillon::endpoint_url("ftp://x/"), ConfigError, "only http and https");
    EXPECT_THROW_MSG(quillon::endpoint_url("127.0.0.1:8080"), ConfigError, "rejected");
    // Credentials in the URL would be printed with it; the message does not repeat them.
    for (const char* url : {"http://user:s3cret@127.0.0.1:8080", "http://s3cret@127.0.0.1/"}) {
        try {
            quillon::endpoint_url(url);
            ADD_FAILURE() << url;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("user name or password"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST_F(Review, RetryAfterIsHonouredAfterA429) {
    std::atomic<int> calls{0};
    ChatServer server([&](const ChatRequest&, ChatConnection& c) {
        if (calls++ == 0)
            c.write(http_answer(429, R"({"error":{"message":"slow down","type":"rate"}})",
                                {{"Content-Type", "application/json"}, {"Retry-After", "1"}}));
        else
            c.write(http_answer(200, plain_completion("ok")));
    });
    const auto t0 = std::chrono::steady_clock::now();
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_EQ(a.text, "ok");
    EXPECT_EQ(a.attempts, 2u);
    // The server's wait, not the 10 ms back-off of the options.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(Review, ServerErrorsAreRetriedUpToTheBound) {
    std::atomic<int> calls{0};
    ChatServer server([&](const ChatRequest& req, ChatConnection& c) {
        const bool always = prompt_of(req) == "always";
        if (always || calls++ == 0)
            c.write(http_answer(500, R"({"error":"model crashed"})"));
        else
            c.write(http_answer(200, plain_completion("fine")));
    });
    quillon::Answer a = quillon::ask(settings_for(server), "once", options);
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_EQ(a.text, "fine");
    EXPECT_EQ(a.attempts, 2u);

    options.max_retries = 2;
    a = quillon::ask(settings_for(server), "always", options);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.attempts, 3u);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.text, "HTTP 500 from " + server.base_url() +
                          "/v1/chat/completions: model crashed (after 3 attempts)");
    EXPECT_EQ(server.requests().size(), 5u);
}

// A 4xx other than 429 is not retried; its message is the endpoint's own, and the key that
// the endpoint echoes back appears nowhere.
TEST_F(Review, WrongKeyGivesTheEndpointsMessageWithoutTheKey) {
    ChatServer server([](const ChatRequest& req, ChatConnection& c) {
        const std::string echoed = req.header("Authorization");
        c.write(http_answer(
            401, nlohmann::json{{"error",
                                 {{"message", "Incorrect API key provided (" + echoed + ")"},
                                  {"type", "invalid_request_error"}}}}
                     .dump()));
    });
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.attempts, 1u);
    EXPECT_EQ(a.status, 401);
    EXPECT_THAT(a.text, HasSubstr("HTTP 401"));
    EXPECT_THAT(a.text, HasSubstr("Incorrect API key provided (Bearer [redacted])"));
    EXPECT_THAT(a.text, Not(HasSubstr(key)));
}

// The key inside an answer, split across deltas, is replaced in the answer and in the deltas.
TEST_F(Review, KeyInAStreamedAnswerIsRedacted) {
    ChatServer server([](const ChatRequest&, ChatConnection& c) {
        c.write(stream_head());
        const std::string k = key;
        c.write(delta_event("your key is " + k.substr(0, 5)));
        c.write(delta_event(k.substr(5) + " and " + k.substr(0, 3)));
        c.write(delta_event("x, again " + k));
        c.write("data: [DONE]\n\n");
    });
    std::string deltas;
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options,
                                           [&](std::size_t, std::string_view d) { deltas += d; });
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_EQ(a.text, "your key is [redacted] and sk-x, again [redacted]");
    EXPECT_EQ(deltas, a.text);
}

struct FailureCase {
    const char* name;
    std::function<void(const ChatRequest&, ChatConnection&)> handler;
    const char* expected;  // a part of the failure text
};

// Each case: a failure comes back as text, after one attempt, and nothing is retried.
TEST_F(Review, BrokenAnswersFailAsText) {
    const std::vector<FailureCase> cases = {
        {"never answers", [](const ChatRequest&, ChatConnection& c) { c.sleep(60s); },
         "within 300 milliseconds (the first-token time limit)"},
        {"head, then no content",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(stream_head());
             c.write(event(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
             c.sleep(60s);
         },
         "the first-token time limit"},
        {"malformed event",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(stream_head());
             c.write(delta_event("fine so far"));
             c.write("data: {\"choices\":[{\"delta\":{\"content\":\"x\"\n\n");
         },
         "malformed event from the endpoint"},
        {"stream without end mark",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(stream_head());
             c.write(delta_event("half an ans"));
         },
         "ended before its end mark ([DONE]) after 11 bytes of content"},
        {"error event",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(stream_head());
             c.write(event(R"({"error":{"message":"model is not loaded"}})"));
         },
         "the endpoint reported an error: model is not loaded"},
        {"plain answer without content",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(http_answer(200, R"({"choices":[]})"));
         },
         "holds no choices[0].message.content"},
        {"not JSON",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(http_answer(200, "<html>gateway</html>", {{"Content-Type", "text/html"}}));
         },
         "the endpoint's answer is not JSON"},
        {"404 with a text body",
         [](const ChatRequest&, ChatConnection& c) {
             c.write(http_answer(404, "404 page not found", {{"Content-Type", "text/plain"}}));
         },
         "/v1/chat/completions: 404 page not found"},
    };
    options.first_token_timeout = 300ms;
    for (const FailureCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        ChatServer server(fc.handler);
        const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
        EXPECT_TRUE(a.failed);
        EXPECT_THAT(a.text, HasSubstr(fc.expected));
        EXPECT_EQ(a.attempts, 1u);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

void stream_forever(const ChatRequest&, ChatConnection& c) {
    c.write(stream_head());
    while (c.write(delta_event("token ")) && c.sleep(5ms)) {
    }
}

TEST_F(Review, EndlessStreamEndsAtTheTotalTimeLimit) {
    ChatServer server(stream_forever);
    options.total_timeout = 400ms;
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
    EXPECT_TRUE(a.failed);
    EXPECT_THAT(a.text, HasSubstr("timed out"));
}

TEST_F(Review, EndlessStreamIsCutAtTheAnswerLimit) {
    ChatServer server(stream_forever);
    options.max_answer_bytes = 100;
    std::string deltas;
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options,
                                           [&](std::size_t, std::string_view d) { deltas += d; });
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_TRUE(a.cut);
    EXPECT_EQ(a.text.size(), 100u);
    EXPECT_TRUE(a.text.starts_with("token token "));
    EXPECT_EQ(deltas, a.text);
}

// A cut never splits a character.
TEST_F(Review, PlainAnswerIsCutAtACharacterBoundary) {
    ChatServer server([](const ChatRequest&, ChatConnection& c) {
        c.write(http_answer(200, plain_completion("ab安全")));
    });
    options.max_answer_bytes = 4;  // "ab" and one byte of the three of 安
    const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_TRUE(a.cut);
    EXPECT_EQ(a.text, "ab");
}

TEST_F(Review, CancelStopsAStreamAndABackOff) {
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    {
        ChatServer server(stream_forever);
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancel = true;
        });
        const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
        canceller.join();
        EXPECT_TRUE(a.failed);
        EXPECT_EQ(a.text, "cancelled");
    }
    cancel = false;
    {
        ChatServer server([](const ChatRequest&, ChatConnection& c) {
            c.write(http_answer(503, R"({"error":"busy"})",
                                {{"Content-Type", "application/json"}, {"Retry-After", "3600"}}));
        });
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancel = true;
        });
        const quillon::Answer a = quillon::ask(settings_for(server), "p", options);
        canceller.join();
        EXPECT_TRUE(a.failed);
        EXPECT_EQ(a.text, "cancelled");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Set before the start: nothing is sent.
    ChatServer server(stream_forever);
    const auto answers = quillon::ask_all(settings_for(server), {"a", "b", "c"}, options);
    for (const auto& a : answers)
        EXPECT_EQ(a.text, "cancelled");
    EXPECT_TRUE(server.requests().empty());
}

// Later prompts answer sooner, yet the answers come back in the prompts' order, and no more
// than the configured number are in flight.
TEST_F(Review, SeveralPromptsKeepTheirOrder) {
    ChatServer server([](const ChatRequest& req, ChatConnection& c) {
        const std::string prompt = prompt_of(req);
        const int n = std::stoi(prompt.substr(1));
        c.sleep(std::chrono::milliseconds(50 * (8 - n)));
        c.write(stream_head());
        c.write(delta_event("answer to " + prompt));
        c.write("data: [DONE]\n\n");
    });
    std::vector<std::string> prompts;
    for (int i = 0; i < 8; ++i)
        prompts.push_back("p" + std::to_string(i));
    options.concurrency = 3;
    std::mutex mutex;
    std::vector<std::string> seen(prompts.size());
    const auto answers = quillon::ask_all(settings_for(server), prompts, options,
                                          [&](std::size_t i, std::string_view d) {
                                              const std::lock_guard lock(mutex);
                                              seen.at(i) += d;
                                          });
    ASSERT_EQ(answers.size(), prompts.size());
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        EXPECT_FALSE(answers[i].failed) << answers[i].text;
        EXPECT_EQ(answers[i].text, "answer to " + prompts[i]);
        EXPECT_EQ(seen[i], answers[i].text);
    }
    EXPECT_EQ(server.requests().size(), prompts.size());
    EXPECT_LE(server.most_at_once(), 3);
    EXPECT_GE(server.most_at_once(), 2);
}

TEST_F(Review, WithoutABaseUrlTheReviewIsOff) {
    quillon::Settings settings;
    const quillon::Answer a = quillon::ask(settings, "p", options);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.text, quillon::off_message());
    EXPECT_THAT(a.text, HasSubstr("review: base_url"));
    EXPECT_THAT(a.text, HasSubstr("--endpoint"));
}

TEST_F(Review, RefusedConnectionFailsWithTheClientsMessage) {
    int port = 0;
    {
        ChatServer gone([](const ChatRequest&, ChatConnection&) {});
        port = gone.port();
    }
    quillon::Settings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(port);
    settings.api_key_env = key_env;
    options.max_retries = 1;
    const quillon::Answer a = quillon::ask(settings, "p", options);
    EXPECT_TRUE(a.failed);
    EXPECT_THAT(a.text, HasSubstr("onnect"));
    EXPECT_EQ(a.attempts, 2u);
    EXPECT_EQ(a.status, 0);
}

TEST_F(Review, RetryAfterForms) {
    EXPECT_EQ(quillon::retry_after("7"), std::chrono::milliseconds(7000));
    EXPECT_EQ(quillon::retry_after(" 0 "), std::chrono::milliseconds(0));
    EXPECT_EQ(quillon::retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::chrono::milliseconds(0));
    const auto later = quillon::retry_after("Fri, 01 Jan 2100 00:00:00 GMT");
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(*later, std::chrono::hours(24 * 365));
    EXPECT_EQ(quillon::retry_after("soon"), std::nullopt);
    EXPECT_EQ(quillon::retry_after(""), std::nullopt);
}

// TLS stays verified: a certificate that no trusted authority signed is refused before anything
// is sent; the authority given in the options or in VORLANE_CA_BUNDLE is trusted.
TEST_F(Review, TlsIsVerified) {
    const Certificate cert = make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer server(
        [](const ReceivedRequest&) {
            return http_response(200, "OK", {{"Content-Type", "application/json"}},
                                 plain_completion("secure"));
        },
        &cert);
    quillon::Settings settings;
    settings.base_url = server.url("");
    settings.api_key_env = key_env;
    quillon::Answer a = quillon::ask(settings, "p", options);
    EXPECT_TRUE(a.failed);
    EXPECT_THAT(a.text, HasSubstr("certificate"));
    EXPECT_TRUE(server.requests().empty());

    TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    write_file(ca, cert.cert_pem);
    options.ca_file = ca.string();
    a = quillon::ask(settings, "p", options);
    EXPECT_FALSE(a.failed) << a.text;
    EXPECT_EQ(a.text, "secure");

    options.ca_file.reset();
    ::setenv("VORLANE_CA_BUNDLE", ca.c_str(), 1);
    a = quillon::ask(settings, "p", options);
    EXPECT_FALSE(a.failed) << a.text;
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].request_line, "POST /v1/chat/completions HTTP/1.1");
}

TEST_F(Review, ProxiesFromTheMapOrElseTheEnvironment) {
    TestServer proxy([](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "application/json"}},
                             plain_completion("through the proxy"));
    });
    const RefusedPort origin;  // nothing answers there: only the proxy can
    quillon::Settings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(origin.port());
    settings.api_key_env = key_env;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    options.max_retries = 0;

    options.proxies = {{"http", proxy_url}};
    quillon::Answer a = quillon::ask(settings, "p", options);
    EXPECT_EQ(a.text, "through the proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].request_line,
              "POST " + settings.base_url + "/v1/chat/completions HTTP/1.1");

    // The map names only https: the environment decides for http, here no proxy at all.
    options.proxies = {{"https", proxy_url}};
    EXPECT_TRUE(quillon::ask(settings, "p", options).failed);
    EXPECT_EQ(proxy.requests().size(), 1u);

    options.proxies.clear();
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    a = quillon::ask(settings, "p", options);
    EXPECT_EQ(a.text, "through the proxy");
    EXPECT_EQ(proxy.requests().size(), 2u);
}

class ReviewSettings : public ::testing::Test {
protected:
    std::string write(const std::string& content) {
        const auto p = dir.path() / "config.yaml";
        write_file(p, content);
        return p.string();
    }
    TempDir dir;
};

TEST_F(ReviewSettings, ReadsTheReviewKey) {
    const quillon::Settings s = quillon::load_settings(
        write("log_formats: {}\nreview:\n  base_url: http://127.0.0.1:8080\n  model: qwen\n"
              "  temperature: 0.1\n  max_tokens: 512\n  api_key_env: MY_KEY\n  stream: false\n"));
    EXPECT_EQ(s.base_url, "http://127.0.0.1:8080");
    EXPECT_EQ(s.model, "qwen");
    EXPECT_EQ(s.temperature, 0.1);
    EXPECT_EQ(s.max_tokens, 512);
    EXPECT_EQ(s.api_key_env, "MY_KEY");
    EXPECT_FALSE(s.stream);

    for (const std::string& off : {std::string("parsers: {}\n"), std::string("review:\n"),
                                   std::string("review:\n  base_url: ''\n")}) {
        const quillon::Settings d = quillon::load_settings(write(off));
        EXPECT_EQ(d.base_url, "");
        EXPECT_EQ(d.api_key_env, "VORLANE_LLM_API_KEY");
        EXPECT_TRUE(d.stream);
    }
    EXPECT_EQ(quillon::load_settings((dir.path() / "none.yaml").string()).base_url, "");

    // The shipped file: the review is off until a base URL is set.
    const quillon::Settings shipped =
        quillon::load_settings(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    EXPECT_EQ(shipped.base_url, "");
    EXPECT_EQ(shipped.api_key_env, "VORLANE_LLM_API_KEY");
}

TEST_F(ReviewSettings, RefusesBadValues) {
    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"review:\n  api_key: sk-123\n", ":2: review: api_key: the key is not read from a file"},
        {"review:\n  max_tokens: many\n", ":2: review: max_tokens: \"many\" is not of the right"},
        {"review:\n  temperature: -1\n", "review: temperature: needs a number of at least 0"},
        {"review:\n  base_url: ftp://x\n", "review: base_url: review URL \"ftp://x\" rejected"},
        {"review:\n  modle: x\n", "review: modle: unknown setting"},
        {"review: [1]\n", "\"review\" is not a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_THROW_MSG(quillon::load_settings(write(c.yaml)), ConfigError, c.message);
    }
    // The refused key's value is not in the message.
    try {
        quillon::load_settings(write("review:\n  api_key: sk-123\n"));
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("sk-123")));
    }
}

TEST(ReviewRedact, ReplacesEveryOccurrence) {
    EXPECT_EQ(quillon::redact("a KEY b KEYKEY", "KEY"), "a [redacted] b [redacted][redacted]");
    EXPECT_EQ(quillon::redact("nothing", ""), "nothing");
}

}  // namespace
}  // namespace vorlane::testing
