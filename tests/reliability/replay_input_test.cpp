// SPDX-License-Identifier: Apache-2.0
// A recorded request cannot turn the replay against the machine: only http and https are sent,
// also after a redirect, and the body of an answer is bounded.

#include <string>

#include <gtest/gtest.h>

#include "replay/kestrix.h"
#include "tests/replay/test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

TEST(ReplaySchemes, OnlyHttpAndHttpsAreSent) {
    TempDir dir;
    write_file(dir.path() / "secret.txt", "top secret\n");
    const std::string file_url = "file://" + (dir.path() / "secret.txt").string();
    for (const std::string& url :
         {file_url, "FILE://" + (dir.path() / "secret.txt").string(),
          std::string("gopher://127.0.0.1:1/_x"), std::string("dict://127.0.0.1:1/d"),
          std::string("ftp://127.0.0.1:1/f"), std::string("ldap://127.0.0.1:1/"),
          std::string("telnet://127.0.0.1:1"), std::string("scp://127.0.0.1/etc/passwd")}) {
        const kestrix::Outcome o = kestrix::send_request(url, {}, std::nullopt, {});
        EXPECT_TRUE(o.failed) << url;
        EXPECT_NE(o.text.find("not supported"), std::string::npos) << url << ": " << o.text;
        EXPECT_EQ(o.text.find("top secret"), std::string::npos) << url;
    }
}

TEST(ReplaySchemes, RedirectToAnotherSchemeIsNotFollowed) {
    TempDir dir;
    write_file(dir.path() / "secret.txt", "top secret\n");
    const std::string target = "file://" + (dir.path() / "secret.txt").string();
    TestServer server([&](const ReceivedRequest&) {
        return http_response(302, "Found", {{"Location", target}}, "");
    });
    const kestrix::Outcome o = kestrix::send_request(server.url("/"), {}, std::nullopt, {});
    EXPECT_TRUE(o.failed) << o.text;
    EXPECT_EQ(o.text.find("top secret"), std::string::npos) << o.text;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ReplayBodyBound, LargerBodyIsCutAtTheBoundAndSaysSo) {
    const std::string big(kestrix::default_max_body_bytes + 4096, 'z');
    TestServer server([&](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, big);
    });
    const kestrix::Outcome o = kestrix::send_request(server.url("/big"), {}, std::nullopt, {});
    ASSERT_FALSE(o.failed) << o.text.substr(0, 300);
    EXPECT_EQ(o.text.rfind("HTTP/1.1 200\n", 0), 0u);
    const std::string note =
        "\n[响应体过长，只显示前 " + std::to_string(kestrix::default_max_body_bytes) + " 字节]";
    ASSERT_GT(o.text.size(), note.size());
    EXPECT_EQ(o.text.substr(o.text.size() - note.size()), note);
    EXPECT_LT(o.text.size(), kestrix::default_max_body_bytes + 1024);

    kestrix::ReplayOptions small;
    small.max_body_bytes = 1000;
    const kestrix::Outcome cut =
        kestrix::send_request(server.url("/big"), {}, std::nullopt, {}, small);
    ASSERT_FALSE(cut.failed) << cut.text.substr(0, 300);
    EXPECT_NE(cut.text.find(std::string(1000, 'z') + "\n[响应体过长，只显示前 1000 字节]"),
              std::string::npos);
    EXPECT_EQ(cut.text.find(std::string(1001, 'z')), std::string::npos);
}

TEST(ReplayBodyBound, BodyWithinTheBoundIsWhole) {
    TestServer server([&](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "text/plain"}}, "exactly");
    });
    kestrix::ReplayOptions options;
    options.max_body_bytes = 7;
    const kestrix::Outcome o =
        kestrix::send_request(server.url("/"), {}, std::nullopt, {}, options);
    ASSERT_FALSE(o.failed) << o.text;
    EXPECT_EQ(o.text.substr(o.text.size() - 8), "\nexactly");
}

}  // namespace
}  // namespace vorlane::testing
