// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a capture road leaves behind, as text to compare: the records in order, the table, the
// session list and the counts. The parallel roads must leave exactly what one dissector leaves.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/parallel_road.h"
#include "model/json.h"

namespace vorlane::testing {

struct RoadOutcome {
    std::vector<std::string> records;
    std::string table, sessions, counts;
    tarvik::RunResult result;  // the message road's
    std::string unsplit_reason;
    unsigned pieces = 1;
};

// The message road: one dissector with jobs 0, else run_messages_parallel, forced to split.
inline RoadOutcome message_outcome(const std::string& capture, const OptText& keylog, unsigned jobs,
                                   const std::filesystem::path& temp = {}) {
    RoadOutcome o;
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    tarvik::RunOptions options;
    options.batch_size = 3;
    options.on_records = [&](std::vector<HttpRecord>& batch) {
        for (const auto& r : batch)
            o.records.push_back(json::record_line(r).dump());
    };
    if (jobs == 0) {
        o.result = tarvik::run_messages(capture, keylog, table, sessions, options);
    } else {
        tarvik::ParallelOptions parallel;
        parallel.jobs = jobs;
        parallel.force = true;
        parallel.temp_folder = temp;
        o.result =
            tarvik::run_messages_parallel(capture, keylog, table, sessions, options, {}, parallel);
    }
    o.table = json::to_value(table).dump();
    o.sessions = json::to_value(*sessions).dump();
    o.unsplit_reason = o.result.unsplit_reason;
    o.pieces = o.result.pieces;
    const tarvik::RunResult& r = o.result;
    const tarvik::MessageCounts& m = r.messages;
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

// The packet road: every packet's records as the packets command builds them, with the packet
// numbers and failures in the counts. One PacketReader with jobs 0, else the parallel reader,
// forced to split.
inline RoadOutcome packet_outcome(const std::string& capture, const OptText& keylog, unsigned jobs,
                                  const std::filesystem::path& temp = {}) {
    RoadOutcome o;
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    tarvik::PacketReaderOptions options;
    options.keylog = keylog;
    tarvik::ParallelOptions parallel;
    parallel.jobs = jobs == 0 ? 1 : jobs;
    parallel.force = true;
    parallel.temp_folder = temp;
    tarvik::ParallelPacketReader reader(capture, options, parallel);
    o.unsplit_reason = jobs == 0 ? "" : reader.unsplit_reason();
    o.pieces = reader.pieces();
    tarvik::Packet packet;
    try {
        while (reader.next(packet)) {
            o.counts += std::to_string(packet.number) + ' ';
            auto messages = tarvik::http_messages(packet);
            if (messages.empty())
                messages.push_back(packet.layer("http"));
            for (const tarvik::PacketLayer* http : messages) {
                try {
                    o.records.push_back(
                        json::record_line(tarvik::tarvik(packet, http, table, sessions)).dump());
                } catch (const Error& e) {
                    o.counts += std::string("| ") + e.what() + ' ';
                }
            }
        }
    } catch (const Error& e) {
        o.counts += std::string("| ended: ") + e.what();
    }
    o.table = json::to_value(table).dump();
    o.sessions = json::to_value(*sessions).dump();
    return o;
}

inline void expect_same(const RoadOutcome& whole, const RoadOutcome& pieces) {
    EXPECT_EQ(pieces.counts, whole.counts);
    EXPECT_EQ(pieces.table, whole.table);
    EXPECT_EQ(pieces.sessions, whole.sessions);
    ASSERT_EQ(pieces.records.size(), whole.records.size());
    for (std::size_t i = 0; i < whole.records.size(); ++i)
        EXPECT_EQ(pieces.records[i], whole.records[i]) << "record " << i;
}

}  // namespace vorlane::testing
