// SPDX-License-Identifier: Apache-2.0
// Replays against real servers on 127.0.0.1 that the tests start themselves.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <openssl/crypto.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>

#include "model/error.h"
#include "model/text.h"
#include "replay/kestrix.h"
#include "test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::kestrix {
namespace {

using testing::Certificate;
using testing::http_response;
using testing::ReceivedRequest;
using testing::RefusedPort;
using testing::SilentPort;
using testing::TestServer;

std::string ok_text(const ReceivedRequest&) {
    return http_response(200, "OK", {{"Content-Type", "text/plain"}}, "ok");
}

HttpRecord record(const std::string& method, const std::string& url, HeaderMap headers = {},
                  OptText file_data = "") {
    HttpRecord r;
    r.http_type = "Request";
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    r.file_data = std::move(file_data);
    return r;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_proxy_environment(); }
    ReplayOptions quick() const {
        ReplayOptions o;
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.total_timeout = std::chrono::milliseconds(5000);
        return o;
    }
};

TEST_F(Replay, GetSendsTheMappedFieldsInOrderAndNoBody) {
    TestServer server(ok_text);
    HeaderMap headers;
    headers.insert_or_assign("X-First", "1");
    headers.insert_or_assign("Host", "replay.example");
    headers.insert_or_assign("User-Agent", "Recorded/1.0");
    headers.insert_or_assign("Cookie", "sid=abc; theme=dark");
    headers.insert_or_assign("X-Empty", "");
    headers.insert_or_assign("X-Last", "  spaced value");
    // Framing of a body that is not sent: left out, or the server would wait for it.
    headers.insert_or_assign("Content-Length", "10");
    headers.insert_or_assign("Transfer-Encoding", "chunked");
    const auto text = build_send(record("GET", server.url("/path?q=1&r=%20")), {}, quick());
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(*text,
              "HTTP/1.1 200\nContent-Type: text/plain\nContent-Length: 2\nConnection: close\n\nok");

    const auto text2 =
        build_send(record("GET", server.url("/path?q=1&r=%20"), headers), {}, quick());
    ASSERT_TRUE(text2.has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const ReceivedRequest& req = reqs[1];
    EXPECT_EQ(req.request_line, "GET /path?q=1&r=%20 HTTP/1.1");
    // The recorded fields keep their order among whatever the client adds, except Host, which
    // libcurl always writes straight after the request line.
    EXPECT_EQ(req.headers.front().first, "Host");
    std::vector<std::string> recorded;
    for (const auto& [n, v] : req.headers)
        if (headers.count(n))
            recorded.push_back(n + "=" + v);
    EXPECT_EQ(recorded, (std::vector<std::string>{
                            "Host=replay.example", "X-First=1", "User-Agent=Recorded/1.0",
                            "Cookie=sid=abc; theme=dark", "X-Empty=", "X-Last=spaced value"}));
    EXPECT_FALSE(req.has_header("Content-Length"));
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
    EXPECT_FALSE(req.has_header("Content-Type"));
    EXPECT_TRUE(req.body.empty());
}

TEST_F(Replay, PostSendsTheDecodedBodyWithItsOwnLength) {
    TestServer server(ok_text);
    struct Case {
        std::string file_data, body;
    };
    const std::vector<Case> cases = {
        {"48656c6c6f", "Hello"},
        {"48 65 6C 6C 6F", "Hello"},
        {"\n48\t65 6c6C\r\n6f", "Hello"},
        {"00ff0d0a", std::string("\0\xff\r\n", 4)},
        {"", ""},
    };
    for (const auto& c : cases) {
        HeaderMap headers;
        headers.insert_or_assign("Host", "127.0.0.1");
        headers.insert_or_assign("Content-Length", "99");  // what the capture declared
        headers.insert_or_assign("X-After", "kept");
        const auto text =
            build_send(record("POST", server.url("/submit"), headers, c.file_data), {}, quick());
        ASSERT_TRUE(text.has_value()) << c.file_data;
        EXPECT_TRUE(text->starts_with("HTTP/1.1 200\n")) << *text;
        const ReceivedRequest req = server.requests().back();
        EXPECT_EQ(req.request_line, "POST /submit HTTP/1.1");
        EXPECT_EQ(req.body, c.body) << c.file_data;
        EXPECT_EQ(req.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_FALSE(req.has_header("Content-Type")) << "no content type is added";
        EXPECT_FALSE(req.has_header("Expect"));
        EXPECT_EQ(req.header("X-After"), "kept");
    }
    // A recorded content type is sent as it stands.
    HeaderMap typed;
    typed.insert_or_assign("Content-Type", "application/json");
    build_send(record("POST", server.url("/json"), typed, "7b7d"), {}, quick());
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
    EXPECT_EQ(server.requests().back().body, "{}");
}

TEST_F(Replay, LargePostBodyGoesOutWithoutWaitingForContinue) {
    TestServer server(ok_text);
    const std::string body(200'000, 'x');
    const std::string text = replay_post_request(server.url("/big"), {}, body, {}, quick());
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200\n")) << text;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, body);
}

TEST_F(Replay, RecordFaultsFailBeforeAnythingIsSent) {
    TestServer server(ok_text);
    const std::string url = server.url("/never");
    for (const std::string bad : {"4", "zz", "48656c6c6", "48 6", "4 8", "48g0"})
        EXPECT_THROW_MSG(build_send(record("POST", url, {}, bad), {}), ParseError, "file_data");

    HttpRecord no_method = record("GET", url);
    no_method.method.reset();
    EXPECT_THROW_MSG(build_send(no_method, {}), ParseError, "\"method\"");
    HttpRecord no_url = record("POST", url);
    no_url.url.reset();
    EXPECT_THROW_MSG(build_send(no_url, {}), ParseError, "\"url\"");
    HttpRecord no_body = record("POST", url);
    no_body.file_data.reset();
    EXPECT_THROW_MSG(build_send(no_body, {}), ParseError, "\"file_data\"");
    HttpRecord text_headers = record("GET", url);
    text_headers.headers = std::string("Host: x\nAccept: */*");
    EXPECT_THROW_MSG(build_send(text_headers, {}), ParseError, "\"headers\"");
    // A POST with bad digits fails on them before its headers are looked at.
    HttpRecord both = record("POST", url, {}, "zz");
    both.headers = std::string("not a mapping");
    EXPECT_THROW_MSG(build_send(both, {}), ParseError, "file_data");

    // Other methods are no failure: nothing comes back and nothing is sent, whatever else the
    // record lacks.
    for (const std::string method : {"get", "Post", "PUT", "HEAD", "DELETE", "OPTIONS", ""}) {
        HttpRecord r = record(method, url);
        r.url.reset();
        EXPECT_EQ(build_send(r, {}), std::nullopt) << method;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Replay, EmptyTextInPlaceOfHeadersSendsNoFieldsOfTheRecord) {
    TestServer server(ok_text);
    HttpRecord r = record("GET", server.url("/"));
    r.headers = std::string();
    const auto text = build_send(r, {}, quick());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("HTTP/1.1 200\n")) << *text;
}

TEST_F(Replay, StatusCodesAreAnswersNotFailures) {
    TestServer server([](const ReceivedRequest& req) -> std::string {
        if (req.request_line.starts_with("GET /missing"))
            return http_response(404, "Not Found", {{"Content-Type", "text/plain"}}, "no");
        if (req.request_line.starts_with("GET /empty"))
            return "HTTP/1.1 204 No Content\r\n\r\n";
        return http_response(500, "Internal Server Error", {}, "");
    });
    EXPECT_EQ(replay_get_request(server.url("/missing"), {}, {}, quick()),
              "HTTP/1.1 404\nContent-Type: text/plain\nContent-Length: 2\nConnection: close\n\nno");
    EXPECT_EQ(replay_get_request(server.url("/empty"), {}, {}, quick()), "HTTP/1.1 204\n\n");
    EXPECT_EQ(replay_get_request(server.url("/broken"), {}, {}, quick()),
              "HTTP/1.1 500\nContent-Length: 0\nConnection: close\n\n");
}

TEST_F(Replay, Http10AnswerIsWrittenAsHttp11) {
    TestServer server([](const ReceivedRequest&) {
        return std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold server");
    });
    EXPECT_EQ(replay_get_request(server.url("/"), {}, {}, quick()),
              "HTTP/1.1 200\nContent-Type: text/plain\n\nold server");
}

TEST_F(Replay, RepeatedResponseFieldsAreJoined) {
    TestServer server([](const ReceivedRequest&) {
        return http_response(200, "OK",
                             {{"Set-Cookie", "a=1; Path=/"},
                              {"X-Mid", "m"},
                              {"set-cookie", "b=2"},
                              {"Set-Cookie", "c=3"}},
                             "");
    });
    EXPECT_EQ(replay_get_request(server.url("/"), {}, {}, quick()),
              "HTTP/1.1 200\nSet-Cookie: a=1; Path=/, b=2, c=3\nX-Mid: m\nContent-Length: 0\n"
              "Connection: close\n\n");
}

TEST_F(Replay, ContentCodingsAreUndone) {
    const std::string gzip =
        *text::hex_decode("1f8b0800000000000203cb48cdc9c957482bcacf5548afca2c000064aa8eb50f000000");
    const std::string deflate =
        *text::hex_decode("789ccb48cdc9c957482bcacf5548494dcb492c49050040ee06de");
    TestServer server([&](const ReceivedRequest& req) {
        const bool gz = req.request_line.starts_with("GET /gz");
        return http_response(200, "OK",
                             {{"Content-Type", "text/plain; charset=utf-8"},
                              {"Content-Encoding", gz ? "gzip" : "deflate"}},
                             gz ? gzip : deflate);
    });
    const std::string gz_text = replay_get_request(server.url("/gz"), {}, {}, quick());
    EXPECT_TRUE(gz_text.ends_with("\n\nhello from gzip")) << gz_text;
    EXPECT_TRUE(contains(gz_text, "Content-Encoding: gzip\n")) << gz_text;
    const std::string df_text = replay_get_request(server.url("/df"), {}, {}, quick());
    EXPECT_TRUE(df_text.ends_with("\n\nhello from deflate")) << df_text;
    EXPECT_TRUE(contains(server.requests()[0].header("Accept-Encoding"), "gzip"));
}

TEST_F(Replay, RedirectChainsAreFollowedToTheLastAnswer) {
    TestServer server([](const ReceivedRequest& req) -> std::string {
        const std::string& line = req.request_line;
        auto to = [](int code, const std::string& where) {
            return http_response(code, "Moved", {{"Location", where}}, "moved");
        };
        if (line.starts_with("GET /a ") || line.starts_with("POST /a "))
            return to(302, "/b");
        if (line.starts_with("GET /b "))
            return to(301, "/c");
        if (line.starts_with("GET /c "))
            return http_response(200, "OK", {}, "end of chain");
        if (line.starts_with("POST /keep "))
            return to(307, "/kept");
        if (line.starts_with("POST /kept "))
            return http_response(200, "OK", {}, "kept " + req.body);
        if (line.starts_with("GET /loop"))
            return to(302, "/loop");
        if (line.starts_with("GET /file"))
            return to(302, "file:///etc/passwd");
        if (line.starts_with("GET /gopher"))
            return to(302, "gopher://127.0.0.1:1/x");
        return http_response(404, "Not Found", {}, "");
    });
    EXPECT_EQ(replay_get_request(server.url("/a"), {}, {}, quick()),
              "HTTP/1.1 200\nContent-Length: 12\nConnection: close\n\nend of chain");

    // 301/302/303 turn a POST into a GET without its body; 307/308 send it again.
    const std::string via_302 = replay_post_request(server.url("/a"), {}, "data", {}, quick());
    EXPECT_TRUE(via_302.ends_with("end of chain")) << via_302;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[3].request_line, "POST /a HTTP/1.1");
    EXPECT_EQ(reqs[4].request_line, "GET /b HTTP/1.1");
    EXPECT_TRUE(reqs[4].body.empty());
    EXPECT_TRUE(replay_post_request(server.url("/keep"), {}, "data", {}, quick())
                    .ends_with("\n\nkept data"));

    ReplayOptions limited = quick();
    limited.max_redirects = 3;
    const std::string loop = replay_get_request(server.url("/loop"), {}, {}, limited);
    EXPECT_TRUE(contains(loop, "redirect")) << loop;
    EXPECT_FALSE(loop.starts_with("HTTP/1.1")) << loop;

    for (const std::string path : {"/file", "/gopher"}) {
        const std::string text = replay_get_request(server.url(path), {}, {}, quick());
        EXPECT_FALSE(text.starts_with("HTTP/1.1")) << text;
        EXPECT_FALSE(contains(text, "root:")) << text;
    }
}

TEST_F(Replay, CredentialsStayWithTheRecordedHost) {
    TestServer other(ok_text);
    TestServer first([&](const ReceivedRequest&) {
        // Another host name for the same loopback server.
        const std::string there = "http://localhost:" + std::to_string(other.port()) + "/landing";
        return http_response(302, "Found", {{"Location", there}}, "");
    });
    HeaderMap headers;
    headers.insert_or_assign("Host", "recorded.example");
    headers.insert_or_assign("Authorization", "Basic c2VjcmV0");
    headers.insert_or_assign("Cookie", "sid=secret");
    headers.insert_or_assign("X-Plain", "1");
    EXPECT_TRUE(
        replay_get_request(first.url("/"), headers, {}, quick()).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("Cookie"), "sid=secret");
    ASSERT_EQ(other.requests().size(), 1u);
    const ReceivedRequest req = other.requests()[0];
    EXPECT_FALSE(req.has_header("Authorization"));
    EXPECT_FALSE(req.has_header("Cookie"));
    EXPECT_EQ(req.header("Host"), "localhost:" + std::to_string(other.port()));
    EXPECT_EQ(req.header("X-Plain"), "1");
}

// A redirect to another origin (scheme, host or port) sends no field that can carry a
// credential, and the new host's own Host; a redirect within the origin keeps every field.
// Once the chain has left the origin, coming back does not restore them.
TEST_F(Replay, CrossOriginRedirectsCarryNoCredentials) {
    std::string first_url;  // the first server's, known once it listens
    TestServer second([&](const ReceivedRequest& req) {
        if (req.request_line.starts_with("GET /back "))
            return http_response(302, "Found", {{"Location", first_url + "/end"}}, "");
        return ok_text(req);
    });
    TestServer first([&](const ReceivedRequest& req) {
        const std::string& line = req.request_line;
        if (line.starts_with("GET /same "))
            return http_response(302, "Found", {{"Location", "/landing"}}, "");
        if (line.starts_with("GET /bounce "))
            return http_response(302, "Found", {{"Location", second.url("/back")}}, "");
        if (line.starts_with("GET /landing ") || line.starts_with("GET /end "))
            return ok_text(req);
        return http_response(307, "Moved", {{"Location", second.url("/landing")}}, "");
    });
    first_url = first.url("");
    const std::vector<std::string> credentials = {
        "Authorization", "Proxy-Authorization", "Cookie",          "X-Api-Key",
        "X-Auth-User",   "X-CSRF-Token",        "X-XSRF-TOKEN",    "X-Session-Id",
        "Api-Secret",    "X-Access-Token",      "X-User-Password", "X-Amz-Security-Token",
        "PHPSESSID",     "X-Client-Credential", "X-Signature",     "apikey",
    };
    const std::vector<std::string> plain = {"Accept", "Accept-Language", "User-Agent", "X-Plain",
                                            "Keep-Alive"};
    HeaderMap headers;
    headers.insert_or_assign("Host", "recorded.example");
    for (const auto& name : credentials)
        headers.insert_or_assign(name, "secret-" + name);
    for (const auto& name : plain)
        headers.insert_or_assign(name, "plain-" + name);
    const std::string second_host = "127.0.0.1:" + std::to_string(second.port());

    // Same host, another port: another origin. Also for a POST that a 307 sends again.
    for (const bool post : {false, true}) {
        const std::string text =
            post ? replay_post_request(first.url("/"), headers, "data", {}, quick())
                 : replay_get_request(first.url("/"), headers, {}, quick());
        ASSERT_TRUE(text.starts_with("HTTP/1.1 200")) << text;
        ASSERT_EQ(first.requests().size(), post ? 2u : 1u);
        const ReceivedRequest sent = first.requests().back();
        EXPECT_EQ(sent.header("Host"), "recorded.example");
        for (const auto& name : credentials)
            EXPECT_EQ(sent.header(name), "secret-" + name);
        ASSERT_EQ(second.requests().size(), post ? 2u : 1u);
        const ReceivedRequest moved = second.requests().back();
        EXPECT_EQ(moved.request_line, post ? "POST /landing HTTP/1.1" : "GET /landing HTTP/1.1");
        EXPECT_EQ(moved.header("Host"), second_host);
        for (const auto& name : credentials)
            EXPECT_FALSE(moved.has_header(name)) << name;
        for (const auto& name : plain)
            EXPECT_EQ(moved.header(name), "plain-" + name);
    }

    // Within the origin every field stays, the recorded Host too.
    ASSERT_TRUE(
        replay_get_request(first.url("/same"), headers, {}, quick()).starts_with("HTTP/1.1 200"));
    const ReceivedRequest landed = first.requests().back();
    EXPECT_EQ(landed.request_line, "GET /landing HTTP/1.1");
    EXPECT_EQ(landed.header("Host"), "recorded.example");
    for (const auto& name : credentials)
        EXPECT_EQ(landed.header(name), "secret-" + name);

    // Out and back again: the way back carries no credentials either.
    ASSERT_TRUE(
        replay_get_request(first.url("/bounce"), headers, {}, quick()).starts_with("HTTP/1.1 200"));
    const ReceivedRequest back = first.requests().back();
    EXPECT_EQ(back.request_line, "GET /end HTTP/1.1");
    EXPECT_EQ(back.header("Host"), "127.0.0.1:" + std::to_string(first.port()));
    for (const auto& name : credentials)
        EXPECT_FALSE(back.has_header(name)) << name;
    EXPECT_EQ(back.header("X-Plain"), "plain-X-Plain");
}

TEST_F(Replay, OnlyHttpAndHttpsUrlsAreOpened) {
    const std::vector<std::string> urls = {
        "file:///etc/passwd",   "FILE:///etc/passwd",  "gopher://127.0.0.1:1/x",
        "dict://127.0.0.1:1/d", "ftp://127.0.0.1:1/f", "127.0.0.1/no-scheme",
        "/relative/path",       "http:///no-host",     "",
        "http://bad host/",
    };
    for (const auto& url : urls) {
        const Outcome o = send_request(url, {}, std::nullopt, {}, quick());
        EXPECT_TRUE(o.failed) << url;
        EXPECT_FALSE(o.text.empty()) << url;
        EXPECT_FALSE(contains(o.text, "root:")) << url << ": " << o.text;
    }
    EXPECT_TRUE(contains(replay_get_request("file:///etc/passwd", {}, {}), "file"));
}

TEST_F(Replay, HeaderFieldsThatCannotBeSentAreFailures) {
    TestServer server(ok_text);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"X-Bad", "a\r\nX-Injected: 1"},
        {"X-Bad", "a\nb"},
        {std::string("X-Nul"), {"a\0b", 3}},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
    };
    for (const auto& [name, value] : fields) {
        HeaderMap headers;
        headers.insert_or_assign(name, value);
        const Outcome o = send_request(server.url("/"), headers, std::nullopt, {}, quick());
        EXPECT_TRUE(o.failed) << name;
        EXPECT_TRUE(contains(o.text, "cannot be sent")) << o.text;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Replay, ConnectionFailuresComeBackAsTheirMessage) {
    RefusedPort refused;
    const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
    const Outcome o = send_request(url, {}, std::nullopt, {}, quick());
    EXPECT_TRUE(o.failed);
    EXPECT_TRUE(contains(o.text, "connect")) << o.text;
    // The message carries the elapsed time, so compare the part before it.
    const std::string expected =
        "Failed to connect to 127.0.0.1 port " + std::to_string(refused.port());
    EXPECT_TRUE(contains(o.text, expected)) << o.text;
    EXPECT_TRUE(contains(build_send(record("GET", url), {}, quick()).value_or(""), expected));
}

TEST_F(Replay, ServerThatNeverAnswersTimesOut) {
    SilentPort silent;
    ReplayOptions o = quick();
    o.total_timeout = std::chrono::milliseconds(300);
    const std::string text =
        replay_get_request("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, {}, o);
    EXPECT_TRUE(contains(text, "timed out")) << text;
}

class ReplayTls : public Replay {
protected:
    testing::TempDir dir;
    std::string write_ca(const Certificate& c) {
        const auto path = dir.path() / "ca.pem";
        testing::write_file(path, c.cert_pem);
        return path.string();
    }
};

TEST_F(ReplayTls, UntrustedCertificateIsRefused) {
    const Certificate cert = testing::make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer server(ok_text, &cert);
    const Outcome o = send_request(server.url("/"), {}, std::nullopt, {}, quick());
    EXPECT_TRUE(o.failed);
    EXPECT_TRUE(contains(o.text, "certificate")) << o.text;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReplayTls, TrustedAuthorityFromTheSettingIsAccepted) {
    const Certificate cert = testing::make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer server(ok_text, &cert);
    ReplayOptions o = quick();
    o.ca_file = write_ca(cert);
    EXPECT_EQ(replay_get_request(server.url("/secure"), {}, {}, o),
              "HTTP/1.1 200\nContent-Type: text/plain\nContent-Length: 2\nConnection: close\n\nok");
    // The same trust through the environment.
    ::setenv("VORLANE_CA_BUNDLE", o.ca_file->c_str(), 1);
    EXPECT_TRUE(
        replay_get_request(server.url("/env"), {}, {}, quick()).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].request_line, "GET /secure HTTP/1.1");
}

TEST_F(ReplayTls, CertificateForAnotherHostIsRefused) {
    const Certificate cert = testing::make_certificate({"other.example"}, {});
    TestServer server(ok_text, &cert);
    ReplayOptions o = quick();
    o.ca_file = write_ca(cert);
    const Outcome out = send_request(server.url("/"), {}, std::nullopt, {}, o);
    EXPECT_TRUE(out.failed);
    EXPECT_TRUE(contains(out.text, "127.0.0.1")) << out.text;
    EXPECT_TRUE(server.requests().empty());
}

#if defined(__SANITIZE_ADDRESS__)
// A window task sends from a pool thread, which may end only after the process has begun to
// tear the TLS library down; what that thread kept then leaks unless the task released it.
TEST_F(ReplayTls, PoolThreadLeavesNothingOfTheTlsLibraryBehind) {
    EXPECT_EXIT(
        {
            std::atomic<int> stage{0};
            std::thread pool_thread;
            {
                const Certificate cert = testing::make_certificate({"localhost"}, {"127.0.0.1"});
                TestServer server(ok_text, &cert);
                pool_thread = std::thread([&] {
                    // Refused certificate: the TLS library has queued errors for this thread.
                    (void)send_request(server.url("/"), {}, std::nullopt, {}, quick());
                    release_thread_state();
                    stage = 1;
                    while (stage != 2)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
                while (stage != 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            OPENSSL_cleanup();  // what the library's exit handler does
            stage = 2;
            pool_thread.join();
            std::_Exit(__lsan_do_recoverable_leak_check() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(Replay, ProxiesFromTheMapOrElseTheEnvironment) {
    TestServer proxy([](const ReceivedRequest& req) {
        if (req.request_line.starts_with("CONNECT"))
            return http_response(403, "Forbidden", {}, "");
        return http_response(200, "OK", {{"Via", "test-proxy"}}, "through the proxy");
    });
    RefusedPort origin;  // nothing answers there: only the proxy can
    const std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/p?q=1";
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    HeaderMap headers;
    headers.insert_or_assign("X-Recorded", "yes");

    const std::string text =
        replay_get_request(origin_url, headers, {{"http", proxy_url}}, quick());
    EXPECT_TRUE(text.ends_with("\n\nthrough the proxy")) << text;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].request_line, "GET " + origin_url + " HTTP/1.1");
    EXPECT_EQ(proxy.requests()[0].header("X-Recorded"), "yes");

    // The map names only https: the environment decides for http, here no proxy at all.
    EXPECT_TRUE(send_request(origin_url, {}, std::nullopt, {{"https", proxy_url}}, quick()).failed);
    EXPECT_EQ(proxy.requests().size(), 1u);

    // An empty map leaves it to the environment.
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    EXPECT_TRUE(replay_get_request(origin_url, {}, {}, quick()).ends_with("through the proxy"));
    EXPECT_EQ(proxy.requests().size(), 2u);

    // The map wins over the environment.
    RefusedPort dead_proxy;
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead_proxy.port())).c_str(), 1);
    EXPECT_TRUE(replay_get_request(origin_url, {}, {{"http", proxy_url}}, quick())
                    .ends_with("through the proxy"));
    EXPECT_EQ(proxy.requests().size(), 3u);
    ::unsetenv("http_proxy");

    // https goes through its proxy as a tunnel; a refused tunnel is a failure text.
    const std::string https_url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const Outcome tunnel =
        send_request(https_url, {}, std::nullopt, {{"https", proxy_url}}, quick());
    EXPECT_TRUE(tunnel.failed);
    EXPECT_TRUE(contains(tunnel.text, "403")) << tunnel.text;
    ASSERT_EQ(proxy.requests().size(), 4u);
    EXPECT_EQ(proxy.requests()[3].request_line,
              "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
}

TEST_F(ReplayTls, ReplaysRunOnManyThreadsAtOnce) {
    auto echo = [](const ReceivedRequest& req) {
        return http_response(200, "OK", {{"Content-Type", "application/json"}}, req.body);
    };
    const Certificate cert = testing::make_certificate({"localhost"}, {"127.0.0.1"});
    TestServer plain(echo);
    TestServer tls(echo, &cert);
    ReplayOptions o = quick();
    o.ca_file = write_ca(cert);
    constexpr int threads = 8;  // half of them over TLS
    std::vector<std::string> results(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            const TestServer& server = i % 2 == 0 ? plain : tls;
            results[i] = replay_post_request(server.url("/t"), {}, "n" + std::to_string(i), {}, o);
        });
    for (auto& t : pool)
        t.join();
    for (int i = 0; i < threads; ++i)
        EXPECT_TRUE(results[i].ends_with("\n\nn" + std::to_string(i))) << results[i];
    EXPECT_EQ(plain.requests().size() + tls.requests().size(), static_cast<std::size_t>(threads));
}

TEST_F(Replay, ResponseFieldBytesBecomeUtf8) {
    TestServer server([](const ReceivedRequest&) {
        return http_response(200, "OK", {{"X-Latin", "caf\xe9"}, {"X-Utf8", "caf\xc3\xa9"}}, "");
    });
    const std::string text = replay_get_request(server.url("/"), {}, {}, quick());
    EXPECT_TRUE(contains(text, "X-Latin: caf\xc3\xa9\n")) << text;
    EXPECT_TRUE(contains(text, "X-Utf8: caf\xc3\xa9\n")) << text;
}

}  // namespace
}  // namespace vorlane::kestrix
