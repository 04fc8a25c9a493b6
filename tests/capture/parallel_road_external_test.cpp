// SPDX-License-Identifier: Apache-2.0
// The parallel roads on every capture at hand (the committed ones and the public ones beside the
// repository): records, table, sessions and counts equal one dissector's at every piece count.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/capture/parallel_check.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::OptText;
using vorlane::testing::expect_same;
using vorlane::testing::message_outcome;
using vorlane::testing::packet_outcome;
using vorlane::testing::RoadOutcome;
using vorlane::testing::shared_data;

// Full paths; one empty entry when there is none, so the suite shows one skipped case.
std::vector<std::string> find_captures() {
    std::vector<std::string> out;
    auto add_folder = [&](const fs::path& folder) {
        if (!fs::is_directory(folder))
            return;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && (name.ends_with(".pcap") || name.ends_with(".pcapng")))
                out.push_back(e.path().string());
        }
    };
    add_folder(vorlane::testing::fixture(""));
    add_folder(vorlane::testing::tests_dir().parent_path() / "samples");
    add_folder(shared_data() / "captures");
    add_folder(shared_data() / "truth-dev");
    std::sort(out.begin(), out.end());
    return out.empty() ? std::vector<std::string>{""} : out;
}

// The key-log beside a capture (same name, ".keys"), if there is one.
OptText keylog_of(const fs::path& capture) {
    fs::path keys = capture;
    keys.replace_extension(".keys");
    return fs::exists(keys) ? OptText(keys.string()) : OptText();
}

class EveryCapture : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryCapture, MessageRoadOnPiecesEqualsOneDissector) {
    if (GetParam().empty())
        GTEST_SKIP() << "no captures";
    const OptText keylog = keylog_of(GetParam());
    const RoadOutcome whole = message_outcome(GetParam(), keylog, 0);
    for (unsigned jobs = 2; jobs <= 8; ++jobs) {
        SCOPED_TRACE("jobs: " + std::to_string(jobs));
        vorlane::testing::TempDir dir;
        const RoadOutcome pieces = message_outcome(GetParam(), keylog, jobs, dir.path());
        expect_same(whole, pieces);
        EXPECT_TRUE(fs::is_empty(dir.path()));
        if (pieces.pieces == 1) {
            // A capture that cannot be split soundly says why, once, and is read whole.
            EXPECT_NE(pieces.unsplit_reason, "");
            break;
        }
    }
}

TEST_P(EveryCapture, PacketRoadOnPiecesEqualsOneDissector) {
    if (GetParam().empty())
        GTEST_SKIP() << "no captures";
    const OptText keylog = keylog_of(GetParam());
    const RoadOutcome whole = packet_outcome(GetParam(), keylog, 0);
    for (const unsigned jobs : {2u, 8u}) {
        SCOPED_TRACE("jobs: " + std::to_string(jobs));
        vorlane::testing::TempDir dir;
        const RoadOutcome pieces = packet_outcome(GetParam(), keylog, jobs, dir.path());
        expect_same(whole, pieces);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& i) {
    if (i.param.empty())
        return "none";
    const fs::path p(i.param);
    std::string n = p.parent_path().filename().string() + "_" + p.filename().string();
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Captures, EveryCapture, ::testing::ValuesIn(find_captures()), case_name);

}  // namespace
