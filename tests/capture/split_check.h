// SPDX-License-Identifier: Apache-2.0
#pragma once
// Checks a split against the dissector itself: tshark's frame numbers and tcp.stream of the
// whole capture beside those of every piece, read back through the piece's frame numbers and
// stream map.

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/splitter.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {

inline std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// tcp.stream as tshark prints it for each frame, in frame order (empty for frames without TCP,
// comma-separated for frames with several TCP layers). Throws when tshark skips a frame number,
// or fails on a capture that is not `cut_short` (where it reports the cut after the frames).
inline std::vector<std::string> tshark_streams(const std::filesystem::path& capture,
                                               bool cut_short = false) {
    std::string out;
    const int rc = run_command("tshark -r " + shell_quoted(capture.string()) +
                                   " -T fields -e frame.number -e tcp.stream 2>/dev/null",
                               &out);
    if (rc != 0 && !cut_short)
        throw std::runtime_error("tshark failed on " + capture.string());
    std::vector<std::string> streams;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || std::stoul(line.substr(0, tab)) != streams.size() + 1)
            throw std::runtime_error("unexpected tshark line '" + line + "' for " +
                                     capture.string());
        streams.push_back(line.substr(tab + 1));
    }
    return streams;
}

inline std::vector<std::uint32_t> frame_numbers(const std::filesystem::path& p) {
    tarvik::FrameNumberReader reader(p);
    std::vector<std::uint32_t> out;
    while (auto n = reader.next())
        out.push_back(*n);
    return out;
}

struct SplitCheck {
    tarvik::SplitResult result;
    std::vector<std::uint16_t> piece_of;  // by frame number - 1
    std::vector<std::string> problems;    // empty when every check holds
};

// Splits `capture` into `pieces` and checks that (a) the pieces' frame numbers are 1..n, each
// once and ascending within a piece, (b) every global TCP stream lies in one piece, and (c) each
// piece's tcp.stream mapped through its stream map is the whole capture's tcp.stream, frame by
// frame.
inline SplitCheck check_split(const std::filesystem::path& capture, unsigned pieces,
                              const std::filesystem::path& folder) {
    SplitCheck check;
    tarvik::SplitOptions options;
    options.pieces = pieces;
    options.force = true;
    check.result = tarvik::split_capture(capture, folder, options);
    auto& problems = check.problems;
    if (!check.result.split()) {
        problems.push_back("refused: " + check.result.reason);
        return check;
    }
    const std::vector<std::string> whole = tshark_streams(capture, !check.result.truncated.empty());
    if (check.result.frames != whole.size())
        problems.push_back("split read " + std::to_string(check.result.frames) +
                           " frames, tshark " + std::to_string(whole.size()));
    check.piece_of.assign(whole.size(), UINT16_MAX);
    std::map<std::string, std::set<std::size_t>> where;  // global stream -> pieces
    for (std::size_t k = 0; k < check.result.pieces.size(); ++k) {
        const tarvik::SplitPiece& piece = check.result.pieces[k];
        const auto numbers = frame_numbers(piece.frames);
        const auto local = tshark_streams(piece.capture);
        if (numbers.size() != piece.packets || local.size() != piece.packets) {
            problems.push_back("piece " + std::to_string(k) + ": " +
                               std::to_string(numbers.size()) + " frame numbers, " +
                               std::to_string(local.size()) + " frames in tshark, " +
                               std::to_string(piece.packets) + " packets written");
            continue;
        }
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint32_t n = numbers[i];
            if (n <= previous || n == 0 || n > whole.size()) {
                problems.push_back("piece " + std::to_string(k) + " holds frame " +
                                   std::to_string(n) + " after " + std::to_string(previous));
                continue;
            }
            previous = n;
            if (check.piece_of[n - 1] != UINT16_MAX)
                problems.push_back("frame " + std::to_string(n) + " is in two pieces");
            check.piece_of[n - 1] = static_cast<std::uint16_t>(k);
            std::string mapped;
            std::stringstream fields(local[i]);
            std::string field;
            bool first = true;
            while (std::getline(fields, field, ',')) {
                const unsigned long s = std::stoul(field);
                mapped += first ? "" : ",";
                first = false;
                if (s >= piece.streams.size()) {
                    mapped += "?" + field;
                    continue;
                }
                mapped += std::to_string(piece.streams[s]);
            }
            if (mapped != whole[n - 1])
                problems.push_back("frame " + std::to_string(n) + ": piece " + std::to_string(k) +
                                   " prints tcp.stream '" + local[i] + "', mapped '" + mapped +
                                   "'; the whole capture '" + whole[n - 1] + "'");
            std::stringstream globals(whole[n - 1]);
            while (std::getline(globals, field, ','))
                where[field].insert(k);
        }
    }
    for (std::size_t i = 0; i < check.piece_of.size(); ++i)
        if (check.piece_of[i] == UINT16_MAX)
            problems.push_back("frame " + std::to_string(i + 1) + " is in no piece");
    for (const auto& [stream, in] : where)
        if (in.size() != 1)
            problems.push_back("tcp.stream " + stream + " lies in " + std::to_string(in.size()) +
                               " pieces");
    return check;
}

inline std::string joined(const std::vector<std::string>& lines, std::size_t most = 20) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < most; ++i)
        out += lines[i] + "\n";
    if (lines.size() > most)
        out += "... and " + std::to_string(lines.size() - most) + " more\n";
    return out;
}

}  // namespace vorlane::testing
