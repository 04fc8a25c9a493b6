// SPDX-License-Identifier: Apache-2.0
// The capture splitter on the public captures beside the repository: every capture libpcap reads
// is split and checked frame by frame against tshark; compressed ones are refused.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/capture/split_check.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::shared_data;

bool is_capture(const std::string& name) {
    return name.ends_with(".pcap") || name.ends_with(".pcapng") || name.ends_with(".pcap.gz");
}

// Relative to the shared data folder; one empty entry when it is missing, so that the suite
// shows one skipped case instead of none.
std::vector<std::string> find_captures() {
    std::vector<std::string> out;
    const fs::path root = shared_data();
    for (const char* sub : {"captures", "truth-dev"}) {
        if (!fs::is_directory(root / sub))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(root / sub))
            if (e.is_regular_file() && is_capture(e.path().filename().string()))
                out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out.empty() ? std::vector<std::string>{""} : out;
}

class SharedCapture : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedCapture, PiecesGiveTheDissectorsOwnNumbers) {
    if (GetParam().empty())
        GTEST_SKIP() << "no shared data at " << shared_data();
    const fs::path capture = shared_data() / GetParam();
    vorlane::testing::TempDir dir;
    for (const unsigned n : {3u, 8u}) {
        SCOPED_TRACE("pieces: " + std::to_string(n));
        if (GetParam().ends_with(".gz")) {
            vorlane::tarvik::SplitOptions o;
            o.pieces = n;
            o.force = true;
            const auto r = vorlane::tarvik::split_capture(capture, dir.path() / "gz", o);
            EXPECT_EQ(r.refusal, vorlane::tarvik::SplitRefusal::unreadable) << r.reason;
            continue;
        }
        const auto check =
            vorlane::testing::check_split(capture, n, dir.path() / std::to_string(n));
        EXPECT_TRUE(check.problems.empty()) << vorlane::testing::joined(check.problems);
    }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& i) {
    std::string n = i.param.empty() ? "none" : i.param;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Splitter, SharedCapture, ::testing::ValuesIn(find_captures()), case_name);

}  // namespace
