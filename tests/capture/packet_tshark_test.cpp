// SPDX-License-Identifier: Apache-2.0
// The packet road with the real dissector on the committed loopback captures.

#include <algorithm>

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "model/text.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using vorlane::testing::fixture;
using vorlane::testing::items;

struct CaptureRun {
    UrlTable table;
    SessionListPtr sessions = std::make_shared<SessionList>();
    std::vector<HttpRecord> records;
};

// One record per HTTP message of each frame, as the packets command writes them.
CaptureRun run(const std::string& capture, const PacketReaderOptions& options = {}) {
    CaptureRun r;
    PacketReader reader(capture, options);
    Packet p;
    std::uint64_t frames = 0;
    while (reader.next(p)) {
        ++frames;
        const auto messages = http_messages(p);
        if (messages.empty())
            r.records.push_back(tarvik(p, r.table, r.sessions));
        for (const PacketLayer* http : messages)
            r.records.push_back(tarvik(p, http, r.table, r.sessions));
    }
    EXPECT_EQ(reader.packets_read(), frames);
    return r;
}

std::vector<const HttpRecord*> of_type(const CaptureRun& r, const std::string& type) {
    std::vector<const HttpRecord*> out;
    for (const auto& rec : r.records)
        if (rec.http_type == type)
            out.push_back(&rec);
    return out;
}

TEST(PacketRoad, PlainHttpCaptureGivesEveryExchange) {
    const CaptureRun r = run(fixture("http.pcapng"));
    ASSERT_EQ(r.records.size(), 16u);
    const auto requests = of_type(r, "Request");
    const auto responses = of_type(r, "Response");
    ASSERT_EQ(requests.size(), 8u);
    ASSERT_EQ(responses.size(), 8u);

    const std::string local = corvane::Offline_IP_query(std::string("127.0.0.1"));
    const HttpRecord& first = *requests[0];
    EXPECT_EQ(first.url, "http://127.0.0.1:18080/");
    EXPECT_EQ(first.uri, "/");
    EXPECT_EQ(first.ip, "127.0.0.1");
    EXPECT_EQ(first.stream_id, "0");
    EXPECT_EQ(first.http_version, "HTTP/1.1");
    EXPECT_EQ(first.request_time, "2026-12-24 01:18");
    EXPECT_THAT(*header_map(first),
                ElementsAre(Pair("Host", "127.0.0.1:18080"),
                            Pair("User-Agent", "Mozilla/5.0 (fixture)"), Pair("Accept", "*/*")));

    // The query is cut from "uri" but stays in the URL key.
    EXPECT_EQ(requests[1]->uri, "/login");
    EXPECT_EQ(requests[1]->url,
              "http://127.0.0.1:18080/login?user=admin%27%20union%20select%201--");
    EXPECT_EQ(requests[2]->ip, "203.0.113.7");  // first X-Forwarded-For address, trimmed

    // The POST body as hexadecimal, from the raw bytes (tshark 4.0 shows it as text).
    const HttpRecord& post = *requests[6];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(text::hex_decode(*post.file_data), "name=vorlane&note=a|b\"c");

    for (const auto* resp : responses) {
        EXPECT_EQ(resp->ip, "");
        EXPECT_FALSE(resp->request_time.has_value());
        EXPECT_FALSE(resp->response_code->empty());
    }
    EXPECT_EQ(responses[0]->response_phrase, "OK");
    EXPECT_EQ(text::hex_decode(*responses[0]->file_data)->substr(0, 15), "<!DOCTYPE html>");

    // Each response is counted under the client that its request registered.
    const UrlEntry* root = r.table.find(std::string("http://127.0.0.1:18080/"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->count, 1);
    EXPECT_EQ(root->source_ips.at(local).status_codes.get("200"), 1);
    EXPECT_EQ(root->source_ips.at(local).ua.get("Mozilla/5.0 (fixture)"), 1);
    const std::string xff_label = corvane::Offline_IP_query(std::string("203.0.113.7"));
    const UrlEntry* api_items = r.table.find(std::string("http://127.0.0.1:18080/api/items"));
    EXPECT_EQ(api_items->source_ips.at(xff_label).status_codes.get("200"), 1);
    EXPECT_EQ(r.table.size(), 8u);
    EXPECT_EQ(r.sessions->size(), 8u);

    // The scanner reads the target as sent: attacks in the path and in the query are found.
    const auto& s = state().scanner;
    for (const std::string target :
         {"/../../etc/passwd", "/login?user=admin%27%20union%20select%201--",
          "/missing?q=<script>alert(1)</script>"}) {
        SCOPED_TRACE(target);
        const UrlEntry* e = r.table.find("http://127.0.0.1:18080" + target);
        ASSERT_NE(e, nullptr);
        EXPECT_THAT(items(e->danger),
                    ElementsAre(Pair(s.pretty_print_results(s.scan_url(target)), 1)));
        EXPECT_NE(e->danger.begin()->first, sentrel::no_threat_text);
    }
}

TEST(PacketRoad, EveryHttpMessageOfAFrameIsARecord) {
    // Two requests pipelined in one segment, each answered in a frame of its own.
    const CaptureRun more = run(fixture("http_more.pcapng"));
    std::vector<std::string> urls;
    for (const auto* rec : of_type(more, "Request"))
        urls.push_back(*rec->url);
    EXPECT_THAT(urls, ElementsAre("http://127.0.0.1:18080/api/items?page=1",
                                  "http://127.0.0.1:18080/static/app.js?v=2", "http://pipe/p1",
                                  "http://pipe/p2", "http://127.0.0.1:18080/upload",
                                  "http://127.0.0.1:18080/submit"));
    EXPECT_EQ(more.sessions->size(), 6u);
    ASSERT_NE(more.table.find(std::string("http://pipe/p2")), nullptr);
    EXPECT_EQ(more.table.find(std::string("http://pipe/p2"))->count, 1);

    // An attack pipelined behind a benign request is recorded, counted and scanned.
    const CaptureRun layered = run(fixture("http_layers.pcapng"));
    const auto requests = of_type(layered, "Request");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]->url, "http://pipe/index.html");
    const std::string attack = "/item?id=1%27%20union%20select%20password%20from%20users--";
    EXPECT_EQ(requests[1]->url, "http://pipe" + attack);
    EXPECT_EQ(requests[1]->stream_id, requests[0]->stream_id);
    const UrlEntry* e = layered.table.find("http://pipe" + attack);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 1);
    const auto& s = state().scanner;
    EXPECT_THAT(items(e->danger), ElementsAre(Pair(s.pretty_print_results(s.scan_url(attack)), 1)));
    EXPECT_NE(e->danger.begin()->first, sentrel::no_threat_text);
    EXPECT_EQ(of_type(layered, "Response").size(), 3u);
}

TEST(PacketRoad, ClientIsTheSourceOfTheInnermostIpLayer) {
    const CaptureRun r = run(fixture("http_layers.pcapng"));
    const std::pair<const char*, const char*> cases[] = {
        {"http://pipe/index.html", "127.0.0.1"},
        {"http://[::1]:18080/api/items?v=6", "::1"},   // IPv6
        {"http://inner/tunnelled?x=1", "192.0.2.44"},  // inside VXLAN over 127.0.0.1
    };
    for (const auto& [url, client] : cases) {
        SCOPED_TRACE(url);
        const auto it =
            std::find_if(r.records.begin(), r.records.end(), [&, url = url](const HttpRecord& x) {
                return x.http_type == "Request" && x.url == url;
            });
        ASSERT_NE(it, r.records.end());
        EXPECT_EQ(it->ip, client);
        const std::string label = corvane::Offline_IP_query(std::string(client));
        EXPECT_EQ(r.table.find(std::string(url))->source_ips.at(label).count, 1);
    }
    // The IPv6 response is counted under the client its request registered.
    const std::string local6 = corvane::Offline_IP_query(std::string("::1"));
    EXPECT_EQ(r.table.find(std::string("http://[::1]:18080/api/items?v=6"))
                  ->source_ips.at(local6)
                  .status_codes.get("200"),
              1);
}

TEST(PacketRoad, KeylogDecryptsHttps) {
    EXPECT_TRUE(run(fixture("https.pcapng")).records.empty());
    PacketReaderOptions options;
    options.keylog = fixture("https.keys").string();
    const CaptureRun r = run(fixture("https.pcapng"), options);
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(r.records[2].url, "https://127.0.0.1:18443/api/items?id=1%20or%201=1");
    EXPECT_EQ(r.records[2].uri, "/api/items");
    EXPECT_EQ(r.records[3].response_code, "200");
    const std::string local = corvane::Offline_IP_query(std::string("127.0.0.1"));
    EXPECT_EQ(r.table.find(r.records[2].url)->source_ips.at(local).status_codes.get("200"), 1);
}

TEST(PacketRoad, DissectorFailureIsReportedWithItsMessage) {
    PacketReader reader("/nonexistent/capture.pcap");
    Packet p;
    EXPECT_THROW_MSG(reader.next(p), IoError, "capture.pcap");
    EXPECT_FALSE(reader.next(p));
}

TEST(PacketRoad, CommandLine) {
    PacketReaderOptions options;
    EXPECT_THAT(pdml_command(std::string("tshark"), "a b.pcap", options),
                ElementsAre("tshark", "-r", "a b.pcap", "-T", "pdml", "-Y", "http || http2", "-J",
                            "ip ipv6 tcp http icmp icmpv6"));
    options.keylog = "k s.log";
    options.display_filter = "";
    options.selection = {};
    EXPECT_THAT(
        pdml_command(std::string("tshark"), "c.pcap", options),
        ElementsAre("tshark", "-r", "c.pcap", "-T", "pdml", "-o", "ssl.keylog_file:k s.log"));
    EXPECT_THROW(pdml_command(std::nullopt, "c.pcap", options), Error);
}

TEST(PacketRoad, WholePacketsWhenEverythingIsSelected) {
    PacketReaderOptions options;
    options.selection = {};
    PacketReader reader(fixture("http.pcapng").string(), options);
    Packet p;
    ASSERT_TRUE(reader.next(p));
    EXPECT_TRUE(p.has_layer("eth"));
    EXPECT_TRUE(p.require_layer("http").has_field("http.user_agent"));
    EXPECT_EQ(p.require_layer("tcp").text("tcp.srcport"), p.require_layer("tcp").text("tcp.port"));
}

}  // namespace
}  // namespace vorlane::tarvik
