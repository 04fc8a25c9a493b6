// SPDX-License-Identifier: Apache-2.0
// process_tshark_line on typical lines of a browsing capture: requests with a browser's header
// block, responses with a small HTML body, a few hundred URLs and clients.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/tarvik.h"
#include "collab/corvane.h"

namespace {

using namespace vorlane;

// `urls` distinct request targets and `clients` distinct client addresses.
std::string request_line(int i, int urls, int clients) {
    const int u = i % urls;
    const std::string uri =
        "/shop/item/" + std::to_string(u / 7) + "?ref=home&page=" + std::to_string(u % 7);
    const int c = i % clients;
    const std::string ip = "10.0." + std::to_string(c / 200) + "." + std::to_string(c % 200 + 1);
    return "\"" + std::to_string(i) + "\"|\"GET\"|\"" + uri +
           "\"|\"HTTP/1.1\"|\"Host: shop.example.com\\r\\n,User-Agent: Mozilla/5.0 (X11; Linux "
           "x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\\r\\n,Accept: "
           "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\\r\\n,Accept-Language: "
           "en-US,en;q=0.5\\r\\n,Accept-Encoding: gzip, deflate\\r\\n,Connection: "
           "keep-alive\\r\\n,Cookie: sid=4f2a9c\\r\\n\"||||||\"" +
           ip + "\"|\"http://shop.example.com" + uri +
           "\"||\"Dec 24, 2026 00:26:52.460996821 UTC\"\n";
}

std::string response_line(int i) {
    return "\"" + std::to_string(i) +
           "\"|||||\"HTTP/1.1\"|\"200\"|\"OK\"|\"Server: nginx\\r\\n,Date: Thu, 24 Dec 2026 "
           "00:26:52 GMT\\r\\n,Content-Type: text/html; charset=utf-8\\r\\n,Content-Length: "
           "120\\r\\n\"|\"<!DOCTYPE html><html lang=\"en\"><head><title>Item</title></head><body>"
           "<a href=\"/shop\">shop</a></body></html>\\n\"|\"93.184.216.34\"|||\"Dec 24, 2026 "
           "00:26:52.461996821 UTC\"\n";
}

void run(benchmark::State& state, bool requests, bool responses, int urls = 3500,
         int clients = 200) {
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        if (requests)
            lines.push_back(request_line(i, urls, clients));
        if (responses)
            lines.push_back(response_line(i));
    }
    tarvik::state();  // load the scanner outside the timing
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (n == lines.size()) {
            // The table keeps its URLs and clients, as a long capture would; the session list
            // starts again so that memory stays bounded.
            state.PauseTiming();
            sessions = std::make_shared<SessionList>();
            n = 0;
            state.ResumeTiming();
        }
        bytes += lines[n].size();
        benchmark::DoNotOptimize(
            tarvik::process_tshark_line(lines[n++], table, sessions, tarvik::BodyForm::text));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RequestLines(benchmark::State& s) {
    run(s, true, false);
}
// A site under load: a few pages, a few clients.
void BM_RequestLinesFewUrls(benchmark::State& s) {
    run(s, true, false, 50, 10);
}
void BM_ResponseLines(benchmark::State& s) {
    run(s, false, true);
}
void BM_MixedLines(benchmark::State& s) {
    run(s, true, true);
}

// The parts that are not the parser's own: the scanner call and the split alone.
void BM_ScannerOnly(benchmark::State& state) {
    const auto& scanner = tarvik::state().scanner;
    int i = 0;
    for (auto _ : state) {
        const std::string uri = "/shop/item/" + std::to_string(i++ % 500) + "?ref=home&page=3";
        benchmark::DoNotOptimize(scanner.scan_url(uri));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SplitOnly(benchmark::State& state) {
    const std::string line = request_line(7, 3500, 200);
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvik::split_field_line(line));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FrameTimeOnly(benchmark::State& state) {
    const tarvik::CivilDate today{2026, 12, 24};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            tarvik::convert_frame_time("Dec 24, 2026 00:26:52.460996821 UTC", today));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_HeadersOnly(benchmark::State& state) {
    const std::string block =
        "Host: shop.example.com\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) "
        "Gecko/20100101 Firefox/115.0\nAccept: text/html,application/xhtml+xml\nAccept-Language: "
        "en-US,en;q=0.5\nAccept-Encoding: gzip, deflate\nConnection: keep-alive\nCookie: "
        "sid=4f2a9c\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvik::parse_headers(block));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_GeolocationOnly(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        const std::string ip = "10.0." + std::to_string(i % 50) + "." + std::to_string(i % 200 + 1);
        ++i;
        benchmark::DoNotOptimize(corvane::Offline_IP_query(ip));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_RequestLines);
BENCHMARK(BM_RequestLinesFewUrls);
BENCHMARK(BM_ResponseLines);
BENCHMARK(BM_MixedLines);
BENCHMARK(BM_ScannerOnly);
BENCHMARK(BM_SplitOnly);
BENCHMARK(BM_FrameTimeOnly);
BENCHMARK(BM_HeadersOnly);
BENCHMARK(BM_GeolocationOnly);

}  // namespace

BENCHMARK_MAIN();
