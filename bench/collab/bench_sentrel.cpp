// SPDX-License-Identifier: Apache-2.0
// Scanner throughput: request targets per second on one core.
//
// BM_scan_clean_mix: a generated mix of typical clean targets (static files, API calls with
//   queries, pages, searches with encoded text, tracking pixels), the traffic a log is mostly
//   made of.
// BM_scan_benign_real / BM_scan_attacks: the labelled targets of
//   ../shared/data/eval/scanner-dev.tsv, when present (clean ones, then attacks only).
// BM_construct: building a scanner from the built-in rules. Run alone
//   (--benchmark_filter=construct) it measures the first scanner of a process; after the other
//   benchmarks it measures a further one, which shares the compiled rules.

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collab/sentrel.h"

namespace {

using vorlane::sentrel::SecurityScanner;

std::vector<std::string> clean_mix(std::size_t n) {
    std::mt19937 rng(42);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto num = [&](int hi) { return std::to_string(rng() % static_cast<unsigned>(hi)); };
    auto hex = [&](int len) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < len; ++i)
            s += digits[rng() % 16];
        return s;
    };
    const std::vector<std::string> words = {"news",   "sports", "weather", "shoes",  "laptop",
                                            "coffee", "travel", "music",   "garden", "books",
                                            "phone",  "camera", "kitchen", "bike",   "jacket"};
    const std::vector<std::string> exts = {"js", "css", "png", "jpg", "svg", "woff2", "gif"};
    std::vector<std::string> out;
    while (out.size() < n) {
        switch (rng() % 10) {
            case 0:
            case 1:
                out.push_back("/static/" + pick({"js", "css", "img", "fonts"}) + "/" + pick(words) +
                              "." + hex(8) + "." + pick(exts));
                break;
            case 2:
                out.push_back("/api/v1/" + pick({"users", "orders", "items", "carts"}) + "/" +
                              num(100000));
                break;
            case 3:
                out.push_back("/api/v2/" + pick({"orders", "products", "events"}) +
                              "?page=" + num(50) + "&per_page=" + pick({"20", "50", "100"}) +
                              "&sort=-created_at&fields=id,name,price");
                break;
            case 4:
                out.push_back("/search?q=" + pick(words) + "+" + pick(words) +
                              "&lang=" + pick({"en", "zh-CN", "de"}) + "&page=" + num(10));
                break;
            case 5:
                out.push_back("/" + pick({"blog", "news", "docs"}) + "/20" + num(25) + "/" +
                              num(12) + "/" + pick(words) + "-" + pick(words) + "/");
                break;
            case 6:
                out.push_back("/__utm.gif?utmwv=5.2.0&utms=" + num(9) + "&utmn=" + num(1000000000) +
                              "&utmhn=www.example.com&utmcs=UTF-8&utmsr=" +
                              "1280x800&utmsc=24-bit&utmul=en-us&utmje=0&utmdt=" + pick(words) +
                              "%20%7C%20Example&utmp=%2F" + pick(words));
                break;
            case 7:
                out.push_back("/products/" + pick(words) + "-" + num(9999) +
                              "?color=" + pick({"red", "blue", "black"}) +
                              "&size=" + pick({"S", "M", "L", "XL"}) + "&ref=home_" + num(20));
                break;
            case 8:
                out.push_back(pick({"/", "/index.html", "/favicon.ico", "/robots.txt", "/login",
                                    "/account/settings", "/cart", "/checkout"}));
                break;
            default:
                out.push_back("/search?q=caf%C3%A9+" + pick(words) +
                              "&name=O%27Brien&city=%E5%8C%97%E4%BA%AC&t=" + num(100000));
                break;
        }
    }
    return out;
}

std::vector<std::string> eval_targets(bool benign) {
    std::vector<std::string> out;
    std::ifstream in(std::string(VORLANE_SHARED_DATA_DIR) + "/eval/scanner-dev.tsv");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        if ((line.compare(0, 6, "benign") == 0) == benign)
            out.push_back(line.substr(tab + 1));
    }
    return out;
}

void run(benchmark::State& state, const std::vector<std::string>& targets) {
    if (targets.empty()) {
        state.SkipWithError("no targets (../shared/data is not there)");
        return;
    }
    static const SecurityScanner scanner;
    std::size_t bytes = 0;
    for (const auto& t : targets)
        bytes += t.size();
    for (auto _ : state) {
        for (const auto& t : targets)
            benchmark::DoNotOptimize(scanner.scan_url(t));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targets.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_scan_clean_mix(benchmark::State& state) {
    static const auto targets = clean_mix(100000);
    run(state, targets);
}
void BM_scan_benign_real(benchmark::State& state) {
    static const auto targets = eval_targets(true);
    run(state, targets);
}
void BM_scan_attacks(benchmark::State& state) {
    static const auto targets = eval_targets(false);
    run(state, targets);
}
void BM_construct(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SecurityScanner());
}

BENCHMARK(BM_scan_clean_mix)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_scan_benign_real)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_scan_attacks)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_construct)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
