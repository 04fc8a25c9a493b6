// SPDX-License-Identifier: Apache-2.0
// The window's request table paged from a store at scale, and the cost of writing the store
// beside a window capture. One run, figures on standard output.
//
//   bench_window_model [--records N] [--store FILE] [--dir DIR] [--keep 1]
//   bench_window_model --capture FILE.pcapng [--rounds R]
//
// The first form generates N records (10,000,000 by default) through the bulk insert, unless
// --store names a store already written, then opens the paged model as the window does and
// measures its resident memory, the first page, a jump to the middle, a sort, a filter. The
// second runs the window's analysis of a capture R times each without and with its store.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "store/vorlane_store.h"
#include "ui/analysis_runner.h"
#include "ui/analysis_store.h"
#include "ui/store_request_model.h"

namespace {

using namespace vorlane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// VmRSS and VmHWM of this process, in MB.
std::pair<double, double> memory_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stod(line.substr(6)) / 1024;
        else if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
}

// The traffic of bench_store: requests and responses in turn, 50,000 paths, 5,000 clients.
HttpRecord synthetic(std::int64_t i) {
    static const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE", "HEAD"};
    static const char* codes[] = {"200", "200", "200", "304", "404", "500", "302"};
    const std::int64_t req = i / 2;
    HttpRecord r;
    r.uri = "/api/v1/items/" + std::to_string(req % 50000) + "?q=word" + std::to_string(req % 997) +
            "&page=" + std::to_string(req % 13);
    r.url = "http://shop.example" + *r.uri;
    r.ip = "10.0." + std::to_string(req % 5000 / 250) + "." + std::to_string(req % 250);
    r.stream_id = std::to_string(req);
    HeaderMap h;
    if (i % 2 == 0) {
        r.http_type = "Request";
        r.method = methods[req % 7];
        h.insert_or_assign("Host", "shop.example");
        h.insert_or_assign("User-Agent",
                           "Mozilla/5.0 (X11; Linux x86_64) bench/" + std::to_string(req % 40));
        h.insert_or_assign("Cookie", "session=" + std::to_string(req * 7919 % 100003));
        r.http_version = "HTTP/1.1";
        r.request_time =
            "2024-05-0" + std::to_string(1 + req % 9) + " 12:" + std::to_string(10 + req % 50);
    } else {
        r.http_type = "Response";
        r.response_code = codes[req % 7];
        r.response_phrase = "OK";
        h.insert_or_assign("Content-Type", "application/json");
        r.file_data = "7b226f6b223a747275657d";
    }
    r.headers = std::move(h);
    return r;
}

void generate(const std::string& path, std::int64_t n) {
    const auto t = Clock::now();
    store::Writer w(path);
    w.set_run("capture", {}, {});
    std::vector<HttpRecord> batch;
    for (std::int64_t i = 0; i < n; ++i) {
        batch.push_back(synthetic(i));
        if (batch.size() == 100000) {
            w.add_records(batch);
            batch.clear();
        }
    }
    w.add_records(batch);
    w.set_table(UrlTable{});
    w.finish(json::Value::object());
    std::printf("generated %lld records in %.1f s, %.0f MB\n", static_cast<long long>(n),
                ms_since(t) / 1000, std::filesystem::file_size(path) / 1e6);
}

void model_figures(const std::string& path) {
    const auto [rss0, peak0] = memory_mb();
    std::printf("resident before opening: %.0f MB\n", rss0);
    helmdeck::StoreRequestModel model;
    // What 打开分析 does before the first rows show: the store's run, table and sessions,
    // then the table's count and its first page.
    auto t = Clock::now();
    auto reader = std::make_shared<store::Reader>(path);
    const helmdeck::AnalysisResult opened = helmdeck::resultFromStore(*reader);
    const double analysis = ms_since(t);
    model.setReader(std::move(reader));
    const double counted = ms_since(t);
    model.index(0, helmdeck::RequestTable::UriColumn).data();
    std::printf(
        "open as the window does: %.1f ms to the first rows (the analysis %.1f ms, the "
        "table's count %.1f ms), %d rows, %llu records in the summary\n",
        ms_since(t), analysis, counted - analysis, model.rowCount(),
        static_cast<unsigned long long>(opened.counts.records));
    auto cell = [&](int row) {
        return model.index(row, helmdeck::RequestTable::UriColumn).data().toString();
    };
    auto timed = [&](const char* what, auto f) {
        const auto start = Clock::now();
        f();
        std::printf("%s: %.1f ms\n", what, ms_since(start));
    };
    timed("first page (again)", [&] { cell(0); });
    const int middle = model.rowCount() / 2;
    timed("jump to the middle (first visit)", [&] { cell(middle); });
    timed("scroll 40 rows past the middle", [&] {
        for (int r = middle; r < middle + 40; ++r)
            cell(r);
    });
    timed("jump to the last row", [&] { cell(model.rowCount() - 1); });
    timed("sort by URI, descending, first page", [&] {
        model.sort(helmdeck::RequestTable::UriColumn, Qt::DescendingOrder);
        cell(0);
    });
    timed("sorted: jump to the middle", [&] { cell(middle); });
    timed("sort by status, first page", [&] {
        model.sort(helmdeck::RequestTable::StatusColumn, Qt::AscendingOrder);
        cell(0);
    });
    timed("filter 'items/4999?' (count and first page)", [&] {
        model.setFilter({QStringLiteral("items/4999?"), {}, 0, {}});
        cell(0);
    });
    std::printf("  %d rows match\n", model.rowCount());
    timed("filter 5xx (count and first page)", [&] {
        model.setFilter({{}, {}, 5, {}});
        cell(0);
    });
    std::printf("  %d rows match\n", model.rowCount());
    const auto [rss, peak] = memory_mb();
    std::printf("resident with the model: %.0f MB (peak %.0f MB)\n", rss, peak);
}

double capture_ms(const QString& capture, const QString& store) {
    helmdeck::AnalysisRunner runner;
    helmdeck::AnalysisRequest request;
    request.path = capture;
    request.storePath = store;
    double ms = 0;
    bool failed = false;
    QObject::connect(&runner, &helmdeck::AnalysisRunner::finished,
                     [&](const helmdeck::AnalysisResult& r) {
                         ms = double(r.elapsedMs);
                         failed = r.failed || !r.storeError.isEmpty();
                     });
    QElapsedTimer t;
    t.start();
    runner.start(request);
    runner.waitForFinished(24 * 3600 * 1000);
    if (failed)
        std::fprintf(stderr, "the run failed\n");
    // The whole run, the store's indexes and summary included.
    return double(t.elapsed()) > ms ? double(t.elapsed()) : ms;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::int64_t records = 10000000;
    std::string store_path, dir = std::filesystem::temp_directory_path().string(), capture;
    int rounds = 2;
    bool keep = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--records")
            records = std::stoll(argv[i + 1]);
        else if (a == "--store")
            store_path = argv[i + 1];
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--capture")
            capture = argv[i + 1];
        else if (a == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        else if (a == "--keep")
            keep = std::string(argv[i + 1]) == "1";
    }
    if (!capture.empty()) {
        corvane::initialise();
        tarvik::initialise();
        lumeno::initialise();
        const QString out = QString::fromStdString(dir + "/bench-window.vorlane");
        double without = 0, with = 0;
        for (int r = 0; r < rounds; ++r) {
            const double a = capture_ms(QString::fromStdString(capture), {});
            const double b = capture_ms(QString::fromStdString(capture), out);
            std::printf("round %d: without the store %.0f ms, with it %.0f ms\n", r + 1, a, b);
            without = r == 0 ? a : std::min(without, a);
            with = r == 0 ? b : std::min(with, b);
        }
        std::printf("best: without %.0f ms, with %.0f ms: %+.1f%%; store %.0f MB\n", without, with,
                    (with / without - 1) * 100,
                    std::filesystem::file_size(out.toStdString()) / 1e6);
        std::filesystem::remove(out.toStdString());
        return 0;
    }
    bool generated = false;
    if (store_path.empty()) {
        store_path = dir + "/bench-window-model.vorlane";
        generate(store_path, records);
        generated = true;
    }
    model_figures(store_path);
    if (generated && !keep)
        std::filesystem::remove(store_path);
    return 0;
}
