// SPDX-License-Identifier: Apache-2.0
// HTTP records from packet objects built in the test, and the PDML parser on small documents.

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using vorlane::testing::items;

PacketField fld(std::string name, std::string show, std::optional<std::string> showname = {}) {
    PacketField f;
    f.name = std::move(name);
    f.show = std::move(show);
    f.has_show = true;
    if (showname) {
        f.showname = std::move(*showname);
        f.has_showname = true;
    }
    return f;
}

PacketField header(std::string name, const std::string& line) {
    return fld(std::move(name), line, line + "\\r\\n");
}

// 2024-12-15 04:54:12.5 UTC
const CaptureTime sample_time{std::chrono::seconds(1734238452) + std::chrono::milliseconds(500)};

struct RequestSpec {
    std::string full_uri = "http://example.com/index.html";
    std::string method = "GET";
    std::string src = "192.0.2.7";
    std::optional<std::string> xff;
    std::vector<std::string> headers = {"Host: example.com", "User-Agent: test-agent/1.0"};
    std::optional<std::string> body_hex;  // colon-separated, as the reader gives it
    std::optional<std::string> data_hex;
    std::string stream = "3";
    bool ip_layer = true;
    std::optional<std::string> target;  // the request line's URI, http.request.uri
    std::vector<PacketLayer> inner;     // layers after the IP layer: a tunnel's inner packet
};

Packet request(const RequestSpec& spec) {
    Packet p;
    p.number = 1;
    p.time = sample_time;
    if (spec.ip_layer)
        p.layers.push_back({"ip", {fld("ip.src", spec.src)}});
    p.layers.insert(p.layers.end(), spec.inner.begin(), spec.inner.end());
    p.layers.push_back({"tcp", {fld("tcp.stream", spec.stream)}});
    PacketLayer http{"http", {}};
    http.fields.push_back(fld("http.request.method", spec.method));
    if (spec.target)
        http.fields.push_back(fld("http.request.uri", *spec.target));
    http.fields.push_back(fld("http.request.version", "HTTP/1.1"));
    for (const auto& h : spec.headers)
        http.fields.push_back(header("http.request.line", h));
    if (spec.xff)
        http.fields.push_back(fld("http.x_forwarded_for", *spec.xff));
    http.fields.push_back(fld("http.request.full_uri", spec.full_uri));
    if (spec.body_hex)
        http.fields.push_back(fld("http.file_data", *spec.body_hex));
    if (spec.data_hex) {
        PacketField d;
        d.name = "data";
        d.value = *spec.data_hex;
        d.has_value = true;
        http.fields.push_back(d);
    }
    p.layers.push_back(std::move(http));
    return p;
}

Packet response(const std::string& stream, const std::string& uri_field, const std::string& uri,
                const std::string& code, std::optional<std::string> phrase = "OK") {
    Packet p;
    p.number = 2;
    p.time = sample_time;
    p.layers.push_back({"ip", {fld("ip.src", "198.51.100.1")}});
    p.layers.push_back({"tcp", {fld("tcp.stream", stream)}});
    PacketLayer http{"http", {}};
    http.fields.push_back(fld("http.response.version", "HTTP/1.1"));
    http.fields.push_back(fld("http.response.code", code));
    if (phrase)
        http.fields.push_back(fld("http.response.phrase", *phrase));
    http.fields.push_back(header("http.response.line", "Content-Type: text/plain"));
    http.fields.push_back(fld(uri_field, uri));
    http.fields.push_back(fld("http.file_data", "6f:6b"));
    p.layers.push_back(std::move(http));
    return p;
}

std::string summary_of(const std::string& target) {
    const auto& s = state().scanner;
    return s.pretty_print_results(s.scan_url(target));
}

TEST(ProcessingHeadJson, BuildsMappingFromDisplayLines) {
    const auto a = header("http.request.line", "Set-Cookie: a");
    const auto b = header("http.request.line", "Host: h:8080");
    const auto c = header("http.request.line", "Set-Cookie: b");
    PacketField raw_ends = fld("http.request.line", "", "X-Raw: v\r\n");  // real control bytes
    PacketField empty_value = fld("http.request.line", "", "X-Empty: ");
    const auto h = processing_head_json({&a, &b, &c, &raw_ends, &empty_value});
    ASSERT_NE(std::get_if<HeaderMap>(&h), nullptr);
    EXPECT_THAT(std::get<HeaderMap>(h), ElementsAre(Pair("Set-Cookie", "b"), Pair("Host", "h:8080"),
                                                    Pair("X-Raw", "v\r\n"), Pair("X-Empty", "")));

    EXPECT_TRUE(std::get<HeaderMap>(processing_head_json({})).empty());
}

TEST(ProcessingHeadJson, EntryWithoutDisplayKeyGivesEmptyText) {
    const auto good = header("http.request.line", "Host: a");
    const auto no_blank = fld("http.request.line", "", "Host:a\\r\\n");
    const auto no_showname = fld("http.request.line", "Host: a");
    for (const PacketField* bad :
         {&no_blank, &no_showname, static_cast<const PacketField*>(nullptr)}) {
        const auto h = processing_head_json({&good, bad});
        ASSERT_NE(std::get_if<std::string>(&h), nullptr);
        EXPECT_EQ(std::get<std::string>(h), "");
    }
}

TEST(UriPath, TakesThePathOfAUri) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/b;jsessionid=1?x=1#f", "/a/b"},
        {"http://h/a;p/b?x", "/a;p/b"},
        {"http://h:8080", ""},
        {"http://h?q=1", ""},
        {"https://[::1]:8443/x%20y", "/x%20y"},
        {"/rel/path?q", "/rel/path"},
        {"http://h/../../etc/passwd", "/../../etc/passwd"},
        {"", ""},
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(uri_path(uri), path) << uri;
    EXPECT_THROW_MSG(uri_path("http://[::1/x"), ParseError, "http://[::1/x");
}

TEST(Tarvik, RequestRecordAndCounts) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RequestSpec spec;
    spec.full_uri = "http://example.com/a/b;jsessionid=9?q=1";
    spec.body_hex = "61:3d:31";
    const auto r = tarvik(request(spec), table, sessions);

    const std::string label = corvane::Offline_IP_query(std::string("192.0.2.7"));
    EXPECT_EQ(r.http_type, "Request");
    EXPECT_EQ(r.uri, "/a/b");
    EXPECT_EQ(r.url, spec.full_uri);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.ip, "192.0.2.7");  // the bare address, not the label
    EXPECT_EQ(r.stream_id, "3");
    EXPECT_EQ(r.http_version, "HTTP/1.1");
    EXPECT_EQ(r.file_data, "613d31");
    EXPECT_EQ(r.response_code, "");
    EXPECT_EQ(r.response_phrase, "");
    EXPECT_EQ(r.request_time, "2024-12-15 04:54");
    EXPECT_EQ(r.session_data, sessions);
    ASSERT_NE(header_map(r), nullptr);
    EXPECT_THAT(*header_map(r),
                ElementsAre(Pair("Host", "example.com"), Pair("User-Agent", "test-agent/1.0")));

    EXPECT_THAT(*sessions, ElementsAre(SessionEntry{"3", label, spec.full_uri}));
    const UrlEntry* e = table.find(spec.full_uri);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 1);
    EXPECT_EQ(e->danger_count, 0);
    EXPECT_EQ(e->danger.get(summary_of("/a/b;jsessionid=9?q=1")), 1);  // the target, query too
    const SourceEntry& s = e->source_ips.at(label);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.methods.get("GET"), 1);
    EXPECT_EQ(s.ua.get("test-agent/1.0"), 1);
    EXPECT_EQ(s.request_time.get("2024-12-15 04:54"), 1);
    EXPECT_TRUE(s.danger.empty());

    tarvik(request(spec), table, sessions);
    EXPECT_EQ(e->count, 2);
    EXPECT_EQ(e->source_ips.at(label).methods.get("GET"), 2);
    EXPECT_EQ(sessions->size(), 2u);
}

TEST(Tarvik, ScannerSummaryCountedForEveryRequest) {
    UrlTable table;
    struct Case {
        const char* full_uri;
        std::optional<std::string> target;  // as sent; absent: taken from the full URI
        const char* scanned;
        bool flagged;
    };
    const Case cases[] = {
        {"http://h/index.html", "/index.html", "/index.html", false},
        {"http://h/../../etc/passwd", "/../../etc/passwd", "/../../etc/passwd", true},
        {"http://h/<script>alert(1)</script>", "/<script>alert(1)</script>",
         "/<script>alert(1)</script>", true},
        // The query is scanned as well as the path.
        {"http://h/item?id=1'%20union%20select%201--", "/item?id=1'%20union%20select%201--",
         "/item?id=1'%20union%20select%201--", true},
        {"http://h/a;p=1?q=<script>alert(1)</script>", std::nullopt,
         "/a;p=1?q=<script>alert(1)</script>", true},
        // A proxy request sends the absolute URI.
        {"http://h/p?x=../../etc/passwd", "http://h/p?x=../../etc/passwd",
         "http://h/p?x=../../etc/passwd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full_uri);
        RequestSpec spec;
        spec.full_uri = c.full_uri;
        spec.target = c.target;
        tarvik(request(spec), table);
        const std::string summary = summary_of(c.scanned);
        EXPECT_EQ(summary != sentrel::no_threat_text, c.flagged);
        const UrlEntry* e = table.find(std::string(c.full_uri));
        ASSERT_NE(e, nullptr);
        EXPECT_THAT(items(e->danger), ElementsAre(Pair(summary, 1)));
    }
    EXPECT_FALSE(state().scanner.scan_url("/../../etc/passwd").empty());
}

TEST(Tarvik, ClientIsTheSourceOfTheInnermostIpLayer) {
    const PacketLayer v4{"ip", {fld("ip.src", "192.0.2.20")}};
    const PacketLayer v6{"ipv6", {fld("ipv6.src", "2001:db8::20")}};
    const PacketLayer v6_no_source{"ipv6", {}};
    struct Case {
        bool outer_ip;  // the IPv4 layer of RequestSpec, source 192.0.2.7
        std::vector<PacketLayer> inner;
        const char* client;
    };
    const Case cases[] = {
        {true, {}, "192.0.2.7"},         {false, {v6}, "2001:db8::20"},  // IPv6 alone
        {true, {v4}, "192.0.2.20"},       // IPv4 in IPv4 (GRE, VXLAN, an ICMP quote)
        {true, {v6}, "2001:db8::20"},     // IPv6 in IPv4 (Teredo, 6in4)
        {false, {v6, v4}, "192.0.2.20"},  // IPv4 in IPv6
        {true, {v4, v6_no_source}, ""},   // the innermost layer names no source
    };
    for (const auto& c : cases) {
        UrlTable table;
        RequestSpec spec;
        spec.ip_layer = c.outer_ip;
        spec.inner = c.inner;
        const auto r = tarvik(request(spec), table);
        EXPECT_EQ(r.ip, c.client);
        const std::string label =
            *c.client ? corvane::Offline_IP_query(std::string(c.client)) : "Unknown";
        EXPECT_EQ(table.find(spec.full_uri)->source_ips.at(label).count, 1) << c.client;
    }
    // X-Forwarded-For still comes first.
    UrlTable table;
    RequestSpec xff;
    xff.inner = {v6};
    xff.xff = "203.0.113.9";
    EXPECT_EQ(tarvik(request(xff), table).ip, "203.0.113.9");
}

TEST(Tarvik, EveryHttpMessageOfAFrameGivesItsRecord) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RequestSpec benign, attack;
    attack.full_uri = "http://example.com/item?id=1'%20union%20select%201--";
    attack.target = "/item?id=1'%20union%20select%201--";
    Packet frame = request(benign);
    frame.layers.push_back(request(attack).layers.back());
    frame.layers.push_back({"http", {fld("http.file_data", "61")}});  // a body part, no message
    frame.layers.push_back(
        response("3", "http.response_for.uri", benign.full_uri, "200").layers.back());

    const auto messages = http_messages(frame);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], &frame.layers[2]);
    EXPECT_EQ(messages[1], &frame.layers[3]);
    EXPECT_EQ(messages[2], &frame.layers[5]);
    std::vector<std::string> kinds, urls;
    for (const PacketLayer* http : messages) {
        const auto r = tarvik(frame, http, table, sessions);
        kinds.push_back(r.http_type);
        urls.push_back(*r.url);
    }
    EXPECT_THAT(kinds, ElementsAre("Request", "Request", "Response"));
    EXPECT_THAT(urls, ElementsAre(benign.full_uri, attack.full_uri, benign.full_uri));
    EXPECT_EQ(table.find(attack.full_uri)->count, 1);
    EXPECT_NE(table.find(attack.full_uri)->danger.begin()->first, sentrel::no_threat_text);
    EXPECT_EQ(sessions->size(), 2u);
    const std::string label = corvane::Offline_IP_query(std::string("192.0.2.7"));
    EXPECT_EQ(table.find(benign.full_uri)->source_ips.at(label).status_codes.get("200"), 1);

    // The packet as a whole still reads its first HTTP layer; no message, no layer.
    UrlTable other;
    EXPECT_EQ(tarvik(frame, other).url, benign.full_uri);
    EXPECT_EQ(other.size(), 1u);
    EXPECT_TRUE(http_messages(response("1", "x", "", "200")).empty());
    Packet body_only;
    body_only.layers.push_back({"http", {fld("http.file_data", "61")}});
    EXPECT_TRUE(http_messages(body_only).empty());
    EXPECT_EQ(tarvik(body_only, nullptr, other).http_type, "");
}

TEST(Tarvik, ClientFromForwardedForOrSourceOrUnknown) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RequestSpec xff;
    xff.xff = "  203.0.113.9 , 10.0.0.1";
    auto r = tarvik(request(xff), table, sessions);
    EXPECT_EQ(r.ip, "203.0.113.9");
    const std::string xff_label = corvane::Offline_IP_query(std::string("203.0.113.9"));
    EXPECT_EQ(sessions->back().client_ip, xff_label);

    RequestSpec none;
    none.ip_layer = false;
    r = tarvik(request(none), table, sessions);
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(sessions->back().client_ip, "Unknown");

    const auto& sources = table.find(none.full_uri)->source_ips;
    EXPECT_EQ(sources.at(xff_label).count, 1);
    EXPECT_EQ(sources.at("Unknown").count, 1);
}

TEST(Tarvik, DataFieldReplacesTheBodyOnRequests) {
    UrlTable table;
    RequestSpec spec;
    spec.body_hex = "61:62";
    spec.data_hex = "6364";
    EXPECT_EQ(tarvik(request(spec), table).file_data, "6364");
}

TEST(Tarvik, ResponseAttributedThroughSessionList) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RequestSpec first, second;
    second.src = "192.0.2.99";
    tarvik(request(first), table, sessions);
    tarvik(request(second), table, sessions);  // same stream and URL: the older one wins

    const auto r =
        tarvik(response("3", "http.response_for.uri", first.full_uri, "200"), table, sessions);
    EXPECT_EQ(r.http_type, "Response");
    EXPECT_EQ(r.uri, "/index.html");
    EXPECT_EQ(r.url, first.full_uri);
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(r.method, "");
    EXPECT_FALSE(r.request_time.has_value());
    EXPECT_EQ(r.response_code, "200");
    EXPECT_EQ(r.response_phrase, "OK");
    EXPECT_EQ(r.file_data, "6f6b");
    EXPECT_THAT(*header_map(r), ElementsAre(Pair("Content-Type", "text/plain")));

    const auto& sources = table.find(first.full_uri)->source_ips;
    const std::string older = corvane::Offline_IP_query(std::string("192.0.2.7"));
    EXPECT_EQ(sources.at(older).status_codes.get("200"), 1);
    EXPECT_EQ(table.find(first.full_uri)->count, 2);  // responses add no request
}

TEST(Tarvik, AttributionFollowsTheListAsItIsNow) {
    UrlTable table;
    RequestSpec spec;
    const auto resp = response("3", "http.response_for.uri", spec.full_uri, "200");
    const std::string label_a = corvane::Offline_IP_query(std::string("192.0.2.7"));
    const std::string label_b = corvane::Offline_IP_query(std::string("192.0.2.8"));
    for (int round = 0; round < 2; ++round) {  // a fresh list each round, maybe at the same address
        auto sessions = std::make_shared<SessionList>();
        tarvik(resp, table, sessions);  // nothing registered yet
        tarvik(request(spec), table, sessions);
        tarvik(resp, table, sessions);
        // Entries rewritten behind the builder's back are still read as they are now.
        (*sessions)[0] = SessionEntry{"3", "someone else", spec.full_uri};
        tarvik(resp, table, sessions);
        sessions->clear();
        sessions->push_back({"3", label_b, spec.full_uri});
        tarvik(resp, table, sessions);
    }
    const auto& sources = table.find(spec.full_uri)->source_ips;
    EXPECT_EQ(sources.at("Unknown").status_codes.get("200"), 2);
    EXPECT_EQ(sources.at(label_a).status_codes.get("200"), 2);
    EXPECT_EQ(sources.at("someone else").status_codes.get("200"), 2);
    EXPECT_EQ(sources.at(label_b).status_codes.get("200"), 2);
}

TEST(Tarvik, UnmatchedResponseCountsUnderUnknown) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    // A full_uri field is read as well; no phrase; another stream than any request.
    const auto r = tarvik(response("8", "http.request.full_uri", "http://h/x", "404", std::nullopt),
                          table, sessions);
    EXPECT_EQ(r.response_phrase, "");
    const UrlEntry* e = table.find(std::string("http://h/x"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 0);
    EXPECT_EQ(e->source_ips.at("Unknown").count, 0);
    EXPECT_EQ(e->source_ips.at("Unknown").status_codes.get("404"), 1);

    tarvik(response("8", "http.request.full_uri", "http://h/x", "404"), table);  // no list
    EXPECT_EQ(e->source_ips.at("Unknown").status_codes.get("404"), 2);
}

TEST(Tarvik, OtherPacketsGiveEmptyRecordAndChangeNothing) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    Packet no_http;
    no_http.layers.push_back({"tcp", {fld("tcp.stream", "1")}});
    RequestSpec spec;
    Packet no_full_uri = request(spec);
    auto& http_fields = no_full_uri.layers.back().fields;
    std::erase_if(http_fields,
                  [](const PacketField& f) { return f.name == "http.request.full_uri"; });

    for (const Packet* p : {&no_http, &no_full_uri}) {
        const auto r = tarvik(*p, table, sessions);
        EXPECT_EQ(r.http_type, "");
        EXPECT_EQ(r.uri, "");
        EXPECT_EQ(r.url, "");
        EXPECT_EQ(r.method, "");
        EXPECT_EQ(r.stream_id, "");
        EXPECT_EQ(r.file_data, "");
        EXPECT_EQ(std::get<std::string>(r.headers), "");
        EXPECT_FALSE(r.request_time.has_value());
        EXPECT_EQ(r.session_data, sessions);
    }
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(sessions->empty());
}

TEST(Tarvik, MissingRequiredFieldFailsAndKeepsEarlierCounts) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RequestSpec spec;
    Packet p = request(spec);
    std::erase_if(p.layers.back().fields,
                  [](const PacketField& f) { return f.name == "http.request.version"; });
    EXPECT_THROW_MSG(tarvik(p, table, sessions), ParseError, "http.request.version");
    EXPECT_EQ(table.find(spec.full_uri)->count, 1);
    EXPECT_EQ(sessions->size(), 1u);

    Packet no_tcp = response("1", "http.response_for.uri", "http://h/", "200");
    std::erase_if(no_tcp.layers, [](const PacketLayer& l) { return l.name == "tcp"; });
    EXPECT_THROW_MSG(tarvik(no_tcp, table, sessions), ParseError, "'tcp'");
}

// --- PDML parser ---------------------------------------------------------------------------

const char* const sample_pdml = R"(<?xml version="1.0" encoding="utf-8"?>
<pdml version="0" creator="wireshark/4.0.17">
<packet>
  <proto name="geninfo" pos="0" showname="General information" size="155">
    <field name="num" pos="0" show="4" showname="Number" value="4" size="155"/>
    <field name="timestamp" pos="0" show="Dec 15, 2024 04:54:12.014338099 UTC" showname="Captured Time" value="1734238452.014338099" size="155"/>
  </proto>
  <proto name="frame" showname="Frame 4" size="155" pos="0">
    <field name="frame.number" showname="Frame Number: 4" show="4"/>
  </proto>
  <proto name="ip" showname="IPv4" size="20" pos="14">
    <field name="ip.src" showname="Source Address: 127.0.0.1" show="127.0.0.1" value="7f000001"/>
  </proto>
  <proto name="tcp" showname="TCP" size="32" pos="34">
    <field name="tcp.stream" showname="Stream index: 0" show="0"/>
  </proto>
  <proto name="http" showname="Hypertext Transfer Protocol" size="89" pos="66">
    <field name="" show="POST /s HTTP/1.1\r\n" value="504f5354">
      <field name="http.request.method" showname="Request Method: POST" show="POST" value="504f5354"/>
      <field name="http.request.version" showname="Request Version: HTTP/1.1" show="HTTP/1.1"/>
    </field>
    <field name="http.request.line" showname="Host: a&amp;b:80\r\n" hide="yes" show="Host: a&amp;b:80
" value="486f7374"/>
    <field name="http.request.line" showname="User-Agent: x &quot;y&quot;\r\n" hide="yes" show="x"/>
    <field name="http.request.full_uri" showname="Full request URI: http://a/s?x=1" show="http://a/s?x=1"/>
    <field name="http.file_data" showname="File Data: 3 bytes" show="a" value="610062"/>
  </proto>
  <proto name="fake-field-wrapper">
    <field name="data" value="610062">
      <field name="data.data" showname="Data: 610062" show="61:00:62" value="610062"/>
    </field>
  </proto>
</packet>
<packet>
  <proto name="geninfo" pos="0" showname="General information" size="60">
    <field name="num" pos="0" show="9" showname="Number" value="9" size="60"/>
    <field name="timestamp" pos="0" show="x" showname="Captured Time" value="1734238512.5" size="60"/>
  </proto>
  <proto name="tcp" showname="TCP"><field name="tcp.stream" show="0"/></proto>
</packet>
</pdml>
)";

std::vector<Packet> parse_all(std::string_view text, std::size_t piece,
                              std::vector<std::string> keep = {}) {
    PdmlParser parser("sample.pdml", std::move(keep));
    std::vector<Packet> out;
    Packet p;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        parser.feed(text.substr(at, piece));
        while (parser.pop(p))
            out.push_back(std::move(p));
    }
    parser.feed("", true);
    while (parser.pop(p))
        out.push_back(std::move(p));
    return out;
}

TEST(PdmlParser, ReadsLayersFieldsAndTimeInAnyPieceSize) {
    const std::string text = sample_pdml;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size()}) {
        const auto packets = parse_all(text, piece);
        ASSERT_EQ(packets.size(), 2u) << piece;
        const Packet& p = packets[0];
        EXPECT_EQ(p.number, 4u);
        ASSERT_TRUE(p.time);
        EXPECT_EQ(p.time->time_since_epoch().count(), 1734238452014338099);
        EXPECT_EQ(format_capture_time(*p.time), "2024-12-15 04:54");
        std::vector<std::string> names;
        for (const auto& l : p.layers)
            names.push_back(l.name);
        EXPECT_THAT(names, ElementsAre("frame", "ip", "tcp", "http", "fake-field-wrapper"));

        const PacketLayer& http = p.require_layer("http");
        EXPECT_EQ(http.text("http.request.method"), "POST");  // nested under a text item
        const auto lines = http.all_fields("http.request.line");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]->display_key(), "Host");
        EXPECT_EQ(lines[0]->display_value(), "a&b:80\\r\\n");
        EXPECT_EQ(lines[1]->display_value(), "x \"y\"\\r\\n");
        // The body comes from its raw bytes, NUL included, as colon-separated hexadecimal.
        EXPECT_EQ(http.text("http.file_data"), "61:00:62");
        EXPECT_EQ(p.require_layer("fake-field-wrapper").text("data"), "610062");

        EXPECT_EQ(packets[1].number, 9u);
        EXPECT_EQ(format_capture_time(*packets[1].time), "2024-12-15 04:55");
    }
}

TEST(PdmlParser, KeepsOnlyTheLayersAskedFor) {
    const auto packets = parse_all(sample_pdml, 64, {"tcp", "http"});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].layers.size(), 2u);
    EXPECT_FALSE(packets[0].has_layer("ip"));
    EXPECT_TRUE(packets[0].time);

    UrlTable table;
    const auto r = tarvik(packets[0], table);
    EXPECT_EQ(r.http_type, "Request");
    EXPECT_EQ(r.file_data, "610062");
    EXPECT_THAT(*header_map(r), ElementsAre(Pair("Host", "a&b:80"), Pair("User-Agent", "x \"y\"")));
    EXPECT_EQ(table.find(std::string("http://a/s?x=1"))->source_ips.at("Unknown").count, 1);
}

std::string filtered(std::string_view text, PacketSelection selection) {
    PdmlLineFilter filter(std::move(selection));
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (filter.keep(text.substr(at, end - at)))
            out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

TEST(PdmlLineFilter, DropsUnselectedLayersAndFieldsBeforeParsing) {
    const std::string text = filtered(sample_pdml, PacketSelection::for_records());
    EXPECT_LT(text.size(), std::string(sample_pdml).size());
    const auto packets = parse_all(text, 5);
    ASSERT_EQ(packets.size(), 2u);
    const Packet& p = packets[0];
    std::vector<std::string> names;
    for (const auto& l : p.layers)
        names.push_back(l.name);
    EXPECT_THAT(names, ElementsAre("ip", "tcp", "http"));
    EXPECT_EQ(p.number, 4u);
    EXPECT_TRUE(p.time);
    const auto full = parse_all(sample_pdml, 64);
    EXPECT_EQ(p.require_layer("http").fields.size(), full[0].require_layer("http").fields.size());

    // A kept field with a line break in its value and children; dropped fields around it.
    const std::string tricky = R"(<pdml>
<packet>
  <proto name="tcp" showname="TCP">
    <field name="tcp.flags" show="a
  &lt;/proto&gt;
b" value="00">
      <field name="tcp.flags.ack" show="1"/>
    </field>
    <field name="tcp.stream" show="7
8" value="07">
      <field name="tcp.stream.inner" show="x"/>
    </field>
    <field name="tcp.len" show="0"/>
  </proto>
  <proto name="eth" showname="x
y"><field name="eth.src" show="a"/>
  </proto>
</packet>
</pdml>
)";
    const std::string kept = filtered(tricky, {{}, {{"tcp", {"tcp.stream"}}}});
    const auto tp = parse_all(kept, 3);
    ASSERT_EQ(tp.size(), 1u);
    ASSERT_EQ(tp[0].layers.size(), 1u);
    std::vector<std::string> fields;
    for (const auto& f : tp[0].layers[0].fields)
        fields.push_back(f.name);
    EXPECT_THAT(fields, ElementsAre("tcp.stream", "tcp.stream.inner"));
    EXPECT_EQ(tp[0].layers[0].text("tcp.stream"), "7 8");  // XML turns the line break into a blank
    EXPECT_EQ(filtered(tricky, {}), tricky);
}

TEST(PdmlLineFilter, ReadsThePacketQuotedInAnIcmpError) {
    // An ICMP error quoting a request: the dissector nests the quoted layers in the ICMP layer.
    const std::string icmp = R"(<pdml>
<packet>
  <proto name="geninfo" pos="0" showname="General information" size="115">
    <field name="num" pos="0" show="4" showname="Number" value="4" size="115"/>
    <field name="timestamp" pos="0" show="x" showname="Captured Time" value="1700000003.0" size="115"/>
  </proto>
  <proto name="ip" showname="IPv4, Src: 10.0.0.254">
    <field name="ip.src" show="10.0.0.254"/>
  </proto>
  <proto name="icmp" showname="Internet Control Message Protocol">
    <field name="icmp.type" show="3"/>
    <proto name="ip" showname="IPv4, Src: 172.16.5.5">
      <field name="ip.len" show="73"/>
      <field name="ip.src" show="172.16.5.5"/>
    </proto>
    <proto name="tcp" showname="TCP">
      <field name="tcp.stream" show="3"/>
    </proto>
    <proto name="http" showname="Hypertext Transfer Protocol">
      <field name="" show="GET /a?id=1 HTTP/1.1\r\n">
        <field name="http.request.method" show="GET"/>
        <field name="http.request.uri" show="/a?id=1"/>
        <field name="http.request.version" show="HTTP/1.1"/>
      </field>
      <field name="http.request.line" showname="Host: h\r\n" show="Host: h"/>
      <field name="http.request.full_uri" show="http://h/a?id=1"/>
    </proto>
    <field name="icmp.resp_not_found" show="1"/>
  </proto>
  <proto name="eth" showname="Ethernet">
    <field name="eth.src" show="a"/>
  </proto>
</packet>
</pdml>
)";
    const std::string text = filtered(icmp, PacketSelection::for_records());
    EXPECT_EQ(text.find("icmp"), std::string::npos) << text;
    EXPECT_EQ(text.find("eth.src"), std::string::npos) << text;
    const auto packets = parse_all(text, 11);
    ASSERT_EQ(packets.size(), 1u);
    std::vector<std::string> names;
    for (const auto& l : packets[0].layers)
        names.push_back(l.name);
    EXPECT_THAT(names, ElementsAre("ip", "ip", "tcp", "http"));
    EXPECT_THAT(packets[0].layers[1].fields,
                ElementsAre(::testing::Field(&PacketField::name, "ip.src")));

    UrlTable table;
    const auto r = tarvik(packets[0], table);
    EXPECT_EQ(r.http_type, "Request");
    EXPECT_EQ(r.ip, "172.16.5.5");  // the sender of the quoted request
    EXPECT_EQ(r.stream_id, "3");
    // Read whole, the same layers come out, the ICMP layer among them.
    EXPECT_EQ(tarvik(parse_all(icmp, 64)[0], table).ip, "172.16.5.5");
}

TEST(PdmlParser, BadOrTruncatedDocumentsNameTheLine) {
    const std::string text = sample_pdml;
    {
        PdmlParser parser("cut.pdml");
        parser.feed(text.substr(0, text.find("</packet>")));
        EXPECT_THROW_MSG(parser.feed("", true), ParseError, "cut.pdml");
    }
    {
        PdmlParser parser("bad.pdml");
        EXPECT_THROW_MSG(parser.feed("<pdml>\n<packet><proto name=\"x\"></packet>"), ParseError,
                         "bad.pdml: line 2");
        EXPECT_THROW(parser.feed("</pdml>", true), ParseError);  // stays failed
    }
    {
        PdmlParser parser("time.pdml");
        EXPECT_THROW_MSG(
            parser.feed("<pdml><packet><proto name=\"geninfo\"><field name=\"timestamp\" "
                        "value=\"soon\"/></proto></packet></pdml>",
                        true),
            ParseError, "soon");
    }
    {
        PdmlParser parser("empty.pdml");
        EXPECT_THROW(parser.feed("", true), ParseError);  // no document at all
    }
}

}  // namespace
}  // namespace vorlane::tarvik
