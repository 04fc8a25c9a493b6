// Lines per second of process_log_file on a combined-format log, single-threaded, with the
// scanner and geolocation on. The log is VORLANE_BENCH_LOG, else a 100,000-line log generated
// by gen_access_log.py into the working directory.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "log_parsing/lumeno.h"

namespace {

std::string bench_log() {
    if (const char* env = std::getenv("VORLANE_BENCH_LOG"); env && *env)
        return env;
    const std::string path = "bench_access_100k.log";
    if (!std::filesystem::exists(path)) {
        const std::string cmd = std::string("python3 '") + VORLANE_SOURCE_DIR +
                                "/bench/log_parsing/gen_access_log.py' " + path + " --lines 100000";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    }
    return path;
}

void BM_process_log_file(benchmark::State& state) {
    vorlane::lumeno::initialise(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    const std::string log = bench_log();
    std::uint64_t lines = 0;
    for (auto _ : state) {
        vorlane::UrlTable table;
        vorlane::lumeno::LogRunReport report;
        vorlane::lumeno::process_log_file(log, table, "nginx_access", &report);
        lines += report.lines_read;
        state.PauseTiming();  // freeing the table is the caller's business
        table = {};
        state.ResumeTiming();
    }
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_process_log_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_format_time_str(benchmark::State& state) {
    std::uint64_t n = 0;
    const std::string stamps[] = {"01/May/2024:13:45:10 +0800", "01/May/2024:13:45:11 +0800",
                                  "2024-05-01 13:45:12+0800"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorlane::lumeno::format_time_str(stamps[n++ % 3]));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_format_time_str);

}  // namespace

BENCHMARK_MAIN();
