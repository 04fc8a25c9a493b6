// SPDX-License-Identifier: Apache-2.0
// process_log_file with several workers: the table, its key orders, the report and the failure
// are those of the one-pass run, wherever the ranges are cut.

#include <algorithm>
#include <random>
#include <thread>

#include "compressed_files.h"
#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::lumeno {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

ProcessOptions options_of(unsigned jobs, std::size_t chunk_bytes) {
    ProcessOptions o;
    o.jobs = jobs;
    o.chunk_bytes = chunk_bytes;
    return o;
}

// Everything a run leaves behind, as comparable text.
struct Outcome {
    std::string table;
    std::string error_kind;
    std::string error;
    std::string report;
};

Outcome run(const std::string& path, const std::string& type, unsigned jobs,
            std::size_t chunk_bytes) {
    UrlTable t;
    LogRunReport r;
    Outcome o;
    try {
        process_log_file(path, t, type, &r, options_of(jobs, chunk_bytes));
    } catch (const DecodeError& e) {
        o.error_kind = "DecodeError";
        o.error = e.what();
    } catch (const ParseError& e) {
        o.error_kind = "ParseError";
        o.error = e.what();
    } catch (const std::exception& e) {
        o.error_kind = "other";
        o.error = e.what();
    }
    o.table = json::dump(json::to_value(t));
    o.report = "read " + std::to_string(r.lines_read) + " parsed " +
               std::to_string(r.lines_parsed) + " skipped " + std::to_string(r.lines_skipped) +
               " blank " + std::to_string(r.blank_lines) + " comments " +
               std::to_string(r.comment_lines) + " failed " + std::to_string(r.failed_line) +
               " completed " + std::to_string(r.completed) + " error " + r.error;
    for (const auto& s : r.skipped_samples)
        o.report += "\n" + std::to_string(s.line_number) + ": " + s.text;
    return o;
}

void expect_same(const Outcome& parallel, const Outcome& one_pass, const std::string& where) {
    EXPECT_EQ(parallel.table, one_pass.table) << where;
    EXPECT_EQ(parallel.report, one_pass.report) << where;
    EXPECT_EQ(parallel.error_kind, one_pass.error_kind) << where;
    EXPECT_EQ(parallel.error, one_pass.error) << where;
}

// A combined log with repeated and new paths, clients and agents, minutes that roll over,
// attacks, lines the pattern skips, comments, blank lines and all three line ends.
std::vector<std::string> access_lines(std::size_t n, unsigned seed, const std::string& net) {
    std::mt19937 rng(seed);
    const std::vector<std::string> paths = {"/",
                                            "/index.html",
                                            "/a",
                                            "/b?q=1",
                                            "/c?x=<script>alert(1)</script>",
                                            "/../../etc/passwd",
                                            "/api/v1",
                                            "/login?u=' OR 1=1--",
                                            "/img/x.png",
                                            "/中文"};
    const std::vector<std::string> agents = {"curl/8.0", "Mozilla/5.0", "sqlmap/1.7", ""};
    const std::vector<std::string> methods = {"GET", "POST", "HEAD"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned kind = rng() % 40;
        if (kind == 0) {
            lines.emplace_back("");
        } else if (kind == 1) {
            lines.emplace_back("# a comment");
        } else if (kind == 2) {
            lines.push_back("not an access line " + std::to_string(i));
        } else {
            const unsigned second = static_cast<unsigned>(i * 7 % 3600);
            char time[64];
            std::snprintf(time, sizeof time, "01/May/2024:13:%02u:%02u +0800", second / 60,
                          second % 60);
            lines.push_back(net + std::to_string(rng() % 12 + 1) + " - - [" + time + "] \"" +
                            methods[rng() % methods.size()] + " " + paths[rng() % paths.size()] +
                            " HTTP/1.1\" " + (rng() % 5 ? "200" : "404") + " " +
                            std::to_string(rng() % 5000) + " \"-\" \"" +
                            agents[rng() % agents.size()] + "\"");
        }
    }
    return lines;
}

// Joins lines with a mix of LF, CR LF and CR (a CR LF that a cut could split included).
std::string joined(const std::vector<std::string>& lines, unsigned seed, bool final_break = true) {
    std::mt19937 rng(seed);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 == lines.size() && !final_break)
            break;
        const unsigned end = rng() % 4;
        out += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
    }
    return out;
}

class Parallel : public vorlane::testing::LogFileTest {
protected:
    // Every worker count and range size against the one-pass run of the same file.
    void expect_identity(const std::string& path, const std::string& type,
                         const std::vector<std::size_t>& chunk_sizes) {
        const Outcome one_pass = run(path, type, 1, 0);
        for (const unsigned jobs : {2u, 3u, 8u})
            for (const std::size_t chunk : chunk_sizes)
                expect_same(
                    run(path, type, jobs, chunk), one_pass,
                    path + " jobs " + std::to_string(jobs) + " chunk " + std::to_string(chunk));
    }
};

// A W3C log whose #Fields directive changes: every range is cut by the directive in force at
// its start, however small the ranges and wherever they are cut.
TEST_F(Parallel, W3cDirectivesCarryIntoEveryRange) {
    expect_identity(vorlane::testing::log_fixture("w3c_fields_change.log"), "iis_log",
                    {1, 7, 64, 200, 1000});
    // Many directives in a row of ranges, each naming the fields in another order, with all
    // three line ends and entries that fit no directive.
    std::mt19937 rng(5);
    std::vector<std::string> lines;
    const std::vector<std::vector<std::string>> orders = {
        {"c-ip", "cs-method", "cs-uri-stem", "cs-uri-query", "sc-status", "cs(User-Agent)"},
        {"cs(User-Agent)", "sc-status", "cs-uri-query", "cs-uri-stem", "cs-method", "c-ip"},
        {"sc-status", "c-ip", "cs-uri-stem", "cs-uri-query", "cs(User-Agent)", "cs-method"},
    };
    std::size_t order = 0;
    bool in_force = false;
    std::size_t fitting = 0;  // entries under a directive with its number of fields
    for (int i = 0; i < 600; ++i) {
        if (rng() % 25 == 0 || i == 3) {
            in_force = true;
            order = rng() % orders.size();
            std::string d = "#Fields:";
            for (const auto& name : orders[order])
                d += " " + name;
            lines.push_back(d);
            continue;
        }
        std::vector<std::string> value = {"192.0.2." + std::to_string(rng() % 9),
                                          rng() % 3 ? "GET" : "POST",
                                          "/p" + std::to_string(rng() % 13),
                                          rng() % 4 ? "-" : "q=<script>",
                                          rng() % 5 ? "200" : "404",
                                          "ua" + std::to_string(rng() % 3)};
        std::string entry;
        for (const auto& name : orders[order]) {
            const auto at = std::find(orders[0].begin(), orders[0].end(), name) - orders[0].begin();
            entry += (entry.empty() ? "" : " ") + value[static_cast<std::size_t>(at)];
        }
        if (rng() % 30 == 0)
            entry += " extra";
        else if (in_force)
            ++fitting;
        lines.push_back(entry);
    }
    const std::string path = log(joined(lines, 9));
    expect_identity(path, "iis_log", {1, 50, 333, 4096});
    const Outcome one_pass = run(path, "iis_log", 1, 0);
    EXPECT_NE(one_pass.report.find(" parsed " + std::to_string(fitting) + " "), std::string::npos)
        << one_pass.report;
}

TEST_F(Parallel, GeneratedLogsGiveTheOnePassTableAtEveryRangeSize) {
    const std::string content = joined(access_lines(400, 1, "192.0.2."), 2);
    const std::string path = log(content);
    expect_identity(path, "nginx_access", {1, 2, 3, 50, 199, 200, 201, 1000, 4096, 0});
    // The same without a final line break, and a small file read range by range of one byte
    // (every line its own range, every CR LF cut between its halves).
    expect_identity(log(joined(access_lines(60, 3, "192.0.2."), 4, false)), "apache_access",
                    {1, 2, 3, 5, 8, 13, 21, 34, 55, 89});
    expect_identity(log(""), "nginx_access", {1, 0});
    expect_identity(log("\r\n\r\r\n\n"), "nginx_access", {1, 2, 3});
    const Outcome o = run(path, "nginx_access", 4, 64);
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_NE(o.table.find("_global_stats"), std::string::npos);
}

TEST_F(Parallel, FailuresAtRangeEdgesStopWhereTheOnePassRunStops) {
    struct Case {
        const char* name;
        std::string type;
        std::vector<std::string> lines;
        std::string bad;  // the failing line
        const char* kind;
    };
    std::vector<std::string> json;
    for (int i = 0; i < 120; ++i)
        json.push_back(R"({"url":"/p)" + std::to_string(i % 9) + R"(","client_ip":"192.0.2.)" +
                       std::to_string(i % 5) + R"(","method":"GET","status_code":200})");
    const auto access = access_lines(120, 5, "192.0.2.");
    const Case cases[] = {
        {"undecodable bytes", "nginx_access", access,
         R"(192.0.2.9 - - [01/May/2024:13:00:00 +0800] "GET /x)"
         "\xff"
         R"( HTTP/1.1" 200 1 "-" "ua")",
         "DecodeError"},
        {"unreadable time", "nginx_access", access,
         R"(192.0.2.9 - - [no time here] "GET /x HTTP/1.1" 200 1 "-" "ua")", "ParseError"},
        {"blank JSON line", "json_log", json, "", "ParseError"},
    };
    for (const auto& c : cases) {
        for (const std::size_t at :
             {std::size_t{0}, std::size_t{1}, std::size_t{57}, c.lines.size()}) {
            std::vector<std::string> lines = c.lines;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.bad);
            std::string content;
            std::size_t start = 0, end = 0;  // where the failing line lies
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i == at)
                    start = content.size();
                content += lines[i];
                if (i == at)
                    end = content.size();
                content += i % 3 ? "\n" : "\r\n";
            }
            const std::string path = log(content);
            const Outcome one_pass = run(path, c.type, 1, 0);
            ASSERT_EQ(one_pass.error_kind, c.kind) << c.name << " " << one_pass.error;
            EXPECT_NE(one_pass.error.find(":" + std::to_string(at + 1) + ": "), std::string::npos)
                << one_pass.error;
            // Ranges that end just before, inside and just after the failing line, and its
            // line break cut in two.
            std::vector<std::size_t> sizes = {1, 7, 64, 0};
            for (const std::size_t edge : {start, end})
                for (std::size_t d = 0; d < 4; ++d)
                    if (edge + d > 1)
                        sizes.push_back(edge + d - 1);
            for (const unsigned jobs : {2u, 4u})
                for (const std::size_t chunk : sizes)
                    expect_same(run(path, c.type, jobs, chunk), one_pass,
                                std::string(c.name) + " at line " + std::to_string(at + 1) +
                                    " jobs " + std::to_string(jobs) + " chunk " +
                                    std::to_string(chunk));
        }
    }
}

TEST_F(Parallel, ConcurrentRunsShareTheGeolocationCache) {
    // Addresses no other test uses, so the runs fill the cache at the same time.
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 4; ++i)
        paths.push_back(log(joined(access_lines(300, 10 + i, "198.51.100."), i)));
    std::vector<Outcome> parallel(paths.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back(
            [&, i] { parallel[i] = run(paths[i], "nginx_access", 3, 256 + 64 * i); });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < paths.size(); ++i)
        expect_same(parallel[i], run(paths[i], "nginx_access", 1, 0), paths[i]);
}

TEST_F(Parallel, WorkerCountDefaultsToTheCoresAndCanBeSet) {
    const unsigned cores = default_jobs();
    EXPECT_GE(cores, 1u);
    set_default_jobs(3);
    EXPECT_EQ(default_jobs(), 3u);
    UrlTable t;
    LogRunReport r;
    process_log_file(log(joined(access_lines(20, 1, "192.0.2."), 1)), t, "nginx_access", &r);
    EXPECT_EQ(r.jobs, 3u);
    process_log_file(log(""), t = UrlTable{}, "unknown", &r, options_of(5, 0));
    EXPECT_EQ(r.jobs, 1u);  // nothing to parse: one pass
    set_default_jobs(0);
    EXPECT_EQ(default_jobs(), cores);
}

// ---------------------------------------------------------------------------------------------
// Progress and cancel

std::string counts_of(const LogRunReport& r) {
    std::string out = "read " + std::to_string(r.lines_read) + " parsed " +
                      std::to_string(r.lines_parsed) + " skipped " +
                      std::to_string(r.lines_skipped) + " blank " + std::to_string(r.blank_lines) +
                      " comments " + std::to_string(r.comment_lines);
    for (const auto& sample : r.skipped_samples)
        out += "\n" + std::to_string(sample.line_number) + ": " + sample.text;
    return out;
}

TEST_F(Parallel, ProgressNeverGoesBackAndEndsAtTheFileSize) {
    const std::string content = joined(access_lines(3000, 11, "192.0.2."), 12);
    const std::string path = log(content);
    for (const unsigned jobs : {1u, 4u})
        for (const long interval : {0L, 100L}) {
            const std::string where =
                "jobs " + std::to_string(jobs) + " interval " + std::to_string(interval);
            std::vector<LogProgress> seen;
            const auto caller = std::this_thread::get_id();
            bool on_caller = true;
            ProcessOptions o = options_of(jobs, 4096);
            o.progress_interval = std::chrono::milliseconds(interval);
            o.progress = [&](const LogProgress& p) {
                seen.push_back(p);
                on_caller = on_caller && std::this_thread::get_id() == caller;
            };
            UrlTable t;
            LogRunReport r;
            process_log_file(path, t, "nginx_access", &r, o);
            ASSERT_TRUE(r.completed) << where;
            EXPECT_FALSE(r.cancelled) << where;
            EXPECT_TRUE(on_caller) << where;
            EXPECT_EQ(r.bytes_read, content.size()) << where;
            ASSERT_FALSE(seen.empty()) << where;
            if (interval == 0) {
                EXPECT_GT(seen.size(), 5u) << where;  // per line or per range
            }
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].file_size, content.size()) << where;
                if (i > 0) {
                    EXPECT_GE(seen[i].bytes_read, seen[i - 1].bytes_read) << where;
                    EXPECT_GE(seen[i].lines_read, seen[i - 1].lines_read) << where;
                }
            }
            EXPECT_EQ(seen.back().bytes_read, content.size()) << where;
            EXPECT_EQ(seen.back().lines_read, r.lines_read) << where;
        }
}

// A run cancelled from its progress callback keeps exactly the lines of a prefix of the file:
// the one-pass run of that prefix gives the same table and counts.
TEST_F(Parallel, CancelKeepsExactlyAPrefixOfTheFile) {
    const std::string content = joined(access_lines(2500, 21, "198.51.100."), 22);
    const std::string path = log(content);
    for (const unsigned jobs : {1u, 2u, 6u})
        for (const std::size_t chunk : {std::size_t{700}, std::size_t{8192}})
            for (const std::size_t after :
                 {std::size_t{0}, std::size_t{1}, content.size() / 3, content.size() * 2 / 3}) {
                if (jobs == 1 && chunk != 700)
                    continue;  // one pass has no ranges
                const std::string where = "jobs " + std::to_string(jobs) + " chunk " +
                                          std::to_string(chunk) + " after " + std::to_string(after);
                std::atomic<bool> cancel{after == 0};
                ProcessOptions o = options_of(jobs, chunk);
                o.progress_interval = std::chrono::milliseconds(0);
                o.cancel = &cancel;
                o.progress = [&](const LogProgress& p) {
                    if (p.bytes_read >= after)
                        cancel = true;
                };
                UrlTable t;
                LogRunReport r;
                ASSERT_NO_THROW(process_log_file(path, t, "nginx_access", &r, o)) << where;
                EXPECT_TRUE(r.cancelled) << where;
                EXPECT_FALSE(r.completed) << where;
                EXPECT_TRUE(r.error.empty()) << where;
                EXPECT_FALSE(t.global_stats) << where;
                ASSERT_LT(r.bytes_read, content.size()) << where;
                if (after == 0) {
                    EXPECT_EQ(r.lines_read, 0u) << where;
                    EXPECT_TRUE(t.urls.empty()) << where;
                    continue;
                }
                EXPECT_GE(r.bytes_read, after) << where;
                if (jobs == 1) {  // one pass stops at the first line past the mark
                    EXPECT_LE(r.bytes_read, after + 400) << where;
                }

                const std::string prefix = log(content.substr(0, r.bytes_read));
                UrlTable pt;
                LogRunReport pr;
                process_log_file(prefix, pt, "nginx_access", &pr, options_of(1, 0));
                pt.global_stats.reset();
                EXPECT_EQ(json::dump(json::to_value(t)), json::dump(json::to_value(pt))) << where;
                EXPECT_EQ(counts_of(r), counts_of(pr)) << where;
            }
}

TEST_F(Parallel, CancelFromAnotherThreadEndsTheRunConsistently) {
    const std::string content = joined(access_lines(20000, 31, "203.0.113."), 32);
    const std::string path = log(content);
    for (const unsigned jobs : {1u, 4u}) {
        std::atomic<bool> cancel{false};
        std::atomic<bool> started{false};
        ProcessOptions o = options_of(jobs, 2048);
        o.cancel = &cancel;
        o.progress_interval = std::chrono::milliseconds(0);
        o.progress = [&](const LogProgress&) { started = true; };
        std::thread canceller([&] {
            while (!started)
                std::this_thread::yield();
            cancel = true;
        });
        UrlTable t;
        LogRunReport r;
        process_log_file(path, t, "nginx_access", &r, o);
        canceller.join();
        EXPECT_NE(r.completed, r.cancelled);  // it may finish before the flag is seen
        if (!r.cancelled)
            continue;
        const std::string prefix = log(content.substr(0, r.bytes_read));
        UrlTable pt;
        LogRunReport pr;
        process_log_file(prefix, pt, "nginx_access", &pr, options_of(1, 0));
        pt.global_stats.reset();
        EXPECT_EQ(json::dump(json::to_value(t)), json::dump(json::to_value(pt))) << jobs;
        EXPECT_EQ(counts_of(r), counts_of(pr)) << jobs;
    }
}

TEST_F(Parallel, AFailingProgressCallbackFailsTheRun) {
    const std::string path = log(joined(access_lines(500, 41, "192.0.2."), 42));
    for (const unsigned jobs : {1u, 3u}) {
        ProcessOptions o = options_of(jobs, 1024);
        o.progress_interval = std::chrono::milliseconds(0);
        o.progress = [](const LogProgress& p) {
            if (p.bytes_read > 5000)
                throw std::runtime_error("window closed");
        };
        UrlTable t;
        LogRunReport r;
        EXPECT_THROW(process_log_file(path, t, "nginx_access", &r, o), Error) << jobs;
        EXPECT_FALSE(r.completed);
        EXPECT_FALSE(r.cancelled);
        EXPECT_NE(r.error.find("window closed"), std::string::npos) << r.error;
        EXPECT_FALSE(t.global_stats);
    }
}

// A gzip or zstd file, read and decompressed on one thread and folded by the workers, gives
// the one-pass table of its plain text, a failing line included; progress counts its stored
// bytes up to its size.
TEST_F(Parallel, CompressedLogsGiveTheOnePassTableOfTheirText) {
    std::vector<std::string> lines = access_lines(400, 51, "192.0.2.");
    const std::string good = joined(lines, 52);
    lines.insert(lines.begin() + 57,
                 R"(192.0.2.9 - - [no time here] "GET /x HTTP/1.1" 200 1 "-" "ua")");
    const std::string failing = joined(lines, 53);
    for (const std::string& text : {good, failing}) {
        const std::string plain = log(text);
        const Outcome one_pass = run(plain, "nginx_access", 1, 0);
        for (const std::string kind : {"gzip", "zstd"})
            for (const int parts : {1, 3}) {
                const std::string path = log(vorlane::testing::compressed(kind, text, parts));
                for (const unsigned jobs : {1u, 2u, 8u})
                    for (const std::size_t chunk :
                         {std::size_t{1}, std::size_t{300}, std::size_t{0}}) {
                        Outcome o = run(path, "nginx_access", jobs, chunk);
                        for (std::string* s : {&o.error, &o.report})
                            if (const auto at = s->find(path); at != std::string::npos)
                                s->replace(at, path.size(), plain);
                        expect_same(o, one_pass,
                                    kind + " in " + std::to_string(parts) + " jobs " +
                                        std::to_string(jobs) + " chunk " + std::to_string(chunk));
                    }
            }
    }
    const std::string path = log(vorlane::testing::compressed("gzip", good));
    const auto stored = std::filesystem::file_size(path);
    for (const unsigned jobs : {1u, 4u}) {
        std::vector<LogProgress> seen;
        ProcessOptions o = options_of(jobs, 512);
        o.progress_interval = std::chrono::milliseconds(0);
        o.progress = [&](const LogProgress& p) { seen.push_back(p); };
        UrlTable t;
        LogRunReport r;
        process_log_file(path, t, "nginx_access", &r, o);
        EXPECT_EQ(r.bytes_read, good.size()) << jobs;  // the text's bytes
        ASSERT_FALSE(seen.empty());
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i].bytes_read, seen[i - 1].bytes_read) << jobs;
        EXPECT_EQ(seen.front().file_size, stored) << jobs;
        EXPECT_EQ(seen.back().bytes_read, stored) << jobs;
        EXPECT_EQ(seen.back().file_size, stored) << jobs;
    }
}

}  // namespace
}  // namespace vorlane::lumeno
