// SPDX-License-Identifier: Apache-2.0
// run::run on the log road against process_log_file, and on every road with a fake dissector
// first on PATH: one failure policy, cancel from another thread (the dissector is gone
// afterwards), diagnostics through the reporter and nothing printed by the libraries.

#include "run/run.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <stdlib.h>

#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/json.h"
#include "tests/log_parsing/lumeno_test_support.h"
#include "tests/support/child_watch.h"
#include "tests/support/test_support.h"

namespace vorlane::run {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

std::string table_text(const UrlTable& table) {
    return json::dump(json::to_value(table));
}

// Standard output and standard error of this process while `f` runs.
template <typename F>
std::pair<std::string, std::string> printed_by(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
}

// ---- the log road ------------------------------------------------------------------------

class RunLog : public ::testing::Test {
protected:
    void SetUp() override { vorlane::testing::lumeno_state(); }
    TempDir dir_;
};

TEST_F(RunLog, GivesWhatProcessLogFileGives) {
    for (const char* name :
         {"apache_combined.log", "apache_common.log", "f5_healthcheck.log", "haproxy.log",
          "iis_w3c.log", "json.log", "nginx_combined.log", "tomcat_access.log", "caddy.log"}) {
        const std::string file = vorlane::testing::log_fixture(name);
        const std::string type = lumeno::guess_log_format(file);
        for (const unsigned jobs : {1u, 3u}) {
            SCOPED_TRACE(std::string(name) + " " + type + " jobs " + std::to_string(jobs));
            UrlTable expected;
            lumeno::LogRunReport own;
            lumeno::ProcessOptions options;
            options.jobs = jobs;
            std::string own_error;
            try {
                lumeno::process_log_file(file, expected, type, &own, options);
            } catch (const std::exception& e) {
                own_error = e.what();
            }

            Request request;
            request.road = Road::log;
            request.input = file;
            request.log_type = type;
            request.jobs = jobs;
            std::vector<Progress> progress;
            Reporter reporter;
            reporter.progress = [&](const Progress& p) { progress.push_back(p); };
            reporter.diagnostic = [](std::string_view line) { ADD_FAILURE() << line; };
            UrlTable table;
            Result r;
            const auto [out, err] = printed_by([&] { r = run(request, table, nullptr, reporter); });
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
            EXPECT_EQ(table_text(table), table_text(expected));
            EXPECT_EQ(r.error, own_error);
            EXPECT_EQ(r.road, Road::log);
            EXPECT_EQ(r.log.completed, own.completed);
            EXPECT_EQ(r.log.jobs, own.jobs);
            EXPECT_EQ(r.units, own.lines_read);
            EXPECT_EQ(r.requests, own.lines_parsed);
            EXPECT_EQ(r.responses, 0u);
            EXPECT_EQ(r.failed, own.lines_skipped + own.lines_refused);
            EXPECT_EQ(r.log.lines_skipped, own.lines_skipped);
            EXPECT_EQ(r.log.blank_lines, own.blank_lines);
            EXPECT_EQ(r.log.comment_lines, own.comment_lines);
            EXPECT_EQ(r.log.bytes_read, own.bytes_read);
            ASSERT_FALSE(progress.empty());
            const Progress& last = progress.back();
            EXPECT_EQ(last.units, r.units);
            EXPECT_EQ(last.records, r.requests);
            EXPECT_EQ(last.bytes_done, r.log.bytes_read);
            EXPECT_EQ(last.bytes_total, std::filesystem::file_size(file));
        }
    }
}

TEST_F(RunLog, AFailureEndsTheRunWithItsMessageAndWhatWasRead) {
    // A JSON parser fails on an access line; a missing file cannot be opened. Neither throws:
    // the report names the file and what was read.
    struct Failing {
        std::string file, type, message;
        std::uint64_t line;
    };
    const std::string apache = vorlane::testing::log_fixture("apache_combined.log");
    const std::string missing = (dir_.path() / "missing.log").string();
    for (const Failing& f : {Failing{apache, "json_log", apache + ":1: ", 1},
                             Failing{missing, "apache_access", "cannot open '" + missing, 0}}) {
        Request request;
        request.road = Road::log;
        request.input = f.file;
        request.log_type = f.type;
        UrlTable table;
        const Result r = run(request, table, nullptr);
        EXPECT_FALSE(r.ok());
        EXPECT_THAT(r.error, StartsWith(f.message));
        EXPECT_EQ(r.log.error, r.error);
        EXPECT_EQ(r.log.failed_line, f.line);
        EXPECT_EQ(r.log.file_path, f.file);
        EXPECT_FALSE(r.log.completed);
        EXPECT_FALSE(table.global_stats);
    }
}

TEST_F(RunLog, SeveralInputsAreFoldedAsOneLogAndTheirFailuresNameThem) {
    const std::string first = (dir_.path() / "first.log").string();
    write_file(first,
               "not an access line\n" + vorlane::testing::read_file(
                                            vorlane::testing::log_fixture("apache_combined.log")));
    const std::string second = vorlane::testing::log_fixture("json.log");
    Request request;
    request.road = Road::log;
    request.log_inputs = {{first, "apache_access"}, {second, "auto"}};
    request.jobs = 2;
    std::vector<Progress> progress;
    Reporter reporter;
    reporter.progress = [&](const Progress& p) { progress.push_back(p); };
    UrlTable table, expected;
    const Result r = run(request, table, nullptr, reporter);
    lumeno::process_log_inputs({{first, "apache_access"}, {second, "json_log"}}, expected);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(table_text(table), table_text(expected));
    ASSERT_EQ(r.log.inputs.size(), 2u);
    EXPECT_EQ(r.log.inputs[1].log_type, "json_log");
    EXPECT_EQ(r.units, r.log.inputs[0].lines_read + r.log.inputs[1].lines_read);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].position, 1u);
    EXPECT_EQ(r.failures[0].message, first + ": not matched by the apache_access pattern");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().bytes_total,
              std::filesystem::file_size(first) + std::filesystem::file_size(second));
}

TEST_F(RunLog, CancelFromAnotherThreadKeepsAPrefixWithoutTotals) {
    const auto file = dir_.path() / "access.log";
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "192.0.2." + std::to_string(i % 50) +
                " - - [01/May/2024:13:45:10 +0800] \"GET /p/" + std::to_string(i % 30) +
                " HTTP/1.1\" 200 5 \"-\" \"ua\"\n";
    write_file(file, text);
    Request request;
    request.road = Road::log;
    request.input = file.string();
    request.log_type = "apache_access";
    request.jobs = 1;
    request.progress_interval = std::chrono::milliseconds(0);
    Cancel cancel;
    std::promise<void> reading, cancelled;
    bool first = true;
    Reporter reporter;
    // The first report waits until the other thread has cancelled.
    reporter.progress = [&](const Progress&) {
        if (!std::exchange(first, false)) {
            return;
        }
        reading.set_value();
        cancelled.get_future().wait();
    };
    std::thread canceller([&] {
        reading.get_future().wait();
        cancel.cancel();
        cancelled.set_value();
    });
    UrlTable table;
    const Result r = run(request, table, nullptr, reporter, cancel);
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.log.cancelled);
    EXPECT_GT(r.units, 0u);
    EXPECT_LT(r.units, 2000u);
    EXPECT_EQ(r.requests, r.units);
    EXPECT_FALSE(table.global_stats);
}

// ---- a fake dissector --------------------------------------------------------------------

class RunFakeDissector : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
        vorlane::testing::lumeno_state();
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Installs a fake "tshark" (sh) that answers the field-list query, writes its process id
    // to pid_file(), then runs `body`.
    void install(const std::string& body) {
        const auto path = dir_.path() / "tshark";
        const std::string pid = pid_file().string();
        write_file(path, "#!/bin/sh\n[ \"$1\" = -G ] && exit 0\necho $$ > '" + pid +
                             ".tmp' && mv '" + pid + ".tmp' '" + pid + "'\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path pid_file() const { return dir_.path() / "tshark.pid"; }

    // A request for `road` on a capture the fake does not read.
    Request request(Road road) const {
        Request r;
        r.road = road;
        r.input = (dir_.path() / "capture.pcapng").string();
        return r;
    }

    TempDir dir_;
    std::string old_path_;
};

// A field line of a request; `headers` and `time` as the dissector would print them.
std::string field_line(int n, const std::string& headers, const std::string& time) {
    return "\"" + std::to_string(n) + "\"|\"GET\"|\"/p/" + std::to_string(n) +
           "\"|\"HTTP/1.1\"|\"" + headers + "\"||||||\"192.0.2.7\"|\"http://h/p/" +
           std::to_string(n) + "\"||\"" + time + "\"";
}

constexpr const char* good_time = "Dec 24, 2026 00:26:52.460996821 UTC";

// A PDML packet with a request; without its version tarvik() cannot make a record of it.
std::string pdml_packet(int n, bool with_version) {
    const std::string s = std::to_string(n);
    return "<packet>\n  <proto name=\"geninfo\">\n    <field name=\"num\" show=\"" + s +
           "\"/>\n    <field name=\"timestamp\" value=\"1700000000.0\"/>\n  </proto>\n"
           "  <proto name=\"tcp\">\n    <field name=\"tcp.stream\" show=\"" +
           s +
           "\"/>\n  </proto>\n  <proto name=\"http\">\n"
           "    <field name=\"http.request.method\" show=\"GET\"/>\n" +
           (with_version ? "    <field name=\"http.request.version\" show=\"HTTP/1.1\"/>\n" : "") +
           "    <field name=\"http.request.full_uri\" show=\"http://h/" + s +
           "\"/>\n  </proto>\n</packet>\n";
}

constexpr const char* pdml_start = "<?xml version=\"1.0\"?>\n<pdml>\n";

// A here-document that prints `text` exactly.
std::string print(const std::string& text) {
    return "cat <<'END_OF_OUTPUT'\n" + text + "END_OF_OUTPUT\n";
}

TEST_F(RunFakeDissector, EveryRoadCountsEveryFailureAndKeepsTheFirstOnes) {
    constexpr int failures = 27;
    struct Case {
        Road road;
        std::string output;  // the fake dissector's, or the log's
        std::string message;
    };
    std::string fields, frames, pdml = pdml_start, log;
    for (int i = 1; i <= failures; ++i) {
        fields += field_line(i, "a header without a colon", good_time) + "\n";
        frames += "not a frame line " + std::to_string(i) + "\n";
        pdml += pdml_packet(i, false);
        log += "not an access line " + std::to_string(i) + "\n";
    }
    pdml += "</pdml>\n";
    const Case cases[] = {
        {Road::fields, fields, "colon"},
        {Road::messages, frames, "frame line"},
        {Road::packets, pdml, "http.request.version"},
        {Road::log, log, "not matched by the apache_access pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(road_name(c.road));
        Request r = request(c.road);
        if (c.road == Road::log) {
            r.input = (dir_.path() / "access.log").string();
            r.log_type = "apache_access";
            write_file(r.input, c.output);
        } else {
            install(print(c.output));
        }
        UrlTable table;
        const Result result = run(r, table, std::make_shared<SessionList>());
        EXPECT_TRUE(result.ok()) << result.error << result.dissector_error;
        EXPECT_EQ(result.units, static_cast<std::uint64_t>(failures));
        EXPECT_EQ(result.failed, static_cast<std::uint64_t>(failures));
        ASSERT_EQ(result.failures.size(), failure_samples_kept);
        for (std::size_t i = 0; i < failure_samples_kept; ++i) {
            EXPECT_EQ(result.failures[i].position, i + 1);
            EXPECT_THAT(result.failures[i].message, HasSubstr(c.message));
        }
        if (c.road != Road::packets) {
            EXPECT_THAT(result.failures[0].text, HasSubstr("1"));
        }
    }
}

TEST_F(RunFakeDissector, CancelFromAnotherThreadEndsAQuietDissector) {
    // Each dissector writes what it has and then nothing for ten minutes, as tshark does over
    // a long stretch of packets that are not HTTP.
    const std::string pdml = pdml_start + pdml_packet(1, true);
    struct Case {
        Road road;
        std::string output;
        bool lines = false;  // dissector_lines instead of run
    };
    const Case cases[] = {
        {Road::messages, ""},
        {Road::fields, field_line(1, "Host: h\\r\\n", good_time) + "\n"},
        {Road::packets, pdml},
        {Road::fields, field_line(1, "Host: h\\r\\n", good_time) + "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(road_name(c.road)) + (c.lines ? " lines" : ""));
        std::filesystem::remove(pid_file());
        install(print(c.output) + "exec sleep 600\n");
        Cancel cancel;
        std::atomic<std::uint64_t> seen{0};
        Reporter reporter;
        reporter.progress = [&](const Progress& p) { seen = p.units; };
        Request r = request(c.road);
        r.record_batch = 1;
        r.progress_interval = std::chrono::milliseconds(0);
        const std::uint64_t wanted = c.output.empty() ? 0 : 1;
        std::optional<pid_t> dissector;
        std::thread canceller([&] {
            dissector = vorlane::testing::wait_for_pid_file(pid_file());
            while (seen < wanted)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancel.cancel();
        });
        UrlTable table;
        Result result;
        if (c.lines) {
            const auto lines = dissector_lines(
                r, [](const std::string&) {}, reporter, cancel);
            ASSERT_TRUE(lines);
            result = *lines;
        } else {
            result = run(r, table, std::make_shared<SessionList>(), reporter, cancel);
        }
        canceller.join();
        ASSERT_TRUE(dissector) << "the fake dissector never started";
        EXPECT_TRUE(result.cancelled);
        EXPECT_TRUE(result.ok()) << result.error;
        EXPECT_FALSE(result.dissector_failed());
        EXPECT_EQ(result.units, wanted);
        if (!c.lines) {
            EXPECT_EQ(result.records(), wanted);
        }
        EXPECT_TRUE(vorlane::testing::gone(*dissector)) << "the dissector outlived the run";
    }
}

TEST_F(RunFakeDissector, DiagnosticsGoToTheReporterAndNothingIsPrinted) {
    install(print(field_line(1, "Host: h\\r\\n", "no time at all") + "\n"));
    std::vector<std::string> diagnostics;
    Reporter reporter;
    reporter.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
    UrlTable table;
    Result r;
    const auto [out, err] = printed_by(
        [&] { r = run(request(Road::fields), table, std::make_shared<SessionList>(), reporter); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.requests, 1u);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_THAT(diagnostics[0], StartsWith("[时间解析失败] 原始字符串: 'no time at all'"));

    // Without a route of its own, a run's line goes where the program sends them: standard
    // output unless set_diagnostic_sink says otherwise.
    UrlTable again;
    const auto [plain_out, plain_err] =
        printed_by([&] { run(request(Road::fields), again, std::make_shared<SessionList>()); });
    EXPECT_EQ(plain_out, diagnostics[0] + "\n");
    EXPECT_EQ(plain_err, "");
}

TEST_F(RunFakeDissector, ADissectorThatCannotStartIsReportedAndThrown) {
    ::setenv("PATH", dir_.path().c_str(), 1);  // no tshark at all
    std::vector<std::string> diagnostics;
    Reporter reporter;
    reporter.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
    UrlTable table;
    std::optional<Result> lines;
    const auto [out, err] = printed_by([&] {
        EXPECT_THROW_MSG(run(request(Road::fields), table, nullptr, reporter), IoError,
                         "cannot start the dissector");
        EXPECT_THROW_MSG(run(request(Road::messages), table, nullptr, reporter), IoError,
                         "cannot start");
        EXPECT_THROW_MSG(run(request(Road::packets), table, nullptr, reporter), IoError,
                         "cannot start");
        lines = dissector_lines(
            request(Road::fields), [](const std::string&) {}, reporter);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(lines);
    // based_on_tshark's own line, once for the field road and once for its lines.
    ASSERT_EQ(diagnostics.size(), 2u);
    for (const auto& d : diagnostics)
        EXPECT_THAT(d, StartsWith("发生错误: "));
}

TEST_F(RunFakeDissector, AFailingDissectorIsTheResultsNotAnException) {
    install(print(field_line(1, "Host: h\\r\\n", good_time) + "\n") +
            "echo 'tshark: it went wrong' >&2\nexit 2\n");
    for (const Road road : {Road::messages, Road::fields}) {
        UrlTable table;
        const Result r = run(request(road), table, std::make_shared<SessionList>());
        EXPECT_TRUE(r.dissector_failed());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_THAT(r.dissector_error, HasSubstr("it went wrong"));
    }
}

}  // namespace
}  // namespace vorlane::run
