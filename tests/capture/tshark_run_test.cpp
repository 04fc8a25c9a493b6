// SPDX-License-Identifier: Apache-2.0
// The dissector run with a fake dissector first on PATH: exact argument vector, streaming,
// line endings, a child that floods standard error, start failures, and a run's count of lines
// that fit more than one cutting.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <stdlib.h>

#include "capture/packet.h"
#include "capture/run.h"
#include "capture/tarvik.h"
#include "model/error.h"
#include "tests/support/child_watch.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using vorlane::testing::TempDir;

class FakeDissector : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Installs a fake "tshark" whose body is `script` (sh); $ARGS_FILE receives its arguments.
    void install(const std::string& script) {
        const auto path = dir_.path() / "tshark";
        vorlane::testing::write_file(
            path, "#!/bin/sh\nARGS_FILE='" + args_file().string() + "'\n" + script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path args_file() const { return dir_.path() / "args"; }

    std::vector<std::string> recorded_args() const {
        // One argument per NUL-terminated record, so blanks and quotes survive.
        const std::string raw = vorlane::testing::read_file(args_file());
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\0') {
                out.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    }

    static std::vector<std::string> read_all(Process& p) {
        std::vector<std::string> lines;
        std::string line;
        while (p.read_line(line))
            lines.push_back(line);
        return lines;
    }

    TempDir dir_;
    std::string old_path_;
};

const char* const record_args = "printf '%s\\0' \"$0\" \"$@\" > \"$ARGS_FILE\"\n";

TEST_F(FakeDissector, ArgumentVectorWithoutKeylogHas39Elements) {
    install(record_args);
    for (const OptText& keylog : {OptText{}, OptText{""}}) {
        auto p = based_on_tshark("a b \"c\" 'd'.pcap", keylog);
        ASSERT_NE(p, nullptr);
        read_all(*p);
        EXPECT_EQ(p->wait(), 0);
        const auto args = recorded_args();
        ASSERT_EQ(args.size(), 39u);
        EXPECT_EQ(args[0].substr(args[0].rfind('/') + 1), "tshark");
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        EXPECT_EQ(rest, (std::vector<std::string>{"-r", "a b \"c\" 'd'.pcap",
                                                  "-T", "fields",
                                                  "-Y", "http || http2",
                                                  "-e", "tcp.stream",
                                                  "-e", "http.request.method",
                                                  "-e", "http.request.uri",
                                                  "-e", "http.request.version",
                                                  "-e", "http.request.line",
                                                  "-e", "http.response.version",
                                                  "-e", "http.response.code",
                                                  "-e", "http.response.phrase",
                                                  "-e", "http.response.line",
                                                  "-e", "http.file_data",
                                                  "-e", "ip.src",
                                                  "-e", "http.request.full_uri",
                                                  "-e", "http.x_forwarded_for",
                                                  "-e", "frame.time",
                                                  "-E", "separator=|",
                                                  "-E", "quote=d"}));
    }
}

TEST_F(FakeDissector, KeylogBecomesOneElementWithNothingBetween) {
    install(record_args);
    auto p = based_on_tshark("x.pcapng", std::string("/tmp/my keys \"1\".log"));
    ASSERT_NE(p, nullptr);
    read_all(*p);
    p->wait();
    const auto args = recorded_args();
    ASSERT_EQ(args.size(), 41u);
    EXPECT_EQ(args[39], "-o");
    EXPECT_EQ(args[40], "ssl.keylog_file:/tmp/my keys \"1\".log");
}

TEST_F(FakeDissector, EveryLineEndingBecomesOneLineFeed) {
    install("printf 'a\\r\\nb\\rc\\n\\r\\nd'\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"a\n", "b\n", "c\n", "\n", "d"}));
}

TEST_F(FakeDissector, CarriageReturnAtAChunkEdgeIsOneEnding) {
    // The CR ends one write and the LF starts the next, so they arrive in separate reads.
    install("printf 'a\\r'; sleep 0.2; printf '\\nb\\n'\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"a\n", "b\n"}));
}

TEST_F(FakeDissector, LinesArriveWhileTheDissectorStillRuns) {
    const auto go = dir_.path() / "go";
    install("echo first\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho second\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "first\n");
    vorlane::testing::write_file(go, "");  // the child waits for this before its second line
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "second\n");
    EXPECT_FALSE(p->read_line(line));
    EXPECT_EQ(p->wait(), 0);
}

TEST_F(FakeDissector, ChattyStandardErrorNeverBlocks) {
    // 8 MB on standard error before and between lines: far more than a pipe holds.
    install(
        "head -c 4000000 /dev/zero | tr '\\0' e >&2\necho one\n"
        "head -c 4000000 /dev/zero | tr '\\0' e >&2\necho two\necho tail-marker >&2\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(read_all(*p), (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(p->wait(), 0);
    EXPECT_LE(p->stderr_tail().size(), Process::stderr_tail_limit);
    EXPECT_THAT(p->stderr_tail(), ::testing::EndsWith("tail-marker\n"));
}

TEST_F(FakeDissector, InvalidUtf8LineFailsAloneAndReadingGoesOn) {
    install("printf 'ok\\n\\377bad\\nnext\\n'\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "ok\n");
    EXPECT_THROW_MSG(p->read_line(line), DecodeError, "line 2");
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "next\n");
}

TEST_F(FakeDissector, LongLineIsDeliveredWhole) {
    install("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo end\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    const auto lines = read_all(*p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 3000001u);
    EXPECT_EQ(lines[1], "end\n");
}

TEST_F(FakeDissector, QuietDissectorCallsTheIdleHandler) {
    // The idle handler is how a reader hands on what it holds, or cancels, while tshark is
    // quiet; here it ends a dissector that would otherwise stay silent for 30 s.
    install("echo one\nexec sleep 30\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    int calls = 0;
    p->set_idle_handler(
        [&] {
            if (++calls == 3)
                p->terminate();
        },
        10);
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    EXPECT_FALSE(p->read_line(line));
    EXPECT_GE(calls, 3);
    EXPECT_EQ(p->wait(), 128 + SIGTERM);
}

TEST_F(FakeDissector, TerminateEndsTheOutput) {
    install("echo one\nexec sleep 30\n");
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    p->terminate();
    EXPECT_FALSE(p->read_line(line));
    EXPECT_EQ(p->wait(), 128 + SIGTERM);
}

TEST_F(FakeDissector, RunCountsLinesThatFitTwoCuttings) {
    // Line 2's target holds "|" and can be cut after "/x" as well; lines 1 and 3 are plain.
    install(
        "T='Dec 24, 2026 01:18:38.014338099 UTC'\ncat <<EOF\n"
        R"("0"|"GET"|"/a"|"HTTP/1.1"|"Host: h\r\n"||||||"10.0.0.1"|"http://h/a"||"$T")"
        "\n"
        R"("1"|"GET"|"/x"|"/x"|"HTTP/1.1"|"Host: h\r\n"||||||"10.0.0.1"|"http://h/x"|"/x"||"$T")"
        "\n"
        R"("0"|||||"HTTP/1.1"|"200"|"OK"|"A: b\r\n"||"10.0.0.2"|||"$T")"
        "\nEOF\n");
    UrlTable table;
    RunOptions options;
    options.body_form = BodyForm::hex;
    const RunResult r = run_capture("x", std::nullopt, table, nullptr, options);
    EXPECT_EQ(r.lines, 3u);
    EXPECT_EQ(r.records(), 3u);
    EXPECT_EQ(r.failed_lines, 0u);
    EXPECT_EQ(r.ambiguous_lines, 1u);
    EXPECT_EQ(r.ambiguous_samples, std::vector<std::uint64_t>{2});
}

TEST_F(FakeDissector, EmptyCaptureIsRefusedBeforeTheDissectorStarts) {
    install(record_args);
    const std::string empty = (dir_.path() / "empty.pcap").string();
    vorlane::testing::write_file(empty, "");
    const std::vector<std::pair<const char*, std::function<void()>>> roads = {
        {"fields", [&] { run_capture(empty, std::nullopt, *std::make_unique<UrlTable>(), {}); }},
        {"messages", [&] { run_messages(empty, std::nullopt, *std::make_unique<UrlTable>(), {}); }},
        {"packets", [&] { PacketReader reader(empty); }},
    };
    for (const auto& [road, run] : roads) {
        SCOPED_TRACE(road);
        EXPECT_THROW_MSG(run(), IoError, "'" + empty + "': empty file");
        EXPECT_FALSE(std::filesystem::exists(args_file()));
    }
}

TEST_F(FakeDissector, StartFailuresNameTheReason) {
    // Found on PATH but not executable, and nowhere else: the answer execvp gives.
    const auto locked = dir_.path() / "vorlane-locked-dissector";
    vorlane::testing::write_file(locked, "#!/bin/sh\n");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vorlane-locked-dissector", "cannot start 'vorlane-locked-dissector': Permission denied"},
        {"no-such-dissector", "cannot start 'no-such-dissector': No such file or directory"},
        {(dir_.path() / "missing" / "tshark").string(), "No such file or directory"},
        {"", "No such file or directory"},
    };
    for (const auto& [program, message] : cases) {
        SCOPED_TRACE(program);
        EXPECT_THROW_MSG(Process::start({program, "-v"}), IoError, message);
    }
}

TEST_F(FakeDissector, ChildReadOnAThreadDiesWithTheProgram) {
    // As in the window: the run starts and reads the dissector on a thread of its own, and the
    // program is then killed outright.
    const auto pid_file = dir_.path() / "child.pid";
    install(vorlane::testing::sleeping_dissector(pid_file));
    vorlane::testing::Subreaper reaper;
    const pid_t program = ::fork();
    if (program == 0) {
        std::thread reader([] {
            try {
                auto p = based_on_tshark("x");
                std::string line;
                while (p && p->read_line(line)) {
                }
            } catch (...) {
            }
        });
        reader.join();
        ::_exit(0);
    }
    const auto child = vorlane::testing::wait_for_pid_file(pid_file);
    ASSERT_TRUE(child) << "the fake dissector never started";
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_TRUE(vorlane::testing::reap(program));
    const auto status = vorlane::testing::reap(*child);
    if (!status)
        ::kill(*child, SIGKILL);
    ASSERT_TRUE(status) << "the dissector outlived the program";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST_F(FakeDissector, TerminateRunningChildrenEndsAndReapsThem) {
    const auto pid_file = dir_.path() / "child.pid";
    install(vorlane::testing::sleeping_dissector(pid_file));
    auto p = based_on_tshark("x");
    ASSERT_NE(p, nullptr);
    const auto child = vorlane::testing::wait_for_pid_file(pid_file);
    ASSERT_TRUE(child);
    EXPECT_EQ(*child, p->pid());
    terminate_running_children();
    EXPECT_TRUE(vorlane::testing::gone(*child));
}

TEST(TsharkRun, MissingDissectorPrintsTheErrorAndReturnsNothing) {
    const std::string old = std::getenv("PATH");
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    ::testing::internal::CaptureStdout();
    auto p = based_on_tshark("x.pcap");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_THAT(printed, ::testing::StartsWith("发生错误: "));
    EXPECT_THAT(printed, ::testing::HasSubstr("No such file or directory"));
}

TEST(TsharkRun, DissectorPathPerOperatingSystem) {
    EXPECT_EQ(tshark_for_os("Windows"), OptText(".\\lib\\tshark.exe"));
    EXPECT_EQ(tshark_for_os("Linux"), OptText("tshark"));
    EXPECT_EQ(tshark_for_os("Darwin"), std::nullopt);
    EXPECT_THROW_MSG(tshark_command(std::nullopt, "x.pcap", std::nullopt), Error,
                     "no dissector path");
    EXPECT_EQ(state().current_os, "Linux");
    EXPECT_EQ(state().tshark, OptText("tshark"));
}

}  // namespace
}  // namespace vorlane::tarvik
