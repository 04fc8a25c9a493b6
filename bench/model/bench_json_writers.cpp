// SPDX-License-Identifier: Apache-2.0
// The URL table of a log written as JSON, as `vorlane-cli log --stats` (indent 2) and
// `capture --json` (one line) write it: a document with to_value() and dump() against the
// streaming writer (BM_table_document/indent, BM_table_stream/indent), both into a stream that
// only counts the bytes. The table comes from VORLANE_BENCH_LOG (of type VORLANE_BENCH_TYPE,
// default nginx_access), else from a combined log of VORLANE_BENCH_LINES lines (default
// 1,000,000) that gen_access_log.py writes into the working directory. BM_table_only builds the
// table and writes nothing, the baseline for peak memory:
//
//   /usr/bin/time -f %M bench_json_writers --benchmark_filter=BM_table_only
//   /usr/bin/time -f %M bench_json_writers --benchmark_filter='BM_table_document/2'
//   /usr/bin/time -f %M bench_json_writers --benchmark_filter='BM_table_stream/2'

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>

#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "model/json_stream.h"

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string bench_log() {
    if (const char* env = std::getenv("VORLANE_BENCH_LOG"); env && *env)
        return env;
    const std::string lines = env_or("VORLANE_BENCH_LINES", "1000000");
    const std::string path = "bench_access_" + lines + ".log";
    if (!std::filesystem::exists(path)) {
        const std::string cmd = std::string("python3 '") + VORLANE_SOURCE_DIR +
                                "/bench/log_parsing/gen_access_log.py' " + path + " --lines " +
                                lines;
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    }
    return path;
}

const vorlane::UrlTable& table() {
    static const vorlane::UrlTable t = [] {
        vorlane::lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
        vorlane::UrlTable built;
        vorlane::lumeno::LogRunReport report;
        vorlane::lumeno::process_log_file(bench_log(), built,
                                          env_or("VORLANE_BENCH_TYPE", "nginx_access"), &report);
        if (!report.completed)
            std::abort();
        return built;
    }();
    return t;
}

// A stream that throws the text away and counts it, so only the writer is timed.
class CountingBuffer : public std::streambuf {
public:
    std::uint64_t bytes = 0;

protected:
    int_type overflow(int_type c) override {
        bytes += !traits_type::eq_int_type(c, traits_type::eof());
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
};

template <typename Write>
void run(benchmark::State& state, Write&& write) {
    const vorlane::UrlTable& t = table();
    const int indent = static_cast<int>(state.range(0));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        CountingBuffer sink;
        std::ostream out(&sink);
        write(out, t, indent);
        bytes = sink.bytes;
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["urls"] = static_cast<double>(t.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_table_document(benchmark::State& state) {
    run(state, [](std::ostream& out, const vorlane::UrlTable& t, int indent) {
        out << vorlane::json::dump(vorlane::json::to_value(t), indent) << '\n';
    });
}

void BM_table_stream(benchmark::State& state) {
    run(state, [](std::ostream& out, const vorlane::UrlTable& t, int indent) {
        vorlane::json::write_table(out, t, indent);
        out << '\n';
    });
}

void BM_table_only(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(table().size());
}

BENCHMARK(BM_table_document)->ArgName("indent")->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_stream)->ArgName("indent")->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_only)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
