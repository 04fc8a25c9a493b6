// SPDX-License-Identifier: Apache-2.0
// The public captures and logs beside the repository: their answered requests are benign
// traffic (or, in cooper-grill-dvwa, attacks whose answers show no telltale and keep the usual
// size), so nothing is flagged as possibly successful, and every attack has its answer's class.

#include <filesystem>

#include <gmock/gmock.h>

#include "log_parsing/lumeno.h"
#include "model/outcome.h"
#include "run/run.h"
#include "tests/log_parsing/lumeno_test_support.h"
#include "tests/support/test_support.h"

namespace vorlane::run {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_under(const fs::path& dir, bool captures) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        const bool capture =
            n.ends_with(".pcap") || n.ends_with(".pcapng") || n.ends_with(".pcap.gz");
        if (e.is_regular_file() && capture == captures && (captures || !n.ends_with(".keys")))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

OptText keylog_for(const fs::path& capture) {
    std::string stem = capture.filename().string();
    for (const char* ext : {".gz", ".pcapng", ".pcap"})
        if (stem.ends_with(ext))
            stem.resize(stem.size() - std::string_view(ext).size());
    if (const fs::path k = capture.parent_path() / (stem + ".keys"); fs::exists(k))
        return k.string();
    return std::nullopt;
}

void expect_nothing_flagged(const AttackLog& log) {
    ASSERT_TRUE(log.settled);
    for (const Attack& a : log.attacks) {
        SCOPED_TRACE(a.target);
        EXPECT_FALSE(a.possibly_successful) << a.evidence;
        EXPECT_EQ(a.outcome, classify_answer(a.status, !a.block_marker.empty()));
    }
}

TEST(AttackOutcomesExternal, PublicCapturesFlagNothing) {
    const auto captures = files_under(vorlane::testing::shared_data() / "captures", true);
    if (captures.empty())
        GTEST_SKIP() << "no public captures";
    for (const fs::path& capture : captures) {
        SCOPED_TRACE(capture.string());
        AttackLog log;
        Request request;
        request.input = capture.string();
        request.keylog = keylog_for(capture);
        request.attacks = &log;
        UrlTable table;
        run::run(request, table, std::make_shared<SessionList>());
        expect_nothing_flagged(log);
    }
}

TEST(AttackOutcomesExternal, PublicLogsFlagNothing) {
    const auto logs = files_under(vorlane::testing::shared_data() / "logs", false);
    if (logs.empty())
        GTEST_SKIP() << "no public logs";
    vorlane::testing::lumeno_state();
    std::size_t attacks = 0;
    for (const fs::path& file : logs) {
        SCOPED_TRACE(file.string());
        const std::string type = lumeno::guess_log_format(file.string());
        if (type == "unknown")
            continue;
        AttackLog log;
        Request request;
        request.road = run::Road::log;
        request.input = file.string();
        request.log_type = type;
        request.attacks = &log;
        UrlTable table;
        const Result result = run::run(request, table, nullptr);
        EXPECT_TRUE(result.ok()) << result.error;
        expect_nothing_flagged(log);
        attacks += log.attacks.size();
    }
    EXPECT_GT(attacks, 0u);  // the logs hold scanner findings, so the check saw attacks
}

}  // namespace
}  // namespace vorlane::run
