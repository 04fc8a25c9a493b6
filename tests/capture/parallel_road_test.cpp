// SPDX-License-Identifier: Apache-2.0
// The message road over pieces of the committed captures gives, byte for byte, what one
// dissector over the whole capture gives: records, table, sessions and counts.

#include "capture/parallel_road.h"

#include <atomic>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>

#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::fixture;
using vorlane::testing::TempDir;

// Everything a run leaves, as text to compare.
struct Outcome {
    std::vector<std::string> records;
    std::string table, sessions, counts;
    RunResult result;
};

template <typename Run>
Outcome outcome(Run&& run) {
    Outcome o;
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    RunOptions options;
    options.batch_size = 3;
    options.on_records = [&](std::vector<HttpRecord>& batch) {
        for (const auto& r : batch)
            o.records.push_back(json::record_line(r).dump());
    };
    o.result = run(table, sessions, options);
    o.table = json::to_value(table).dump();
    o.sessions = json::to_value(*sessions).dump();
    const RunResult& r = o.result;
    const MessageCounts& m = r.messages;
    o.counts = std::to_string(r.lines) + " " + std::to_string(r.requests) + " " +
               std::to_string(r.responses) + " " + std::to_string(r.failed_lines) + " " +
               std::to_string(r.undecodable_lines) + " " + std::to_string(r.exit_status) + " | " +
               std::to_string(m.frames) + " " + std::to_string(m.non_message_lines) + " " +
               std::to_string(m.detail_frames) + " " + std::to_string(m.orphan_responses) + " " +
               std::to_string(m.undissected_streams) + " " +
               std::to_string(m.undecrypted_tls_streams);
    for (const auto& f : r.failures)
        o.counts += " | " + std::to_string(f.line_number) + " " + f.message + " " + f.snippet;
    return o;
}

void expect_same(const Outcome& whole, const Outcome& pieces) {
    EXPECT_EQ(pieces.counts, whole.counts);
    EXPECT_EQ(pieces.table, whole.table);
    EXPECT_EQ(pieces.sessions, whole.sessions);
    ASSERT_EQ(pieces.records.size(), whole.records.size());
    for (std::size_t i = 0; i < whole.records.size(); ++i)
        EXPECT_EQ(pieces.records[i], whole.records[i]) << "record " << i;
}

struct Case {
    const char* capture;
    const char* keylog;  // "" for none
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.capture;
}

class ParallelRoad : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelRoad, PiecesGiveWhatOneDissectorGives) {
    const std::string capture = fixture(GetParam().capture).string();
    const OptText keylog =
        *GetParam().keylog ? OptText(fixture(GetParam().keylog).string()) : OptText();
    const Outcome whole = outcome([&](UrlTable& t, const SessionListPtr& s, const RunOptions& o) {
        return run_messages(capture, keylog, t, s, o);
    });
    ASSERT_FALSE(whole.records.empty());
    ASSERT_EQ(whole.result.exit_status, 0) << whole.result.dissector_error;
    for (const unsigned jobs : {2u, 3u, 4u}) {
        SCOPED_TRACE("jobs: " + std::to_string(jobs));
        TempDir dir;
        ParallelOptions parallel;
        parallel.jobs = jobs;
        parallel.force = true;
        parallel.temp_folder = dir.path();
        const Outcome pieces =
            outcome([&](UrlTable& t, const SessionListPtr& s, const RunOptions& o) {
                return run_messages_parallel(capture, keylog, t, s, o, {}, parallel);
            });
        EXPECT_EQ(pieces.result.unsplit_reason, "");
        expect_same(whole, pieces);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "the pieces' folder is left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParallelRoad,
                         ::testing::Values(Case{"http.pcapng", ""}, Case{"http_layers.pcapng", ""},
                                           Case{"http_more.pcapng", ""},
                                           Case{"https.pcapng", "https.keys"}),
                         [](const auto& i) {
                             const std::string c = i.param.capture;
                             return c.substr(0, c.find('.'));
                         });

TEST(ParallelRoadFallback, ASmallCaptureRunsOneDissectorAndSaysWhy) {
    const std::string capture = fixture("http_more.pcapng").string();
    const Outcome whole = outcome([&](UrlTable& t, const SessionListPtr& s, const RunOptions& o) {
        return run_messages(capture, std::nullopt, t, s, o);
    });
    TempDir dir;
    ParallelOptions parallel;
    parallel.jobs = 4;
    parallel.temp_folder = dir.path();
    const Outcome pieces = outcome([&](UrlTable& t, const SessionListPtr& s, const RunOptions& o) {
        return run_messages_parallel(capture, std::nullopt, t, s, o, {}, parallel);
    });
    EXPECT_THAT(pieces.result.unsplit_reason, ::testing::HasSubstr("http_more.pcapng"));
    expect_same(whole, pieces);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ParallelRoadCancel, ACancelledRunEndsItsDissectorsAndLeavesNoPieces) {
    TempDir dir;
    ParallelOptions parallel;
    parallel.jobs = 3;
    parallel.force = true;
    parallel.temp_folder = dir.path();
    std::atomic<bool> cancel{false};
    UrlTable table;
    RunOptions options;
    options.batch_size = 1;
    // Cancelled from the first batch on, while the piece passes are still writing.
    options.on_progress = [&](const RunProgress&) { cancel = true; };
    options.cancel = &cancel;
    const RunResult r = run_messages_parallel(fixture("http_layers.pcapng").string(), std::nullopt,
                                              table, nullptr, options, {}, parallel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.dissector_failed());
    EXPECT_LE(r.lines, 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- the numbers a piece's lines carry

// A piece of three frames (originally 10, 20, 30) and two streams (globally 5 and 7).
PieceMap piece() {
    return {{10, 20, 30}, {5, 7}};
}

// A frame-pass line whose named fields hold the given values, the others empty.
std::string frame_line(const std::map<std::string, std::string>& values) {
    std::string line;
    bool first = true;
    const auto argv = frame_pass_command("tshark", "capture", std::nullopt);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "-e")
            continue;
        if (!first)
            line += '\t';
        first = false;
        if (const auto it = values.find(argv[i + 1]); it != values.end())
            line += it->second;
    }
    return line + "\n";
}

// A tab inside a value comes escaped ("\\t"), as the dissector writes it.
TEST(PieceNumbers, FrameLineGetsTheWholeCapturesNumbers) {
    std::uint64_t frame = 0;
    const std::string line = frame_line({{"frame.number", "2"},
                                         {"tcp.stream", "1\f0\f9"},
                                         {"http.request_in", "1\f3"},
                                         {"http.request.uri", "/2\\t1"},
                                         {"http.response.code", "1"}});
    EXPECT_EQ(whole_capture_frame_line(line, piece(), frame),
              frame_line({{"frame.number", "20"},
                          {"tcp.stream", "7\f5\f9"},
                          {"http.request_in", "10\f30"},
                          {"http.request.uri", "/2\\t1"},
                          {"http.response.code", "1"}}));
    EXPECT_EQ(frame, 20u);

    const std::string unknown = frame_line({{"frame.number", "4"}, {"tcp.stream", "x"}});
    EXPECT_EQ(whole_capture_frame_line(unknown, piece(), frame), unknown);
    EXPECT_EQ(frame, 0u);
}

TEST(PieceNumbers, DetailLineGetsTheWholeCapturesFrames) {
    std::string line =
        R"({"timestamp":"1","layers":{"frame":{"frame_frame_number":"2"},"http":[)"
        R"({"http_http_request_in":"1","http_http_file_data":"{\"http_http_request_in\":\"3\"}"},)"
        R"({"http_http_request_in":["1","3"],"http_http_response_code":"200"}]}})";
    whole_capture_detail_line(line, piece());
    EXPECT_EQ(
        line,
        R"({"timestamp":"1","layers":{"frame":{"frame_frame_number":"20"},"http":[)"
        R"({"http_http_request_in":"10","http_http_file_data":"{\"http_http_request_in\":\"3\"}"},)"
        R"({"http_http_request_in":["10","30"],"http_http_response_code":"200"}]}})");
}

}  // namespace
}  // namespace vorlane::tarvik
