// SPDX-License-Identifier: Apache-2.0
// vorlane-cli ended by a signal while tshark runs: the dissector must not stay behind.

#include <filesystem>

#include <gmock/gmock.h>

#include "tests/support/child_watch.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlane::testing;

class InterruptedCapture : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        write_file(bin() / "tshark", "#!/bin/sh\n" + sleeping_dissector(pid_file()));
        fs::permissions(bin() / "tshark", fs::perms::owner_all);
        write_file(capture(), "not a capture, but not empty either");
    }
    fs::path bin() const { return dir_.path(); }
    fs::path pid_file() const { return dir_.path() / "tshark.pid"; }
    fs::path capture() const { return dir_.path() / "slow.pcapng"; }

    // Starts vorlane-cli on the capture with the fake dissector first on PATH.
    pid_t start_cli() {
        const std::string path = "PATH=" + bin().string() + ":" + ::getenv("PATH");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::putenv(const_cast<char*>(path.c_str()));
            const std::string road = std::string("--road=") + GetParam();
            ::execl(VORLANE_CLI, VORLANE_CLI, "capture", capture().c_str(), road.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    Subreaper reaper_;
    TempDir dir_;
};

TEST_P(InterruptedCapture, TermAndIntEndTheDissectorAndExitWith128PlusTheSignal) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fs::remove(pid_file());
        const pid_t cli = start_cli();
        const auto dissector = wait_for_pid_file(pid_file());
        ASSERT_TRUE(dissector) << "the fake dissector never started";
        ASSERT_EQ(::kill(cli, sig), 0);
        const auto status = reap(cli);
        ASSERT_TRUE(status) << "vorlane-cli did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 128 + sig);
        // Ended and reaped by vorlane-cli itself before it went, not left to anyone else.
        EXPECT_TRUE(gone(*dissector));
        if (!gone(*dissector)) {
            ::kill(*dissector, SIGKILL);
            reap(*dissector);
        }
    }
}

TEST_P(InterruptedCapture, KilledProgramLeavesTheDissectorItsDeathSignal) {
    const pid_t cli = start_cli();
    const auto dissector = wait_for_pid_file(pid_file());
    ASSERT_TRUE(dissector) << "the fake dissector never started";
    ASSERT_EQ(::kill(cli, SIGKILL), 0);
    ASSERT_TRUE(reap(cli));
    // The orphan comes to this test, its subreaper.
    const auto status = reap(*dissector);
    if (!status)
        ::kill(*dissector, SIGKILL);
    ASSERT_TRUE(status) << "the dissector outlived vorlane-cli";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Roads, InterruptedCapture, ::testing::Values("messages", "fields"));

TEST(EmptyCapture, EveryRoadRefusesItBeforeTheDissectorStarts) {
    TempDir dir;
    const fs::path empty = dir.path() / "empty.pcap";
    write_file(empty, "");
    // A dissector that would leave a mark had it been started.
    write_file(dir.path() / "tshark", "#!/bin/sh\ntouch '" + (dir.path() / "ran").string() + "'\n");
    fs::permissions(dir.path() / "tshark", fs::perms::owner_all);
    for (const std::string road : {"--road messages", "--road fields", "--packets"}) {
        SCOPED_TRACE(road);
        std::string out;
        EXPECT_EQ(run_command("PATH='" + dir.path().string() + "':\"$PATH\" " + cli() +
                                  " capture '" + empty.string() + "' " + road + " 2>&1",
                              &out),
                  1);
        EXPECT_THAT(out, ::testing::HasSubstr("'" + empty.string() + "': empty file"));
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    }
}

}  // namespace
