// SPDX-License-Identifier: Apache-2.0
// split_capture's throughput in bytes of capture per second, by number of pieces, on a capture
// from the page cache (read once before the first run) into a folder on the page cache too.
//
//   VORLANE_BENCH_CAPTURE=CAPTURE [VORLANE_BENCH_SPLIT_DIR=DIR] bench_splitter
//
// The pieces go to DIR (default: a folder in the temporary directory) and are removed after each
// run, outside the timing.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "capture/splitter.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

fs::path capture_path() {
    const char* p = std::getenv("VORLANE_BENCH_CAPTURE");
    return p ? fs::path(p) : fs::path();
}

fs::path pieces_dir() {
    if (const char* p = std::getenv("VORLANE_BENCH_SPLIT_DIR"))
        return p;
    return fs::temp_directory_path() / ("vorlane-split-bench-" + std::to_string(::getpid()));
}

// Reads the capture once, so that every run finds it in the page cache.
void warm(const fs::path& p) {
    static bool done = false;
    if (done)
        return;
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buffer(1u << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        benchmark::DoNotOptimize(buffer.data());
    done = true;
}

void BM_split_capture(benchmark::State& state) {
    const fs::path capture = capture_path();
    if (capture.empty() || !fs::is_regular_file(capture)) {
        state.SkipWithError("set VORLANE_BENCH_CAPTURE to a capture file");
        return;
    }
    warm(capture);
    const fs::path dir = pieces_dir();
    tarvik::SplitOptions options;
    options.pieces = static_cast<unsigned>(state.range(0));
    options.force = true;
    const auto bytes = static_cast<std::int64_t>(fs::file_size(capture));
    std::uint64_t frames = 0, streams = 0;
    for (auto _ : state) {
        const auto r = tarvik::split_capture(capture, dir, options);
        if (!r.split()) {
            state.SkipWithError(r.reason.c_str());
            break;
        }
        frames = r.frames;
        streams = r.tcp_streams;
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["tcp_streams"] = static_cast<double>(streams);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_split_capture)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
