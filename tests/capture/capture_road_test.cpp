// SPDX-License-Identifier: Apache-2.0
// The whole road of a capture on the committed loopback captures: the real dissector, every
// field line through the record parser, the statistics, and the capture command.

#include <gmock/gmock.h>

#include "capture/run.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/json.h"
#include "model/text.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using ::testing::HasSubstr;
using vorlane::testing::fixture;
using vorlane::testing::run_command;

struct Road {
    UrlTable table;
    SessionListPtr sessions = std::make_shared<SessionList>();
    std::vector<HttpRecord> records;
    RunResult result;
};

Road analyse(const std::string& capture, const OptText& keylog = std::nullopt,
             bool messages = false) {
    Road road;
    RunOptions options;
    options.batch_size = 5;
    options.on_records = [&](std::vector<HttpRecord>& batch) {
        for (auto& r : batch)
            road.records.push_back(std::move(r));
    };
    road.result = messages ? run_messages(capture, keylog, road.table, road.sessions, options)
                           : run_capture(capture, keylog, road.table, road.sessions, options);
    return road;
}

Road messages(const std::string& capture, const OptText& keylog = std::nullopt) {
    return analyse(capture, keylog, true);
}

const HttpRecord& request_for(const Road& road, const std::string& uri) {
    for (const auto& r : road.records)
        if (r.http_type == "Request" && r.uri == uri)
            return r;
    throw std::runtime_error("no request for " + uri);
}

const std::string base = "http://127.0.0.1:18080";

TEST(CaptureRoad, EveryLineOfThePlainCaptureBecomesARecord) {
    const Road road = analyse(fixture("http.pcapng"));
    EXPECT_EQ(road.result.exit_status, 0) << road.result.dissector_error;
    EXPECT_EQ(road.result.lines, 16u);
    EXPECT_EQ(road.result.requests, 8u);
    EXPECT_EQ(road.result.responses, 8u);
    EXPECT_EQ(road.result.failed_lines, 0u);
    EXPECT_EQ(road.result.undecodable_lines, 0u);
    ASSERT_EQ(road.records.size(), 16u);
    EXPECT_EQ(road.sessions->size(), 8u);

    const std::string local = corvane::Offline_IP_query(std::string("127.0.0.1"));
    for (const auto& r : road.records) {
        EXPECT_EQ(r.session_data, road.sessions);
        if (r.http_type == "Request") {
            EXPECT_EQ(r.ip, r.uri == "/api/items"
                                ? corvane::Offline_IP_query(std::string("203.0.113.7"))
                                : local);
            EXPECT_EQ(r.request_time.value_or("").substr(0, 11), "2026-12-24 ") << *r.uri;
        }
    }
}

TEST(CaptureRoad, QuotesAndBarsInsideFieldsStayInTheirField) {
    const Road road = analyse(fixture("http.pcapng"));
    const HttpRecord& js = request_for(road, "/static/app.js");
    ASSERT_NE(header_map(js), nullptr);
    EXPECT_EQ(header_map(js)->at("X-Q"), "a\"b|c");
    EXPECT_EQ(js.url, base + "/static/app.js");
    EXPECT_EQ(js.http_version, "HTTP/1.1");
    EXPECT_EQ(js.ip, corvane::Offline_IP_query(std::string("127.0.0.1")));

    const HttpRecord& post = request_for(road, "/submit");
    EXPECT_EQ(post.file_data, text::hex_encode("name=vorlane&note=a|b\"c"));
    EXPECT_EQ(header_map(post)->at("Content-Type"), "application/x-www-form-urlencoded");

    // The answer to "/" is an HTML page with quoted attributes.
    const auto page = std::find_if(road.records.begin(), road.records.end(), [](const auto& r) {
        return r.http_type == "Response" && r.stream_id == "0";
    });
    ASSERT_NE(page, road.records.end());
    const auto html = text::hex_decode(page->file_data.value_or(""));
    ASSERT_TRUE(html);
    EXPECT_THAT(*html, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(*html, ::testing::EndsWith("</html>\n"));
    EXPECT_EQ(header_map(*page)->at("Set-Cookie"), "sid=abc; Path=/");
}

TEST(CaptureRoad, ResponsesCountUnderTheirRequestsUrlAndClient) {
    const Road road = analyse(fixture("http.pcapng"));
    const std::string local = corvane::Offline_IP_query(std::string("127.0.0.1"));
    const std::string forwarded = corvane::Offline_IP_query(std::string("203.0.113.7"));
    struct Case {
        std::string url, client, code;
    };
    const Case cases[] = {
        {base + "/", local, "200"},       {base + "/api/items", forwarded, "200"},
        {base + "/old", local, "301"},    {base + "/../../etc/passwd", local, "404"},
        {base + "/submit", local, "200"},
    };
    for (const auto& c : cases) {
        const UrlEntry* e = road.table.find(c.url);
        ASSERT_NE(e, nullptr) << c.url;
        ASSERT_TRUE(e->source_ips.contains(c.client)) << c.url;
        EXPECT_EQ(e->source_ips.at(c.client).status_codes.get(c.code), 1) << c.url;
    }
    EXPECT_EQ(road.table.find(std::string("")), nullptr);  // no response left unattributed

    const auto& traversal = road.table.find(base + "/../../etc/passwd")->source_ips.at(local);
    EXPECT_TRUE(std::any_of(traversal.danger.begin(), traversal.danger.end(),
                            [](const Finding& f) { return f.rule_type == "path_traversal"; }));
    EXPECT_EQ(road.table.find(base + "/")->danger_count, 0);
    EXPECT_EQ(road.table.find(base + "/")
                  ->source_ips.at(local)
                  .ua.get(std::string("Mozilla/5.0 (fixture)")),
              1);
}

TEST(CaptureRoad, SeveralMessagesPerConnectionAnswerInOrder) {
    const Road road = analyse(fixture("http_more.pcapng"));
    EXPECT_EQ(road.result.lines, 12u);
    EXPECT_EQ(road.result.requests, 5u);
    EXPECT_EQ(road.result.responses, 7u);
    EXPECT_EQ(road.result.failed_lines, 0u);
    const std::string local = corvane::Offline_IP_query(std::string("127.0.0.1"));
    // Two requests on one kept-alive connection, a binary upload, a post after "100 Continue".
    for (const char* url : {"/api/items?page=1", "/static/app.js?v=2", "/upload", "/submit"}) {
        const UrlEntry* e = road.table.find(base + url);
        ASSERT_NE(e, nullptr) << url;
        EXPECT_EQ(e->source_ips.at(local).count, 1) << url;
        EXPECT_EQ(e->source_ips.at(local).status_codes.get(std::string("200")), 1) << url;
    }
    // Both answers to the pipelined pair, which the dissector reports as one request line.
    const UrlEntry* pipe = road.table.find(std::string("http://pipe/p1,http://pipe/p2"));
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->count, 1);
    EXPECT_EQ(pipe->source_ips.at(local).methods.get(std::string("GET,GET")), 1);
    EXPECT_EQ(pipe->source_ips.at(local).status_codes.get(std::string("404")), 2);
    // "100 Continue" comes before the dissector has the whole request: no client yet.
    const UrlEntry* none = road.table.find(std::string(""));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->source_ips.at("Unknown").status_codes.get(std::string("100")), 1);
    EXPECT_EQ(none->source_ips.at("Unknown").status_codes.size(), 1u);
}

// tshark 4.0 prints a binary body as text: what survives is the bytes up to the first NUL, the
// control characters it escapes, and U+FFFD for every byte that is not UTF-8.
TEST(CaptureRoad, BinaryBodiesKeepWhatTheDissectorPrints) {
    if (dissector_body_form() != BodyForm::text)
        GTEST_SKIP() << "this dissector prints bodies as hexadecimal";
    const Road road = analyse(fixture("http_more.pcapng"));
    const HttpRecord& upload = request_for(road, "/upload");
    std::string ascii;
    for (int b = 1; b < 0x80; ++b)
        ascii += static_cast<char>(b);
    const std::string hex = upload.file_data.value_or("");
    ASSERT_THAT(hex, ::testing::StartsWith(text::hex_encode(ascii)));
    std::string rest = hex.substr(ascii.size() * 2);
    EXPECT_FALSE(rest.empty());
    EXPECT_EQ(text::replace_all(rest, "efbfbd", ""), "");
    EXPECT_THAT(hex, ::testing::Not(HasSubstr(text::hex_encode("tail"))));
}

TEST(CaptureRoad, KeylogYieldsTheDecryptedRequests) {
    const Road road = analyse(fixture("https.pcapng"), fixture("https.keys").string());
    EXPECT_EQ(road.result.exit_status, 0);
    ASSERT_EQ(road.result.requests, 2u);
    EXPECT_EQ(road.result.responses, 2u);
    const HttpRecord& api = request_for(road, "/api/items?id=1%20or%201=1");
    EXPECT_EQ(api.url, "https://127.0.0.1:18443/api/items?id=1%20or%201=1");
    const UrlEntry* e = road.table.find(*api.url);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->source_ips.at(api.ip).status_codes.get(std::string("200")), 1);
    EXPECT_EQ(analyse(fixture("https.pcapng")).result.lines, 0u);
}

// A dissector whose output holds a line that is not UTF-8 and one that is no field line.
TEST(CaptureRoad, OddLinesAreCountedAndTheRunGoesOn) {
    const std::string script =
        "printf '\"0\"|\"GET\"|\"/a\"|\"HTTP/1.1\"|\"Host: h\\\\r\\\\n\"||||||\"10.0.0.1\""
        "|\"http://h/a\"||\"\"\\n'"
        "; printf '\"0\"|\"GET\"|\"/\\377\"|\"HTTP/1.1\"|\"Host: h\\\\r\\\\n\"||||||"
        "\"10.0.0.1\"|\"http://h/\\377\"||\"\"\\n'"
        "; printf '\\n'"
        "; printf '\"0\"|||||\"HTTP/1.1\"|\"200\"|\"OK\"|\"A: "
        "b\\\\r\\\\n\"||\"10.0.0.2\"|||\"\"\\n'";
    auto p = Process::start({"/bin/sh", "-c", script});
    UrlTable table;
    std::vector<HttpRecord> records;
    RunOptions options;
    options.body_form = BodyForm::text;
    options.on_records = [&](std::vector<HttpRecord>& batch) {
        for (auto& r : batch)
            records.push_back(std::move(r));
    };
    const RunResult r = consume_field_lines(*p, table, std::make_shared<SessionList>(), options);
    EXPECT_EQ(r.lines, 4u);
    EXPECT_EQ(r.requests, 2u);
    EXPECT_EQ(r.responses, 1u);
    EXPECT_EQ(r.undecodable_lines, 1u);
    EXPECT_EQ(r.failed_lines, 1u);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].line_number, 3u);
    EXPECT_THAT(r.failures[0].message, HasSubstr("no fields"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].uri, "/\xEF\xBF\xBD");
    EXPECT_EQ(records[2].url, "http://h/a");  // answers the oldest open request
    EXPECT_FALSE(r.dissector_failed());
}

TEST(CaptureRoad, CancellingEndsTheDissector) {
    std::atomic<bool> cancel{true};
    RunOptions options;
    options.cancel = &cancel;
    UrlTable table;
    const RunResult r = run_capture(fixture("http.pcapng"), std::nullopt, table, nullptr, options);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.dissector_failed());
    EXPECT_EQ(r.lines, 0u);
}

TEST(CaptureRoad, UnreadableCaptureIsTheDissectorsFailure) {
    UrlTable table;
    const RunResult r = run_capture("/nonexistent/x.pcap", std::nullopt, table, nullptr);
    EXPECT_TRUE(r.dissector_failed());
    EXPECT_THAT(r.dissector_error, HasSubstr("x.pcap"));
}

std::string cli() {
    return VORLANE_CLI;
}

// The message road on real dissector output: several messages of one segment are records of
// their own, and each client is its packet's innermost source.
TEST(MessageRoadCapture, EveryMessageIsARecordWithItsOwnClient) {
    const Road more = messages(fixture("http_more.pcapng"));
    EXPECT_EQ(more.result.exit_status, 0) << more.result.dissector_error;
    EXPECT_EQ(more.result.failed_lines, 0u);
    EXPECT_EQ(more.result.requests, 6u);
    EXPECT_EQ(more.result.responses, 7u);
    EXPECT_EQ(request_for(more, "/p1").url, "http://pipe/p1");  // pipelined in one segment
    EXPECT_EQ(request_for(more, "/p2").url, "http://pipe/p2");
    EXPECT_EQ(more.result.messages.detail_frames, 1u);
    // The "100 Continue" that tshark links to no request is an orphan, and says so.
    EXPECT_EQ(more.result.messages.orphan_responses, 1u);

    const Road layers = messages(fixture("http_layers.pcapng"));
    EXPECT_EQ(layers.result.failed_lines, 0u);
    // The attack pipelined behind a benign request is its own record, scanned and counted.
    const HttpRecord& attack =
        request_for(layers, "/item?id=1%27%20union%20select%20password%20from%20users--");
    EXPECT_FALSE(layers.table.urls.at(attack.url).source_ips.at(attack.ip).danger.empty());
    EXPECT_EQ(request_for(layers, "/api/items?v=6").src_ip, "::1");
    const HttpRecord& tunnelled = request_for(layers, "/tunnelled?x=1");
    EXPECT_EQ(tunnelled.src_ip, "192.0.2.44");  // the VXLAN payload's source, not the outer one
    EXPECT_EQ(tunnelled.ip, corvane::Offline_IP_query(std::string("192.0.2.44")));
    for (const HttpRecord& r : layers.records) {
        EXPECT_TRUE(r.http_type == "Request" ? !r.method->empty() : !r.response_code->empty());
        EXPECT_TRUE(r.server_port && !r.server_port->empty());
    }
    // The field road joins the pipelined pair into one record.
    EXPECT_LT(analyse(fixture("http_layers.pcapng")).result.requests, layers.result.requests);
}

// Attacks in request bodies stay with their records, whichever road read the capture; the URL
// table counts the request targets' findings alone, and these targets are clean.
TEST(MessageRoadCapture, BodyFindingsStayWithTheirRecords) {
    for (const bool on_messages : {true, false}) {
        SCOPED_TRACE(on_messages ? "messages" : "fields");
        const Road road = analyse(fixture("http_bodies.pcapng"), std::nullopt, on_messages);
        EXPECT_EQ(road.result.failed_lines, 0u);
        auto parts = [&](const std::string& uri, std::size_t nth) {
            std::vector<std::string> out;
            std::size_t seen = 0;
            for (const auto& r : road.records)
                if (r.http_type == "Request" && r.uri == uri && seen++ == nth)
                    for (const Finding& f : r.body_findings)
                        out.push_back(f.part + " " + f.rule_type + " " + f.decoding);
            return out;
        };
        EXPECT_THAT(parts("/comment", 0), ::testing::Contains("body: comment xss percent-decoded"));
        EXPECT_THAT(parts("/api/search", 0),
                    ::testing::Contains("body: user.id sql_injection as received"));
        const auto upload = parts("/upload", 0);
        EXPECT_THAT(upload, ::testing::Contains("body: title xss as received"));
        for (const std::string& p : upload)
            EXPECT_EQ(p.rfind("body: photo", 0), std::string::npos) << p;  // a binary file
        EXPECT_TRUE(parts("/comment", 1).empty());                         // name=bob&note=hello
        for (const auto& [url, entry] : road.table.urls) {
            EXPECT_EQ(entry.danger_count, 0) << text::display_key(url);
            for (const auto& [client, source] : entry.source_ips)
                EXPECT_TRUE(source.danger.empty()) << text::display_key(url);
        }
    }
}

TEST(MessageRoadCapture, RecordsCarryNoSessionListWhichIsWrittenOnce) {
    vorlane::testing::TempDir dir;
    const auto records = dir.path() / "r.jsonl";
    const auto sessions = dir.path() / "s.json";
    std::string out;
    ASSERT_EQ(run_command(cli() + " capture '" + fixture("http.pcapng").string() + "' --records '" +
                              records.string() + "' --sessions '" + sessions.string() + "'",
                          &out),
              0);
    EXPECT_THAT(out, HasSubstr("8 requests, 8 responses"));
    const std::string lines = vorlane::testing::read_file(records);
    EXPECT_EQ(lines.find("session_data"), std::string::npos);
    const auto first = json::Value::parse(lines.substr(0, lines.find('\n')));
    EXPECT_EQ(first.at("src_ip"), "127.0.0.1");
    EXPECT_EQ(first.at("server_port"), "18080");
    const auto list = json::Value::parse(vorlane::testing::read_file(sessions));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].at("url"), "http://127.0.0.1:18080/");
    // Both files render: the new one, and one whose lines carry the list as older files do.
    ASSERT_EQ(run_command(cli() + " render '" + records.string() + "' >/dev/null", &out), 0);
    auto old = first;
    old["session_data"] = list;
    vorlane::testing::write_file(dir.path() / "old.jsonl", old.dump() + "\n");
    ASSERT_EQ(run_command(cli() + " render '" + (dir.path() / "old.jsonl").string() + "'", &out),
              0);
    EXPECT_THAT(out, HasSubstr("127.0.0.1:18080"));
    EXPECT_EQ(run_command(cli() + " capture x --http-port 0 2>&1", &out), 2);
    EXPECT_THAT(out, HasSubstr("--http-port"));
    EXPECT_EQ(run_command(cli() + " capture x --road lines 2>&1", &out), 2);
}

TEST(CaptureCommand, SummaryRecordsAndStatistics) {
    vorlane::testing::TempDir dir;
    const std::string capture = fixture("http.pcapng").string();
    std::string out;
    ASSERT_EQ(run_command(cli() + " capture '" + capture + "' --road fields --records '" +
                              (dir.path() / "r.jsonl").string() + "' --stats '" +
                              (dir.path() / "s.json").string() + "'",
                          &out),
              0);
    EXPECT_THAT(out, HasSubstr("16 field lines, 8 requests, 8 responses"));
    EXPECT_THAT(out, HasSubstr("clients: 2"));
    EXPECT_THAT(out, HasSubstr("path_traversal: "));

    const std::string lines = vorlane::testing::read_file(dir.path() / "r.jsonl");
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        const auto v = json::Value::parse(lines.substr(start, end - start));
        std::vector<std::string> keys;
        for (const auto& item : v.items())
            keys.push_back(item.key());
        EXPECT_THAT(
            keys, ::testing::ElementsAre("http_type", "uri", "url", "method", "ip", "stream_id",
                                         "headers", "file_data", "http_version", "response_phrase",
                                         "response_code", "request_time"));
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, 16u);
    const auto stats = json::Value::parse(vorlane::testing::read_file(dir.path() / "s.json"));
    EXPECT_EQ(stats.at(base + "/").at("count"), 1);

    ASSERT_EQ(run_command(cli() + " capture '" + capture + "' --json", &out), 0);
    const auto doc = json::Value::parse(out);
    EXPECT_EQ(doc.at("records").size(), 16u);
    EXPECT_EQ(doc.at("url_count"), stats);
    EXPECT_EQ(doc.at("summary").at("requests"), 8);

    // Records on standard output move the summary to standard error.
    ASSERT_EQ(run_command(cli() + " capture '" + capture + "' --records - 2>/dev/null", &out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 16);
}

TEST(CaptureCommand, FailuresAreClearAndNonZero) {
    std::string out;
    EXPECT_EQ(run_command(cli() + " capture /nonexistent/x.pcap 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr("tshark failed on '/nonexistent/x.pcap'"));
    EXPECT_THAT(out, HasSubstr("doesn't exist"));
    EXPECT_EQ(run_command(cli() + " capture a.pcap b.pcap 2>&1", &out), 2);
}

}  // namespace
}  // namespace vorlane::tarvik
