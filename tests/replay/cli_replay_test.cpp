// SPDX-License-Identifier: Apache-2.0
// vorlane-cli replay against a server on 127.0.0.1 that the test starts.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "model/json.h"
#include "test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

// VORLANE_CLI names another build of the program (an installed one, say).
std::string cli() {
    if (const char* other = std::getenv("VORLANE_CLI"))
        return other;
    return (binary_dir() / "bin" / "vorlane-cli").string();
}

std::string record_json(const std::string& method, const std::string& url,
                        const std::string& file_data = "",
                        const std::string& headers = R"({"Accept":"text/plain"})") {
    return R"({"http_type":"Request","uri":"/","url":")" + url + R"(","method":")" + method +
           R"(","ip":"Unknown","stream_id":"0","headers":)" + headers + R"(,"file_data":")" +
           file_data +
           R"(","http_version":"HTTP/1.1","response_phrase":null,"response_code":null,)"
           R"("request_time":"Unknown","session_data":null})";
}

class CliReplay : public ::testing::Test {
protected:
    void SetUp() override { clear_proxy_environment(); }
    std::string write(const std::string& name, const std::string& content) {
        const auto p = dir.path() / name;
        write_file(p, content);
        return p.string();
    }
    // Runs the command with its standard error in err.txt.
    int run(const std::string& args, std::string* out, std::string* err = nullptr) {
        const auto err_path = dir.path() / "err.txt";
        const int status = run_command(cli() + " replay " + args + " 2>" + err_path.string(), out);
        if (err)
            *err = read_file(err_path);
        return status;
    }
    TempDir dir;
};

std::string hello(const ReceivedRequest& req) {
    return http_response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}},
                         "got " + req.body);
}

TEST_F(CliReplay, PrintsTheResponseText) {
    TestServer server(hello);
    std::string out;
    ASSERT_EQ(run(write("get.json", record_json("GET", server.url("/x"))), &out), 0);
    EXPECT_EQ(out,
              "HTTP/1.1 200\nContent-Type: text/plain; charset=utf-8\nContent-Length: 4\n"
              "Connection: close\n\ngot ");
    EXPECT_EQ(server.requests().at(0).header("Accept"), "text/plain");

    // A POST record read from standard input.
    const std::string post = write("post.json", record_json("POST", server.url("/p"), "4869"));
    ASSERT_EQ(run("- < " + post, &out), 0);
    EXPECT_TRUE(out.ends_with("\n\ngot Hi")) << out;

    // One line of a JSON Lines file.
    const std::string lines =
        write("records.jsonl", record_json("PUT", server.url("/1")) + "\n" +
                                   record_json("GET", server.url("/2")) + "\n");
    ASSERT_EQ(run(lines + " --line 2", &out), 0);
    EXPECT_EQ(server.requests().back().request_line, "GET /2 HTTP/1.1");
}

// A record that is not replayed must not pass for a replay: nothing is sent or printed, a
// note names the method, and the exit status is 1.
TEST_F(CliReplay, OtherMethodsAreRefusedWithANote) {
    TestServer server(hello);
    for (const std::string method : {"PUT", "HEAD", "DELETE", "get", "Post"}) {
        std::string out, err;
        const std::string rec = write("other.json", record_json(method, server.url("/x")));
        EXPECT_EQ(run(rec, &out, &err), 1) << method;
        EXPECT_EQ(out, "") << method;
        EXPECT_NE(err.find("other.json: method '" + method + "' is not replayed"),
                  std::string::npos)
            << err;
        EXPECT_EQ(run(rec + " -o " + (dir.path() / "out.txt").string(), &out, &err), 1);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.txt")) << method;

        // The JSON answer still says what happened, on standard output.
        ASSERT_EQ(run(rec + " --json", &out, &err), 1) << method;
        const auto v = json::Value::parse(out);
        EXPECT_EQ(v["replayed"], false);
        EXPECT_EQ(v["method"], method);
        EXPECT_NE(err.find("is not replayed"), std::string::npos) << err;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliReplay, FailuresAndMistakesSetTheExitStatus) {
    TestServer server(hello);
    std::string out, err;
    const std::string bad = write("bad.json", record_json("POST", server.url("/x"), "zz"));
    EXPECT_EQ(run(bad, &out, &err), 1);
    EXPECT_NE(err.find("bad.json"), std::string::npos) << err;
    EXPECT_NE(err.find("file_data"), std::string::npos) << err;
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(run(write("file.json", record_json("GET", "file:///etc/passwd")), &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Protocol \"file\""), std::string::npos) << err;

    EXPECT_EQ(run(write("broken.json", "{not json"), &out, &err), 1);
    EXPECT_NE(err.find("broken.json"), std::string::npos) << err;
    EXPECT_EQ(run((dir.path() / "missing.json").string(), &out, &err), 1);
    EXPECT_EQ(run(bad + " --timeout 0", &out, &err), 2);
    EXPECT_EQ(run(bad + " --bogus", &out, &err), 2);
    EXPECT_EQ(run("", &out, &err), 2);
}

TEST_F(CliReplay, ProxyAndJsonOutput) {
    TestServer proxy([](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "application/json"}}, "{}");
    });
    const std::string url = "http://127.0.0.1:1/via";  // only the proxy can answer
    std::string out;
    ASSERT_EQ(run(write("get.json", record_json("GET", url)) +
                      " --json --proxy-http http://127.0.0.1:" + std::to_string(proxy.port()),
                  &out),
              0);
    const auto v = json::Value::parse(out);
    EXPECT_EQ(v["replayed"], true);
    EXPECT_EQ(v["failed"], false);
    EXPECT_EQ(v["text"],
              "HTTP/1.1 200\nContent-Type: application/json\nContent-Length: 2\n"
              "Connection: close\n\n{}");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].request_line, "GET " + url + " HTTP/1.1");
}

TEST_F(CliReplay, TrustsTheGivenAuthority) {
    const Certificate cert = make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer server(hello, &cert);
    const std::string rec = write("tls.json", record_json("GET", server.url("/tls")));
    std::string out, err;
    EXPECT_EQ(run(rec, &out, &err), 1);
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    EXPECT_EQ(run(rec + " --cacert " + write("ca.pem", cert.cert_pem), &out, &err), 0) << err;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200\n")) << out;
}

}  // namespace
}  // namespace vorlane::testing
