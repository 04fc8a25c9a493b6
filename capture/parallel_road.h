// SPDX-License-Identifier: Apache-2.0
#pragma once
// The message road over a split capture: one frame pass per piece, all running at once, their
// lines merged back into the capture's frame order with the whole capture's frame and TCP
// stream numbers, and read by one MessageReader, so the outcome is that of run_messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "capture/run.h"
#include "capture/splitter.h"

namespace vorlane::tarvik {

// The pieces a capture is cut into when the caller names none: the cores, at most 8 (beyond
// that the one merging reader is the bound).
[[gnu::visibility("default")]] unsigned default_capture_jobs();

// For signal handlers (async-signal-safe): removes the pieces' folders of the runs still going,
// before the program ends without unwinding.
[[gnu::visibility("default")]] void remove_piece_folders() noexcept;

struct ParallelOptions {
    unsigned jobs = 4;   // pieces, and frame passes at once; 1 runs run_messages
    bool force = false;  // split whatever the capture's size (SplitOptions::force)
    // Where the private folder of the pieces is made; TMPDIR (else /tmp) when empty.
    std::filesystem::path temp_folder;
};

// One piece's frame numbers and stream map, as the splitter wrote them.
struct PieceMap {
    std::vector<std::uint32_t> frames;   // frames[local - 1] = original frame number
    std::vector<std::uint32_t> streams;  // streams[local] = global stream

    // The whole capture's number of the piece's own one; nothing for a text that is not one
    // of the piece's numbers.
    std::optional<std::uint64_t> frame(std::string_view local) const;
    std::optional<std::uint64_t> stream(std::string_view local) const;
};

// A piece's frame-pass line with the whole capture's frame, TCP stream and request-frame
// numbers; `frame` gets the frame's original number (0 when the line has none). Numbers the
// piece does not know stay as they are.
[[gnu::visibility("default")]] std::string whole_capture_frame_line(const std::string& line,
                                                                    const PieceMap& map,
                                                                    std::uint64_t& frame);
// The same for a detail-pass line: its frame number and its messages' request frames.
[[gnu::visibility("default")]] void whole_capture_detail_line(std::string& line,
                                                              const PieceMap& map);

// As run_messages, over options.jobs pieces of the capture. When the splitter refuses (or the
// split holds frames dissected in two pieces), runs run_messages instead and says why in
// RunResult::unsplit_reason. The pieces live in a folder of their own, removed however the run
// ends. A capture the splitter cannot open, or pieces it cannot write, are one more reason to
// run one dissector. Throws as run_messages does.
[[gnu::visibility("default")]] RunResult run_messages_parallel(
    const std::string& traffic_file, const OptText& sslkeylogfile, UrlTable& url_count,
    const SessionListPtr& session_data, const RunOptions& options = {},
    const MessageRoadOptions& road = {}, const ParallelOptions& parallel = {});

// As PacketReader, over options.jobs pieces of the capture: one dissector per piece, each read
// on a thread of its own, their packets merged back into the capture's frame order with the
// whole capture's frame and TCP stream numbers. When the splitter refuses, reads the capture
// with one PacketReader and says why in unsplit_reason(). Errors name the capture, not a piece.
class [[gnu::visibility("default")]] ParallelPacketReader {
public:
    // Throws as PacketReader does.
    ParallelPacketReader(const std::string& traffic_file, const PacketReaderOptions& options = {},
                         const ParallelOptions& parallel = {});
    ~ParallelPacketReader();
    ParallelPacketReader(const ParallelPacketReader&) = delete;
    ParallelPacketReader& operator=(const ParallelPacketReader&) = delete;

    // As PacketReader::next.
    bool next(Packet & out);
    // While no piece gives a packet, next() calls `handler` about every 100 ms.
    void set_idle_handler(std::function<void()> handler);
    // Ends every dissector; next() then returns false (one process: as PacketReader).
    void terminate();
    // Empty when the capture was split.
    const std::string& unsplit_reason() const;
    // The only reason was the capture's size.
    bool unsplit_too_small() const;
    // The dissectors reading at once: the pieces, else 1.
    unsigned pieces() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::tarvik
