// SPDX-License-Identifier: Apache-2.0
// What the capture roads (field lines and packet objects) do with bad input: every case ends
// with a result or an error that names the file, and what was counted before a failure stays.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "capture/packet.h"
#include "capture/run.h"
#include "capture/tarvik.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;

struct CaptureRun {
    tarvik::RunResult result;
    UrlTable table;
};

CaptureRun run(const std::string& capture, const OptText& keylog = std::nullopt) {
    CaptureRun r;
    r.result = tarvik::run_capture(capture, keylog, r.table, std::make_shared<SessionList>());
    return r;
}

// The packet road: how many packets came before the end or the error.
std::string read_packets(const std::string& capture, std::uint64_t* packets = nullptr) {
    std::uint64_t n = 0;
    std::string text = outcome([&] {
        tarvik::PacketReader reader(capture);
        tarvik::Packet pkt;
        while (reader.next(pkt))
            ++n;
    });
    if (packets)
        *packets = n;
    return text;
}

std::string truncated_copy(const fs::path& dir) {
    const std::string bytes = read_file(fixture("http.pcapng"));
    const fs::path cut = dir / "cut.pcapng";
    write_file(cut, bytes.substr(0, bytes.size() * 2 / 3));
    return cut.string();
}

TEST(CaptureBadInput, MissingFileFailsWithTheDissectorsMessage) {
    TempDir dir;
    const std::string missing = (dir.path() / "none.pcapng").string();
    const CaptureRun r = run(missing);
    EXPECT_TRUE(r.result.dissector_failed());
    EXPECT_NE(r.result.dissector_error.find("none.pcapng"), std::string::npos);
    EXPECT_NE(r.result.dissector_error.find("doesn't exist"), std::string::npos);
    EXPECT_EQ(r.result.records(), 0u);

    const std::string packets = read_packets(missing);
    EXPECT_EQ(packets.rfind("IoError: tshark failed on '" + missing + "'", 0), 0u) << packets;
}

TEST(CaptureBadInput, DirectoryFails) {
    TempDir dir;
    const CaptureRun r = run(dir.path().string());
    EXPECT_TRUE(r.result.dissector_failed());
    EXPECT_NE(r.result.dissector_error.find(dir.path().string()), std::string::npos)
        << r.result.dissector_error;
    EXPECT_EQ(read_packets(dir.path().string()).rfind("IoError: tshark failed", 0), 0u);
}

TEST(CaptureBadInput, UnreadableFileFails) {
    TempDir dir;
    const fs::path file = dir.path() / "locked.pcapng";
    fs::copy_file(fixture("http.pcapng"), file);
    const std::string text = outcome_unreadable(dir.path(), file, [&] {
        const CaptureRun r = run(file.string());
        return std::string(r.result.dissector_failed() ? "failed: " : "ran: ") +
               r.result.dissector_error;
    });
    EXPECT_EQ(text.rfind("failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("locked.pcapng"), std::string::npos) << text;
    EXPECT_NE(text.find("ermission denied"), std::string::npos) << text;
}

TEST(CaptureBadInput, TruncatedCaptureKeepsTheRecordsBeforeTheCut) {
    TempDir dir;
    const std::string cut = truncated_copy(dir.path());
    const CaptureRun whole = run(fixture("http.pcapng").string());
    const CaptureRun r = run(cut);
    EXPECT_TRUE(r.result.dissector_failed());
    EXPECT_NE(r.result.dissector_error.find("cut short"), std::string::npos)
        << r.result.dissector_error;
    EXPECT_GT(r.result.records(), 0u);
    EXPECT_LT(r.result.records(), whole.result.records());
    EXPECT_FALSE(r.table.urls.empty());

    std::uint64_t packets = 0;
    const std::string text = read_packets(cut, &packets);
    EXPECT_EQ(text.rfind("IoError: tshark failed on '" + cut + "'", 0), 0u) << text;
    EXPECT_GT(packets, 0u);
}

TEST(CaptureBadInput, CorruptBytesAreNotACapture) {
    TempDir dir;
    const fs::path junk = dir.path() / "junk.pcapng";
    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    write_file(junk, bytes);
    const CaptureRun r = run(junk.string());
    EXPECT_TRUE(r.result.dissector_failed());
    EXPECT_NE(r.result.dissector_error.find("format"), std::string::npos)
        << r.result.dissector_error;
    EXPECT_EQ(r.result.records(), 0u);
    EXPECT_EQ(read_packets(junk.string()).rfind("IoError: tshark failed", 0), 0u);
}

TEST(CaptureBadInput, FileOfAnotherFormatIsRefusedOrGivesNoRecords) {
    // An access log is no capture format tshark knows.
    const CaptureRun log = run(fixture("logs/apache_combined.log").string());
    EXPECT_TRUE(log.result.dissector_failed());
    EXPECT_NE(log.result.dissector_error.find("isn't a capture file in a format"),
              std::string::npos)
        << log.result.dissector_error;
    EXPECT_EQ(log.result.records(), 0u);
    // tshark opens a JSON file as one frame of JSON: no error, and no HTTP in it.
    const CaptureRun json = run(fixture("logs/json.log").string());
    EXPECT_FALSE(json.result.dissector_failed()) << json.result.dissector_error;
    EXPECT_EQ(json.result.records(), 0u);
    EXPECT_EQ(json.result.failed_lines, 0u);
    std::uint64_t packets = 1;
    EXPECT_EQ(read_packets(fixture("logs/json.log").string(), &packets), "ok");
    EXPECT_EQ(packets, 0u);
}

// A key-log that cannot give secrets is refused before the dissector starts: accepted, it made
// the TLS requests vanish without a word (and a device such as /dev/zero hung the dissector).
TEST(CaptureBadInput, UnusableKeyLogIsRefusedBeforeTheDissectorStarts) {
    TempDir dir;
    const fs::path empty = dir.path() / "empty.keys";
    write_file(empty, "");
    const std::pair<std::string, std::string> cases[] = {
        {empty.string(), "is empty"},
        {(dir.path() / "missing.keys").string(), "No such file"},
        {dir.path().string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& [keys, reason] : cases) {
        UrlTable table;
        for (const bool messages : {false, true}) {
            try {
                if (messages)
                    tarvik::run_messages(fixture("https.pcapng").string(), keys, table, nullptr);
                else
                    tarvik::run_capture(fixture("https.pcapng").string(), keys, table, nullptr);
                ADD_FAILURE() << keys << " was accepted";
            } catch (const IoError& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(keys)) << keys;
                EXPECT_THAT(e.what(), ::testing::HasSubstr(reason)) << keys;
            }
        }
        EXPECT_TRUE(table.empty());
    }
    EXPECT_GT(
        run(fixture("https.pcapng").string(), fixture("https.keys").string()).result.records(), 0u);
}

// The dissector killed in the middle of its output: the run reports the signal and keeps the
// lines it had read.
TEST(DissectorDiesMidRun, FieldLinesReadSoFarStayCounted) {
    TempDir dir;
    std::string lines;
    {
        // Two requests of the fixture, as tshark writes them.
        auto tshark = tarvik::based_on_tshark(fixture("http.pcapng").string());
        ASSERT_TRUE(tshark);
        std::string line;
        for (int i = 0; i < 4 && tshark->read_line(line); ++i)
            lines += line;
    }
    write_file(dir.path() / "lines.txt", lines);
    // Writes the lines, then dies of SIGKILL before it ends its output.
    auto process = tarvik::Process::start(
        {"sh", "-c", "cat \"$0\"; echo 'tshark: dying' >&2; kill -KILL $$; echo never",
         (dir.path() / "lines.txt").string()});
    UrlTable table;
    const tarvik::RunResult r =
        tarvik::consume_field_lines(*process, table, std::make_shared<SessionList>());
    EXPECT_TRUE(r.dissector_failed());
    EXPECT_EQ(r.exit_status, 128 + SIGKILL);
    EXPECT_EQ(r.lines, 4u);
    EXPECT_EQ(r.records(), 4u);
    EXPECT_EQ(r.failed_lines, 0u);
    EXPECT_FALSE(table.urls.empty());
    EXPECT_NE(r.dissector_error.find("dying"), std::string::npos);
}

TEST(DissectorDiesMidRun, PacketReaderThrowsAfterThePacketsItRead) {
    TempDir dir;
    // The first packet of the fixture's PDML, then death before the document ends.
    std::string pdml;
    {
        auto tshark = tarvik::Process::start(
            {"tshark", "-r", fixture("http.pcapng").string(), "-T", "pdml", "-Y", "http"});
        std::string line;
        while (tshark->read_line(line))
            pdml += line;
        tshark->wait();
    }
    const auto end = pdml.find("</packet>");
    ASSERT_NE(end, std::string::npos);
    write_file(dir.path() / "head.pdml", pdml.substr(0, end + 10));
    auto process = tarvik::Process::start(
        {"sh", "-c", "cat \"$0\"; kill -KILL $$", (dir.path() / "head.pdml").string()});
    tarvik::PacketReader reader(std::move(process), "killed.pcapng");
    tarvik::Packet pkt;
    std::uint64_t packets = 0;
    const std::string text = outcome([&] {
        while (reader.next(pkt))
            ++packets;
    });
    EXPECT_EQ(packets, 1u);
    EXPECT_EQ(text.rfind("IoError: tshark failed on 'killed.pcapng'", 0), 0u) << text;
}

}  // namespace
}  // namespace vorlane::testing
