// SPDX-License-Identifier: Apache-2.0
// The message road over pieces of the committed captures gives, byte for byte, what one
// dissector over the whole capture gives: records, table, sessions and counts.

#include "capture/parallel_road.h"

#include <atomic>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>

#include "model/json.h"
#include "tests/capture/parallel_check.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::fixture;
using vorlane::testing::TempDir;

using vorlane::testing::expect_same;
using vorlane::testing::message_outcome;
using vorlane::testing::packet_outcome;
using vorlane::testing::RoadOutcome;

// `jobs` pieces whatever the capture's size, in `dir`.
ParallelOptions forced(unsigned jobs, const TempDir& dir) {
    ParallelOptions p;
    p.jobs = jobs;
    p.force = true;
    p.temp_folder = dir.path();
    return p;
}

struct Case {
    const char* capture;
    const char* keylog;  // "" for none
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.capture;
}

class ParallelRoad : public ::testing::TestWithParam<Case> {};

// One dissector over the whole capture against `jobs` pieces of it, on the road `outcome` runs.
template <typename Outcome>
void expect_pieces_give_the_whole(const Case& c, Outcome&& outcome,
                                  std::initializer_list<unsigned> jobs_list) {
    const std::string capture = fixture(c.capture).string();
    const OptText keylog = *c.keylog ? OptText(fixture(c.keylog).string()) : OptText();
    const RoadOutcome whole = outcome(capture, keylog, 0, fs::path());
    ASSERT_FALSE(whole.records.empty());
    ASSERT_EQ(whole.result.exit_status, 0) << whole.result.dissector_error;  // messages road
    for (const unsigned jobs : jobs_list) {
        SCOPED_TRACE("jobs: " + std::to_string(jobs));
        TempDir dir;
        const RoadOutcome pieces = outcome(capture, keylog, jobs, dir.path());
        EXPECT_EQ(pieces.unsplit_reason, "");
        EXPECT_EQ(pieces.pieces, jobs);
        expect_same(whole, pieces);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "the pieces' folder is left behind";
    }
}

TEST_P(ParallelRoad, PiecesGiveWhatOneDissectorGives) {
    expect_pieces_give_the_whole(GetParam(), message_outcome, {2u, 3u, 4u});
}

TEST_P(ParallelRoad, PacketPiecesGiveWhatOneDissectorGives) {
    expect_pieces_give_the_whole(GetParam(), packet_outcome, {2u, 4u});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParallelRoad,
                         ::testing::Values(Case{"http.pcapng", ""}, Case{"http_layers.pcapng", ""},
                                           Case{"http_more.pcapng", ""},
                                           Case{"http_linked.pcapng", ""},
                                           Case{"http_bodies.pcapng", ""},
                                           Case{"https.pcapng", "https.keys"}),
                         [](const auto& i) {
                             const std::string c = i.param.capture;
                             return c.substr(0, c.find('.'));
                         });

// The first answer to a URL asked twice in one segment is paired through its request's frame
// number (the stream and URL would give the second request): the pieces must carry the whole
// capture's frame numbers into that link.
TEST(ParallelRoadLinks, AnAnswerFindsItsRequestThroughTheRequestsFrame) {
    const std::string capture = fixture("http_linked.pcapng").string();
    auto answers = [](const RoadOutcome& o) {
        std::vector<std::string> ips;
        for (const std::string& line : o.records) {
            const json::Value r = json::Value::parse(line);
            if (r["http_type"] == "Response" && r["url"] == "http://pipe/same")
                ips.push_back(r["ip"]);
        }
        return ips;
    };
    const std::vector<std::string> expected{"198.51.100.1 保留地址", "198.51.100.2 保留地址"};
    EXPECT_EQ(answers(message_outcome(capture, std::nullopt, 0)), expected);
    TempDir dir;
    const RoadOutcome pieces = message_outcome(capture, std::nullopt, 3, dir.path());
    EXPECT_EQ(pieces.pieces, 3u);
    EXPECT_EQ(answers(pieces), expected);
}

TEST(ParallelRoadFallback, ASmallCaptureRunsOneDissectorAndSaysWhy) {
    const std::string capture = fixture("http_more.pcapng").string();
    const RoadOutcome whole = message_outcome(capture, std::nullopt, 0);
    TempDir dir;
    UrlTable table;
    ParallelOptions parallel;
    parallel.jobs = 4;  // not forced: the capture is far below the size worth splitting
    parallel.temp_folder = dir.path();
    const RunResult r =
        run_messages_parallel(capture, std::nullopt, table, nullptr, {}, {}, parallel);
    EXPECT_THAT(r.unsplit_reason, ::testing::HasSubstr("http_more.pcapng"));
    EXPECT_TRUE(r.unsplit_too_small);
    EXPECT_EQ(r.pieces, 1u);
    EXPECT_EQ(json::to_value(table).dump(), whole.table);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    ParallelPacketReader reader(capture, {}, parallel);
    EXPECT_EQ(reader.pieces(), 1u);
    EXPECT_TRUE(reader.unsplit_too_small());
    Packet packet;
    std::size_t packets = 0;
    while (reader.next(packet))
        ++packets;
    EXPECT_GT(packets, 0u);
}

// A capture the splitter cannot read is left to one dissector, which names the fault itself.
TEST(ParallelRoadFallback, AFileThatIsNoCaptureIsLeftToTheDissector) {
    TempDir dir;
    const fs::path bogus = dir.path() / "notes.pcap";
    vorlane::testing::write_file(bogus, "not a capture at all\n");
    const ParallelOptions parallel = forced(3, dir);
    UrlTable table;
    const RunResult r =
        run_messages_parallel(bogus.string(), std::nullopt, table, nullptr, {}, {}, parallel);
    EXPECT_FALSE(r.unsplit_reason.empty());
    EXPECT_TRUE(r.dissector_failed());
    EXPECT_NE(r.dissector_error, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only the file itself stays";
}

TEST(ParallelRoadCancel, ACancelledRunEndsItsDissectorsAndLeavesNoPieces) {
    TempDir dir;
    const ParallelOptions parallel = forced(3, dir);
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

// An interrupted command ends without unwinding: its signal handler removes the pieces itself.
TEST(ParallelRoadCancel, TheSignalHandlersCleanUpRemovesThePiecesOfARunningRun) {
    TempDir dir;
    const ParallelOptions parallel = forced(3, dir);
    std::atomic<bool> cancel{false};
    bool had_pieces = false, removed = false;
    RunOptions options;
    options.batch_size = 1;
    options.on_progress = [&](const RunProgress&) {
        if (cancel)
            return;
        had_pieces = !fs::is_empty(dir.path());
        remove_piece_folders();
        removed = fs::is_empty(dir.path());
        cancel = true;
    };
    options.cancel = &cancel;
    UrlTable table;
    run_messages_parallel(fixture("http.pcapng").string(), std::nullopt, table, nullptr, options,
                          {}, parallel);
    EXPECT_TRUE(had_pieces);
    EXPECT_TRUE(removed);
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
