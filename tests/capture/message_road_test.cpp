// SPDX-License-Identifier: Apache-2.0
// Frame-pass and detail-pass JSON -> one record per HTTP message, counted in the tables.

#include <map>

#include <gmock/gmock.h>

#include "capture/messages.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using json::Value;
using ::testing::ElementsAre;
using ::testing::Pair;

const char* const frame_time = "Dec 24, 2026 01:18:38.014338099 UTC";

// One frame-pass line: the frame's facts plus the given layer fields, each as tshark writes
// them (a list per field, one element per occurrence).
std::string frame(int number, const std::string& stream, const Value& fields,
                  const std::string& protocols = "eth:ethertype:ip:tcp:http",
                  const std::string& src = "10.1.2.3", const std::string& dst = "10.9.9.9") {
    Value layers = Value::object();
    layers["frame_number"] = {std::to_string(number)};
    layers["frame_protocols"] = {protocols};
    layers["frame_time"] = {frame_time};
    layers["tcp_stream"] = {stream};
    layers["ip_src"] = {src};
    layers["ip_dst"] = {dst};
    layers["tcp_srcport"] = {"40000"};
    layers["tcp_dstport"] = {"80"};
    for (const auto& [k, v] : fields.items())
        layers[k] = v;
    return Value{{"timestamp", "1"}, {"layers", layers}}.dump() + "\n";
}

Value get(const std::string& uri, const std::vector<std::string>& headers = {"Host: h\r\n"}) {
    return {{"http_request_method", {"GET"}},
            {"http_request_uri", {uri}},
            {"http_request_version", {"HTTP/1.1"}},
            {"http_request_line", headers},
            {"http_request_full_uri", {"http://h" + uri}}};
}

Value answer(const std::string& code, const std::string& url, int request_in) {
    Value v = {{"http_response_version", {"HTTP/1.1"}},
               {"http_response_code", {code}},
               {"http_response_phrase", {"OK"}},
               {"http_response_line", {"Content-Length: 2\r\n"}},
               {"http_file_data", {"ok"}}};
    if (!url.empty())
        v["http_response_for_uri"] = {url};
    if (request_in > 0)
        v["http_request_in"] = {std::to_string(request_in)};
    return v;
}

struct Reading {
    UrlTable table;
    SessionListPtr sessions = std::make_shared<SessionList>();
    std::map<std::uint64_t, std::string> details;  // detail-pass lines by frame
    std::vector<std::uint64_t> asked;
    MessageReader reader{table, sessions, BodyForm::text, [this](std::uint64_t n) {
                             asked.push_back(n);
                             const auto it = details.find(n);
                             return it == details.end() ? std::optional<std::string>()
                                                        : std::optional(it->second);
                         }};

    std::vector<HttpRecord> read(const std::string& line) {
        std::vector<HttpRecord> out;
        reader.read_line(line, out);
        return out;
    }
};

TEST(MessageRoad, RequestAndLinkedResponse) {
    Reading run;
    const auto req = run.read(frame(4, "0", get("/a?x=1", {"Host: h\r\n", "User-Agent: ua\r\n"})));
    ASSERT_EQ(req.size(), 1u);
    const HttpRecord& r = req[0];
    EXPECT_EQ(r.http_type, "Request");
    EXPECT_EQ(r.uri, "/a?x=1");
    EXPECT_EQ(r.url, "http://h/a?x=1");
    EXPECT_EQ(r.ip, corvane::Offline_IP_query(std::string("10.1.2.3")));
    EXPECT_EQ(r.request_time, "2026-12-24 01:18");
    EXPECT_THAT(*header_map(r), ElementsAre(Pair("Host", "h"), Pair("User-Agent", "ua")));
    EXPECT_EQ(r.src_ip, "10.1.2.3");
    EXPECT_EQ(r.server_ip, "10.9.9.9");
    EXPECT_EQ(r.server_port, "80");
    EXPECT_EQ(r.session_data, run.sessions);

    const auto resp = run.read(frame(6, "0", answer("200", "http://h/a?x=1", 4),
                                     "eth:ethertype:ip:tcp:http", "10.9.9.9", "10.1.2.3"));
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].http_type, "Response");
    EXPECT_EQ(resp[0].url, "http://h/a?x=1");
    EXPECT_EQ(resp[0].ip, r.ip);
    EXPECT_EQ(resp[0].file_data, "6f6b");
    EXPECT_EQ(resp[0].server_ip, "10.9.9.9");  // the server answers from its own address
    const UrlEntry& entry = run.table.urls.at(OptText("http://h/a?x=1"));
    EXPECT_EQ(entry.count, 1);
    EXPECT_EQ(entry.source_ips.at(r.ip).status_codes.get(OptText("200")), 1);
    EXPECT_EQ(entry.source_ips.at(r.ip).ua.get(OptText("ua")), 1);
    EXPECT_EQ(run.reader.counts().orphan_responses, 0u);
    EXPECT_TRUE(run.asked.empty());  // one message a frame needs no detail pass
}

// A missing response must not move later answers onto the wrong URL: each goes where the
// dissector links it, and one without a link is an orphan under "".
TEST(MessageRoad, ResponsesFollowTheDissectorsLinkNotTheirOrder) {
    Reading run;
    run.read(frame(1, "0", get("/one")));
    run.read(frame(2, "0", get("/two")));
    const auto second = run.read(frame(3, "0", answer("404", "http://h/two", 2)));
    const auto orphan = run.read(frame(5, "7", answer("500", "", 0)));
    EXPECT_EQ(second.at(0).url, "http://h/two");
    EXPECT_EQ(orphan.at(0).url, "");
    EXPECT_EQ(orphan.at(0).ip, "Unknown");
    EXPECT_EQ(
        run.table.urls.at(OptText("http://h/one")).source_ips.begin()->second.status_codes.size(),
        0u);
    EXPECT_EQ(
        run.table.urls.at(OptText("")).source_ips.at("Unknown").status_codes.get(OptText("500")),
        1);
    EXPECT_EQ(run.reader.counts().orphan_responses, 1u);
}

// Text inside the traffic is data: quotes, bars and escaped line ends never move a field, and
// the attack behind them is scanned.
TEST(MessageRoad, TrafficTextCannotMoveAFieldOrHideAnAttack) {
    Reading run;
    const std::string target = "/x\"|\"/y?id=1' union select password from users--";
    const auto out =
        run.read(frame(1, "0", get(target, {"Host: h\r\n", "X-Q: a\\r\\nb\"|\"c\r\n"})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].uri, target);
    EXPECT_EQ(header_map(out[0])->at("X-Q"), "a\\r\\nb\"|\"c");
    const UrlEntry& entry = run.table.urls.at(OptText("http://h" + target));
    EXPECT_EQ(entry.danger_count, 1);
    EXPECT_FALSE(entry.source_ips.begin()->second.danger.empty());
}

// The frame pass as the dissector prints it: fields end at a tab, occurrences at a form feed,
// and both are escaped inside values, so text from the traffic moves nothing.
TEST(MessageRoad, FieldFormKeepsEveryOccurrenceInPlace) {
    const auto argv = frame_pass_command("tshark", "c.pcap", std::nullopt, {});
    std::vector<std::string> fields;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-e")
            fields.push_back(argv[i + 1]);
    auto line = [&](const std::map<std::string, std::string>& values) {
        std::string s;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i)
                s += '\t';
            if (const auto it = values.find(fields[i]); it != values.end())
                s += it->second;
        }
        return s + "\n";
    };
    Reading run;
    const std::string target = "/a\\fb\"|\"c?id=1' union select 1--";
    const auto out = run.read(line({
        {"frame.number", "3"},
        {"frame.time", frame_time},
        {"tcp.stream", "0"},
        {"ip.src", "10.1.2.3"},
        {"ip.dst", "10.9.9.9"},
        {"tcp.dstport", "8080"},
        {"http.request.method", "POST"},
        {"http.request.uri", target},
        {"http.request.version", "HTTP/1.1"},
        {"http.request.line", "Host: h\\r\\n\fX-T: p\\tq\\r\\ns|t\\r\\n"},
        {"http.request.full_uri", "http://h" + target},
        {"http.file_data", "a\\tb"},
    }));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].uri, target);
    EXPECT_THAT(*header_map(out[0]), ElementsAre(Pair("Host", "h"), Pair("X-T", "p\\tq\\r\\ns|t")));
    EXPECT_EQ(out[0].file_data, "610962");  // the dissector's escapes are bytes again
    EXPECT_EQ(out[0].server_port, "8080");
    EXPECT_EQ(run.table.urls.at(out[0].url).danger_count, 1);
    EXPECT_THROW(run.read("1\t2\n"), ParseError);
    EXPECT_THROW(run.read(line({{"frame.number", "4"}}).insert(0, "x\t")), ParseError);
}

TEST(MessageRoad, SeveralMessagesOfAFrameComeFromTheDetailPass) {
    Reading run;
    Value methods = {{"http_request_method", {"POST", "GET"}}};
    const Value post = {{"http_http_request_method", "POST"},
                        {"http_http_request_uri", "/login"},
                        {"http_http_request_version", "HTTP/1.1"},
                        {"http_http_request_line", {"Host: h\r\n", "Content-Length: 3\r\n"}},
                        {"http_http_request_full_uri", "http://h/login"},
                        {"http_http_file_data", "a=1"}};
    const Value smuggled = {
        {"http_http_request_method", "GET"},
        {"http_http_request_uri", "/admin?cmd=;cat%20/etc/passwd"},
        {"http_http_request_version", "HTTP/1.1"},
        {"http_http_request_line", "Host: inner\r\n"},
        {"http_http_request_full_uri", "http://inner/admin?cmd=;cat%20/etc/passwd"}};
    run.details[9] =
        Value{{"layers", {{"frame", {{"frame_frame_number", "9"}}}, {"http", {post, smuggled}}}}}
            .dump();
    const auto out = run.read(frame(9, "3", methods));
    EXPECT_THAT(run.asked, ElementsAre(9u));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].method, "POST");
    EXPECT_EQ(out[0].file_data, "613d31");
    EXPECT_THAT(*header_map(out[0]), ElementsAre(Pair("Host", "h"), Pair("Content-Length", "3")));
    EXPECT_EQ(out[1].uri, "/admin?cmd=;cat%20/etc/passwd");
    EXPECT_THAT(*header_map(out[1]), ElementsAre(Pair("Host", "inner")));
    EXPECT_EQ(run.sessions->size(), 2u);
    EXPECT_EQ(run.reader.counts().detail_frames, 1u);

    // Without its detail the frame fails as a whole and says why.
    try {
        run.read(frame(12, "3", methods));
        ADD_FAILURE() << "a frame without detail was accepted";
    } catch (const ParseError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("frame 12"));
    }
}

TEST(MessageRoad, Http2RequestsAndResponsesPairByStream) {
    Reading run;
    auto h2 = [](const std::string& type, const std::string& stream, const Value& more) {
        Value v = {{"http2_http2_type", type}, {"http2_http2_streamid", stream}};
        for (const auto& [k, x] : more.items())
            v[k] = x;
        return v;
    };
    const Value req =
        h2("1", "3",
           {{"http2_http2_headers_method", "GET"},
            {"http2_http2_headers_path", "/humans.txt"},
            {"http2_http2_headers_authority", "nghttp2.org"},
            {"http2_http2_headers_scheme", "http"},
            {"http2_http2_header_name", {":method", ":path", ":authority", "user-agent"}},
            {"http2_http2_header_value", {"GET", "/humans.txt", "nghttp2.org", "curl/8"}}});
    const Value resp = h2("1", "3",
                          {{"http2_http2_headers_status", "404"},
                           {"http2_http2_header_name", {":status", "server"}},
                           {"http2_http2_header_value", {"404", "x"}}});
    const Value data = h2("0", "3", {{"http2_http2_data_data", "6e:6f"}});
    const Value other = h2("0", "5", {{"http2_http2_data_data", "ff"}});
    run.details[8] =
        Value{{"layers", {{"frame", {{"frame_frame_number", "8"}}}, {"http2", req}}}}.dump();
    run.details[10] =
        Value{
            {"layers", {{"frame", {{"frame_frame_number", "10"}}}, {"http2", {resp, data, other}}}}}
            .dump();
    const std::string h2c = "eth:ethertype:ip:tcp:http:http2";
    const auto a = run.read(frame(8, "0", {{"http2_headers_method", {"GET"}}}, h2c));
    const auto b = run.read(frame(10, "0", {{"http2_headers_status", {"404"}}}, h2c, "10.9.9.9"));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].method, "GET");
    EXPECT_EQ(a[0].uri, "/humans.txt");
    EXPECT_EQ(a[0].url, "http://nghttp2.org/humans.txt");
    EXPECT_EQ(a[0].http_version, "HTTP/2");
    EXPECT_EQ(a[0].http2_stream, "3");
    EXPECT_THAT(*header_map(a[0]),
                ElementsAre(Pair("Host", "nghttp2.org"), Pair("user-agent", "curl/8")));
    EXPECT_EQ(b[0].response_code, "404");
    EXPECT_EQ(b[0].url, a[0].url);
    EXPECT_EQ(b[0].ip, a[0].ip);
    EXPECT_EQ(b[0].file_data, "6e6f");  // only the DATA of its own stream
    EXPECT_EQ(run.table.urls.at(a[0].url).source_ips.at(a[0].ip).ua.get(OptText("curl/8")), 1);
}

// The client is the source of the innermost IP layer: tunnels give the inner packet's.
TEST(MessageRoad, ClientIsTheInnermostSource) {
    struct Case {
        std::string protocols;
        Value addresses;
        std::string src;
    };
    const Case cases[] = {
        {"eth:ethertype:ip:tcp:http", {{"ip_src", {"192.0.2.1"}}}, "192.0.2.1"},
        {"eth:ethertype:ipv6:tcp:http", {{"ipv6_src", {"2001:db8::1"}}}, "2001:db8::1"},
        {"eth:ethertype:ip:udp:vxlan:eth:ethertype:ip:tcp:http",
         {{"ip_src", {"198.51.100.1", "192.0.2.44"}}},
         "192.0.2.44"},
        {"eth:ethertype:ip:udp:teredo:ipv6:tcp:http",
         {{"ip_src", {"198.51.100.1"}}, {"ipv6_src", {"2001:0:4136::5"}}},
         "2001:0:4136::5"},
        {"eth:ethertype:ipv6:ip:tcp:http",
         {{"ip_src", {"192.0.2.9"}}, {"ipv6_src", {"2001:db8::9"}}},
         "192.0.2.9"},
    };
    for (const Case& c : cases) {
        Reading run;
        Value fields = get("/");
        for (const auto& [k, v] : c.addresses.items())
            fields[k] = v;
        Value doc = Value::parse(frame(1, "0", fields, c.protocols));
        if (!c.addresses.contains("ip_src"))
            doc["layers"].erase("ip_src");
        const auto out = run.read(doc.dump());
        ASSERT_EQ(out.size(), 1u) << c.protocols;
        EXPECT_EQ(out[0].src_ip, c.src) << c.protocols;
        EXPECT_EQ(out[0].ip, corvane::Offline_IP_query(c.src)) << c.protocols;
    }
    // Without the protocol stack on the line, a frame with both kinds of layer takes it from
    // the detail pass.
    {
        Reading run;
        Value fields = get("/t");
        fields["ip_src"] = {"198.51.100.1"};
        fields["ipv6_src"] = {"2001:0:4136::5"};
        Value doc = Value::parse(frame(3, "0", fields));
        doc["layers"].erase("frame_protocols");
        run.details[3] =
            Value{{"layers",
                   {{"frame",
                     {{"frame_frame_protocols", "eth:ethertype:ip:udp:teredo:ipv6:tcp:http"}}},
                    {"http",
                     {{"http_http_request_method", "GET"},
                      {"http_http_request_uri", "/t"},
                      {"http_http_request_line", "Host: h\r\n"},
                      {"http_http_request_full_uri", "http://h/t"}}}}}}
                .dump();
        const auto out = run.read(doc.dump());
        EXPECT_THAT(run.asked, ElementsAre(3u));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].src_ip, "2001:0:4136::5");
    }
    // A forged X-Forwarded-For names the client, and the real peer stays on the record.
    Reading run;
    Value fields = get("/");
    fields["http_x_forwarded_for"] = {" 203.0.113.7 , 10.0.0.1"};
    const auto out = run.read(frame(1, "0", fields));
    EXPECT_EQ(out.at(0).ip, corvane::Offline_IP_query(std::string("203.0.113.7")));
    EXPECT_EQ(out.at(0).src_ip, "10.1.2.3");
}

TEST(MessageRoad, FramesWithoutMessagesAreCountedNotRecorded) {
    Reading run;
    EXPECT_TRUE(run.read("{\"index\":{\"_index\":\"packets-2026-12-24\"}}\n").empty());
    EXPECT_TRUE(run.read(frame(1, "4", Value::object(), "eth:ethertype:ip:tcp:data")).empty());
    EXPECT_TRUE(run.read(frame(2, "5", {{"tls_record_content_type", {"23"}}}, "")).empty());
    EXPECT_TRUE(run.read(frame(3, "6", Value::object(), "eth:ethertype:ip:tcp:data")).empty());
    run.read(frame(4, "6", get("/")));  // stream 6 turned out to be HTTP after all
    // HTTP/2 control frames carry no message.
    EXPECT_TRUE(run.read(frame(5, "7", {{"http2_type", {"4"}}}, "eth:ethertype:ip:tcp:http:http2"))
                    .empty());
    const MessageCounts c = run.reader.counts();
    EXPECT_EQ(c.frames, 5u);
    EXPECT_EQ(c.non_message_lines, 4u);
    EXPECT_EQ(c.undissected_streams, 2u);
    EXPECT_EQ(c.undecrypted_tls_streams, 1u);
    EXPECT_THROW(run.read("\"layers\"|not json\n"), ParseError);
    EXPECT_THROW(run.read("{\"timestamp\":\"1\"}\n"), ParseError);
    EXPECT_THROW(run.read(std::string(100000, '[') + "\n"), LimitError);
}

TEST(MessageRoad, CommandsAndKeyLogChecks) {
    const auto argv = frame_pass_command("tshark", "a b.pcap", OptText("k.log"), {{8000, 1080}});
    EXPECT_EQ(argv[0], "tshark");
    EXPECT_EQ(argv[2], "a b.pcap");
    EXPECT_THAT(argv, ::testing::Contains("tcp.port==8000,http"));
    EXPECT_THAT(argv, ::testing::Contains("tcp.port==1080,http"));
    EXPECT_EQ(argv.back(), "tls.keylog_file:k.log");
    const auto detail = detail_pass_command("tshark", "a b.pcap", std::nullopt, {});
    EXPECT_THAT(detail, ::testing::Contains("frame http http2"));
    EXPECT_THROW(frame_pass_command("tshark", "x", std::nullopt, {{0}}), Error);
    EXPECT_THROW(frame_pass_command("tshark", "x", std::nullopt, {{65536}}), Error);
}

}  // namespace
}  // namespace vorlane::tarvik
