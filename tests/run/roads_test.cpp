// SPDX-License-Identifier: Apache-2.0
// Every capture road through run::run on the committed captures, with the real dissector: the
// same table, session list, records and counts as the road's own library functions give, with
// progress and nothing printed by the libraries on the way.

#include <gmock/gmock.h>

#include "capture/run.h"
#include "capture/tarvik.h"
#include "model/json.h"
#include "run/run.h"
#include "tests/support/test_support.h"

namespace vorlane::run {
namespace {

using vorlane::testing::fixture;

// What one analysis leaves: the table, the session list and the records, as JSON text.
struct Outcome {
    UrlTable table;
    SessionListPtr sessions = std::make_shared<SessionList>();
    std::vector<std::string> records;
    std::uint64_t units = 0, requests = 0, responses = 0, failed = 0;

    std::string table_text() const { return json::dump(json::to_value(table)); }
    std::string sessions_text() const { return json::dump(json::to_value(*sessions)); }
    void keep(const HttpRecord& r) { records.push_back(json::dump(json::record_line(r))); }
};

struct Case {
    const char* name;
    Road road;
    const char* capture;
    const char* keylog = nullptr;
    std::vector<int> http_ports = {};
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

Request request_of(const Case& c) {
    Request r;
    r.road = c.road;
    r.input = fixture(c.capture).string();
    if (c.keylog)
        r.keylog = fixture(c.keylog).string();
    r.message_road.http_ports = c.http_ports;
    return r;
}

// The road's own functions, as a program that does not use run::run calls them.
Outcome direct(const Case& c, tarvik::RunResult* result, tarvik::MessageCounts* counts) {
    const Request request = request_of(c);
    Outcome o;
    if (c.road == Road::packets) {
        tarvik::PacketReaderOptions options;
        options.keylog = request.keylog;
        tarvik::PacketReader reader(request.input, options);
        tarvik::Packet packet;
        while (reader.next(packet)) {
            ++o.units;
            auto messages = tarvik::http_messages(packet);
            if (messages.empty())
                messages.push_back(packet.layer("http"));
            for (const tarvik::PacketLayer* http : messages) {
                const HttpRecord r = tarvik::tarvik(packet, http, o.table, o.sessions);
                o.requests += r.http_type == "Request";
                o.responses += r.http_type == "Response";
                o.keep(r);
            }
        }
        return o;
    }
    tarvik::RunOptions options;
    options.batch_size = 3;
    options.on_records = [&](std::vector<HttpRecord>& batch) {
        for (const HttpRecord& r : batch)
            o.keep(r);
    };
    *result =
        c.road == Road::messages
            ? tarvik::run_messages(request.input, request.keylog, o.table, o.sessions, options,
                                   request.message_road)
            : tarvik::run_capture(request.input, request.keylog, o.table, o.sessions, options);
    *counts = result->messages;
    o.units = result->lines;
    o.requests = result->requests;
    o.responses = result->responses;
    o.failed = result->failed_lines;
    return o;
}

class RunRoad : public ::testing::TestWithParam<Case> {};

TEST_P(RunRoad, GivesWhatTheRoadsOwnFunctionsGive) {
    const Case& c = GetParam();
    tarvik::RunResult own;
    tarvik::MessageCounts own_counts;
    const Outcome expected = direct(c, &own, &own_counts);
    ASSERT_GT(expected.records.size(), 0u);

    Outcome got;
    std::vector<Progress> progress;
    std::vector<std::string> diagnostics;
    Reporter reporter;
    std::size_t batches = 0;
    reporter.records = [&](std::vector<HttpRecord>& batch) {
        ++batches;
        for (const HttpRecord& r : batch)
            got.keep(r);
    };
    reporter.progress = [&](const Progress& p) { progress.push_back(p); };
    reporter.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
    Request request = request_of(c);
    request.record_batch = 2;
    request.progress_interval = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Result r = run(request, got.table, got.sessions, reporter);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_THAT(diagnostics, ::testing::IsEmpty());

    EXPECT_TRUE(r.ok()) << r.error << r.dissector_error;
    EXPECT_EQ(r.road, c.road);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(got.table_text(), expected.table_text());
    EXPECT_EQ(got.sessions_text(), expected.sessions_text());
    EXPECT_EQ(got.records, expected.records);
    EXPECT_GT(batches, 1u);  // handed over as the run goes
    EXPECT_EQ(r.units, expected.units);
    EXPECT_EQ(r.requests, expected.requests);
    EXPECT_EQ(r.responses, expected.responses);
    EXPECT_EQ(r.failed, expected.failed);
    if (c.road != Road::packets) {
        EXPECT_EQ(r.exit_status, own.exit_status);
        EXPECT_EQ(r.undecodable_lines, own.undecodable_lines);
        EXPECT_EQ(r.ambiguous_lines, own.ambiguous_lines);
        EXPECT_EQ(r.messages.frames, own_counts.frames);
        EXPECT_EQ(r.messages.non_message_lines, own_counts.non_message_lines);
        EXPECT_EQ(r.messages.detail_frames, own_counts.detail_frames);
        EXPECT_EQ(r.messages.orphan_responses, own_counts.orphan_responses);
        EXPECT_EQ(r.messages.undissected_streams, own_counts.undissected_streams);
        EXPECT_EQ(r.messages.undecrypted_tls_streams, own_counts.undecrypted_tls_streams);
    }

    // Progress never goes back and ends where the result stands.
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].units, progress[i - 1].units);
        EXPECT_GE(progress[i].records, progress[i - 1].records);
    }
    EXPECT_EQ(progress.back(), (Progress{r.units, r.records(), r.failed, 0, 0}));
    EXPECT_NE(progress.front(), progress.back());  // reported while it ran, not only at the end
}

INSTANTIATE_TEST_SUITE_P(
    Captures, RunRoad,
    ::testing::Values(Case{"messages_http", Road::messages, "http.pcapng"},
                      Case{"messages_layers", Road::messages, "http_layers.pcapng"},
                      Case{"messages_more", Road::messages, "http_more.pcapng"},
                      Case{"messages_https", Road::messages, "https.pcapng", "https.keys"},
                      Case{"messages_port", Road::messages, "http.pcapng", nullptr, {18081}},
                      Case{"fields_http", Road::fields, "http.pcapng"},
                      Case{"fields_more", Road::fields, "http_more.pcapng"},
                      Case{"fields_https", Road::fields, "https.pcapng", "https.keys"},
                      Case{"packets_http", Road::packets, "http.pcapng"},
                      Case{"packets_layers", Road::packets, "http_layers.pcapng"},
                      Case{"packets_https", Road::packets, "https.pcapng", "https.keys"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(RunLines, AreTheFieldRoadsDissectorOutput) {
    const std::string capture = fixture("http.pcapng").string();
    auto process = tarvik::based_on_tshark(capture);
    ASSERT_NE(process, nullptr);
    std::vector<std::string> expected;
    std::string line;
    while (process->read_line(line))
        expected.push_back(line);
    ASSERT_EQ(process->wait(), 0);

    Request request;
    request.road = Road::fields;
    request.input = capture;
    std::vector<std::string> got;
    const auto r = dissector_lines(request, [&](const std::string& l) { got.push_back(l); });
    ASSERT_TRUE(r);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r->units, expected.size());
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_EQ(r->failed, 0u);
    EXPECT_EQ(r->records(), 0u);
}

TEST(RunRequest, PortsOnAnotherRoadAreRefused) {
    for (const Road road : {Road::fields, Road::packets, Road::log}) {
        Request request;
        request.road = road;
        request.input = fixture("http.pcapng").string();
        request.message_road.http_ports = {8080};
        UrlTable table;
        EXPECT_THROW_MSG(run(request, table, nullptr), Error, "messages road");
    }
}

TEST(RunRequest, StartErrorsAreThrownWithTheRoadsMessages) {
    vorlane::testing::TempDir dir;
    const auto empty = dir.path() / "empty.pcapng";
    vorlane::testing::write_file(empty, "");
    for (const Road road : {Road::messages, Road::fields, Road::packets}) {
        Request request;
        request.road = road;
        request.input = empty.string();
        UrlTable table;
        EXPECT_THROW_MSG(run(request, table, nullptr), IoError, "empty file");
    }
    Request request;
    request.input = fixture("http.pcapng").string();
    request.keylog = (dir.path() / "no-such.keys").string();
    UrlTable table;
    EXPECT_THROW_MSG(run(request, table, nullptr), IoError, "key-log");
}

TEST(RunRequest, AFailingPacketDissectorEndsTheRunWithItsMessage) {
    Request request;
    request.road = Road::packets;
    request.input = "/no/such/capture.pcapng";
    UrlTable table;
    const Result r = run(request, table, nullptr);
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error, ::testing::HasSubstr("tshark failed on '/no/such/capture.pcapng'"));
    EXPECT_EQ(r.units, 0u);
}

}  // namespace
}  // namespace vorlane::run
