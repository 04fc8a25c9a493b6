// SPDX-License-Identifier: Apache-2.0
// The store at scale: synthetic records through the bulk insert, then the sizes of its tables
// and indexes and the time of the reader's usual queries. One run, figures on standard output.
//
//   bench_store [--records N] [--dir DIR] [--keep]
//
// N defaults to 10,000,000. Also writes the same records as JSON Lines to compare sizes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "model/json_stream.h"
#include "store/vorlane_store.h"

namespace {

using namespace vorlane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Deterministic traffic: requests and responses in turn, 50,000 paths, 5,000 clients.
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
        h.insert_or_assign("Accept", "*/*");
        h.insert_or_assign("Cookie", "session=" + std::to_string(req * 7919 % 100003));
        r.http_version = "HTTP/1.1";
        r.request_time =
            "2024-05-0" + std::to_string(1 + req % 9) + " 12:" + std::to_string(10 + req % 50);
    } else {
        r.http_type = "Response";
        r.response_code = codes[req % 7];
        r.response_phrase = "OK";
        h.insert_or_assign("Content-Type", "application/json");
        h.insert_or_assign("Content-Length", std::to_string(100 + req % 900));
        r.file_data = "7b226f6b223a747275657d";
    }
    r.headers = std::move(h);
    return r;
}

template <class F>
double timed(F&& f) {
    const auto t = Clock::now();
    f();
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t n = 10'000'000;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc)
            n = std::stoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--keep")
            keep = true;
        else {
            std::cerr << "usage: bench_store [--records N] [--dir DIR] [--keep]\n";
            return 2;
        }
    }
    const std::string file = (dir / "bench.vorlane").string();
    const std::string lines_file = (dir / "bench.jsonl").string();

    // Insert.
    constexpr std::int64_t batch = 50'000;
    double insert_s = 0;
    {
        store::Writer w(file);
        w.set_run("capture", {"synthetic"}, {});
        std::vector<HttpRecord> records;
        records.reserve(batch);
        for (std::int64_t i = 0; i < n;) {
            records.clear();
            for (std::int64_t j = 0; j < batch && i < n; ++j, ++i)
                records.push_back(synthetic(i));
            insert_s += timed([&] { w.add_records(records); });
        }
        insert_s += timed([&] {
            w.set_table({});
            w.finish(json::Value::object());
        });
    }
    {
        std::ofstream out(lines_file, std::ios::binary);
        std::string line;
        for (std::int64_t i = 0; i < n; ++i) {
            line.clear();
            json::append_record_line(line, synthetic(i));
            line += '\n';
            out << line;
        }
    }
    std::printf("records                 %lld\n", static_cast<long long>(n));
    std::printf("insert                  %.1f s, %.0f records/s\n", insert_s,
                static_cast<double>(n) / insert_s);
    const auto store_bytes = std::filesystem::file_size(file);
    const auto lines_bytes = std::filesystem::file_size(lines_file);
    std::printf("store file              %.1f MiB\n", static_cast<double>(store_bytes) / 1048576);
    std::printf("JSON Lines records      %.1f MiB\n", static_cast<double>(lines_bytes) / 1048576);

    // Sizes per table and index (dbstat).
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const char* sql = "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                std::printf("  %-28s %10.1f MiB\n",
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            static_cast<double>(sqlite3_column_int64(st, 1)) / 1048576);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);

    // Queries.
    const store::Reader reader(file);
    std::vector<HttpRecord> page;
    const auto report = [&](const char* what, double s, std::int64_t count = -1) {
        std::printf("%-40s %9.2f ms  (%zu rows", what, s * 1000, page.size());
        if (count >= 0)
            std::printf(", %lld match", static_cast<long long>(count));
        std::printf(")\n");
    };
    report("first page (100)", timed([&] { page = reader.page({}); }));
    store::Page sub;
    sub.filter.uri_contains = "word123&";
    std::int64_t matches = 0;
    report("uri contains 'word123&', first page", timed([&] { page = reader.page(sub); }));
    double s = timed([&] { matches = reader.count(sub.filter); });
    report("uri contains 'word123&', count", s, matches);
    sub.filter.uri_contains = "items/4999?";
    report("uri contains 'items/4999?', first page", timed([&] { page = reader.page(sub); }));
    s = timed([&] { matches = reader.count(sub.filter); });
    report("uri contains 'items/4999?', count", s, matches);
    store::Page by_status;
    by_status.sort = store::Sort::status;
    by_status.descending = true;
    report("sort by status desc, first page", timed([&] { page = reader.page(by_status); }));
    by_status.offset = n / 2;
    report("sort by status desc, page at the middle",
           timed([&] { page = reader.page(by_status); }));
    store::Page post;
    post.filter.method = "POST";
    report("method POST, first page", timed([&] { page = reader.page(post); }));
    s = timed([&] { matches = reader.count(post.filter); });
    report("method POST, count", s, matches);
    store::Page client;
    client.filter.client = "10.0.3.7";
    client.sort = store::Sort::uri;
    report("client 10.0.3.7 sorted by uri, first page", timed([&] { page = reader.page(client); }));
    if (!keep) {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(file + suffix);
        std::filesystem::remove(lines_file);
    }
    return 0;
}
