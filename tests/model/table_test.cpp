// SPDX-License-Identifier: Apache-2.0
// The compact statistics table: the shared key texts, counters past their inline key and past
// 32-bit counts, client maps past their linear search, and the totals of a table walked on
// several threads, from one thread and from several.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/scan_summary.h"
#include "model/stats.h"
#include "model/text_pool.h"
#include "model/totals.h"

namespace vorlane {
namespace {

TEST(TextPool, OneIdPerTextAbsentDistinctFromEmpty) {
    const std::uint32_t a = text_pool::intern(std::string_view("pool-a"));
    EXPECT_EQ(text_pool::intern(OptText("pool-a")), a);
    EXPECT_EQ(text_pool::find(std::string_view("pool-a")), a);
    EXPECT_EQ(*text_pool::text(a), "pool-a");
    EXPECT_EQ(text_pool::intern(OptText()), text_pool::absent_id);
    EXPECT_FALSE(text_pool::text(text_pool::absent_id).has_value());
    const std::uint32_t empty = text_pool::intern(std::string_view(""));
    EXPECT_NE(empty, text_pool::absent_id);
    EXPECT_EQ(text_pool::text(empty), OptText(""));
    // Looking a text up stores nothing.
    const std::size_t before = text_pool::size();
    EXPECT_EQ(text_pool::find(std::string_view("pool-never-stored")), text_pool::no_id);
    EXPECT_EQ(text_pool::size(), before);
}

TEST(TextPool, ThreadsAgreeOnEveryId) {
    // Enough texts to pass a thread's recent look-ups and to fill several chunks.
    constexpr int texts = 20000, threads = 6;
    std::vector<std::vector<std::uint32_t>> ids(threads, std::vector<std::uint32_t>(texts));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (int i = 0; i < texts; ++i) {
                    const int k = (i * 7919 + t * 104729) % texts;  // each thread its own order
                    const std::uint32_t id = text_pool::intern("threads-" + std::to_string(k));
                    if (round == 1) {
                        ASSERT_EQ(id, ids[t][k]);
                    }
                    ids[t][k] = id;
                }
        });
    for (auto& th : pool)
        th.join();
    for (int t = 1; t < threads; ++t)
        EXPECT_EQ(ids[t], ids[0]);
    for (int k = 0; k < texts; k += 997)
        EXPECT_EQ(*text_pool::text(ids[0][k]), "threads-" + std::to_string(k));
}

TEST(Counter, RepresentationChangesKeepCountsOrderAndEquality) {
    struct Case {
        const char* name;
        std::vector<std::pair<OptText, std::int64_t>> adds;
    };
    const std::int64_t big = INT64_C(1) << 40;
    const Case cases[] = {
        {"one key", {{"a", 1}, {"a", 1}}},
        {"one key past 32 bits", {{"a", 0xFFFFFFFF}, {"a", 2}}},
        {"one key added past 32 bits at once", {{"a", big}}},
        {"zero count", {{"a", 0}}},
        {"absent then empty", {{std::nullopt, 1}, {"", 3}, {std::nullopt, 1}}},
        {"two keys, the second past 32 bits", {{"a", 1}, {"b", big}, {"a", 1}}},
    };
    for (const Case& c : cases) {
        KeyCounter counter;
        std::vector<std::pair<OptText, std::int64_t>> expected;
        for (const auto& add : c.adds) {
            const OptText& key = add.first;
            const std::int64_t n = add.second;
            counter.add(key, n);
            auto it = std::find_if(expected.begin(), expected.end(),
                                   [&](const auto& e) { return e.first == key; });
            if (it == expected.end())
                expected.emplace_back(key, n);
            else
                it->second += n;
        }
        std::vector<std::pair<OptText, std::int64_t>> seen;
        for (const auto& [key, n] : counter)
            seen.emplace_back(key, n);
        EXPECT_EQ(seen, expected) << c.name;
        EXPECT_EQ(counter.size(), expected.size()) << c.name;
        for (const auto& [key, n] : expected) {
            EXPECT_EQ(counter.get(key), n) << c.name;
            EXPECT_TRUE(counter.contains(key)) << c.name;
        }
        KeyCounter copy = counter;
        EXPECT_EQ(copy, counter) << c.name;
        KeyCounter moved = std::move(copy);
        EXPECT_EQ(moved, counter) << c.name;
        moved.add("another");
        EXPECT_NE(moved, counter) << c.name;
        EXPECT_FALSE(counter.contains("another")) << c.name;
    }
}

TEST(Counter, ACountPast32BitsAmongManyKeysWidensWithoutLosingAny) {
    const std::int64_t big = (INT64_C(1) << 33) + 5;
    for (const int keys : {3, 40}) {  // linear search, and the index
        Counter<std::string> c;
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < keys; ++i)
                c.add("w" + std::to_string(i), i + 1);
        c.add("w1", big);
        c.add("late", big);
        ASSERT_EQ(c.size(), static_cast<std::size_t>(keys + 1)) << keys;
        int i = 0;
        for (const auto& [key, n] : c) {
            if (i < keys) {
                EXPECT_EQ(key, "w" + std::to_string(i)) << keys;
                EXPECT_EQ(n, 2 * (i + 1) + (i == 1 ? big : 0)) << keys;
            } else {
                EXPECT_EQ(key, "late") << keys;
                EXPECT_EQ(n, big) << keys;
            }
            ++i;
        }
        EXPECT_EQ(c.get("w1"), 4 + big) << keys;
        EXPECT_EQ(c.get("w0"), 2) << keys;
        c.add("after", 1);
        EXPECT_EQ(c.get("after"), 1) << keys;
        EXPECT_EQ(Counter<std::string>(c), c) << keys;
    }
}

TEST(Counter, SameKeysInAnotherOrderAreNotEqual) {
    KeyCounter a, b;
    a.add("x");
    a.add("y");
    b.add("y");
    b.add("x");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.get("x"), b.get("x"));
    EXPECT_EQ(a.begin()->first, OptText("x"));
    EXPECT_EQ(b.begin()->first, OptText("y"));
}

TEST(SourceMap, ManyClientsKeepFirstSeenOrderAndAnswerLookUps) {
    UrlEntry entry;
    constexpr int clients = 300;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < clients; ++i) {
            SourceEntry& s = entry.source_ips["client " + std::to_string(i)];
            s.count += 1;
            s.methods.add(round ? "POST" : "GET");
        }
    ASSERT_EQ(entry.source_ips.size(), static_cast<std::size_t>(clients));
    int i = 0;
    for (const auto& [label, source] : entry.source_ips) {
        EXPECT_EQ(label, "client " + std::to_string(i));
        EXPECT_EQ(source.count, 2);
        EXPECT_EQ(source.methods.get("GET"), 1);
        EXPECT_EQ(source.methods.get("POST"), 1);
        ++i;
    }
    EXPECT_EQ(entry.source_ips.at("client 299").count, 2);
    EXPECT_TRUE(entry.source_ips.contains("client 0"));
    EXPECT_FALSE(entry.source_ips.contains("client 300"));
    EXPECT_THROW(entry.source_ips.at("client 300"), std::out_of_range);
    EXPECT_EQ(entry.source_ips.find("client 300"), entry.source_ips.end());
    EXPECT_EQ(entry.source_ips.find("client 7")->second.count, 2);
    EXPECT_EQ(entry.source_ips.begin()->first, "client 0");
    // A label looked up but never added is no client.
    EXPECT_EQ(entry.source_ips.size(), static_cast<std::size_t>(clients));
}

TEST(SourceMap, TablesFilledOnSeveralThreadsReadAlikeOnAnother) {
    // Each thread fills a table of its own from the same keys; the main thread reads them all.
    constexpr int threads = 4;
    std::vector<UrlTable> tables(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                UrlEntry& e = tables[t]["/p" + std::to_string(i % 50)];
                e.count += 1;
                SourceEntry& s = e.source_ips["c" + std::to_string(i % 70)];
                s.count += 1;
                s.request_time.add("2024-05-01 13:" + std::to_string(10 + i % 40));
            }
        });
    for (auto& th : pool)
        th.join();
    for (int t = 1; t < threads; ++t) {
        ASSERT_EQ(tables[t].urls.size(), tables[0].urls.size());
        auto a = tables[0].urls.begin();
        for (auto b = tables[t].urls.begin(); b != tables[t].urls.end(); ++a, ++b) {
            EXPECT_EQ(a->first, b->first);
            auto sa = a->second.source_ips.begin();
            for (const auto& [label, source] : b->second.source_ips) {
                EXPECT_EQ(sa->first, label);
                EXPECT_EQ(sa->second.request_time, source.request_time);
                ++sa;
            }
        }
    }
}

// Large enough to be cut into runs: each run sees labels, codes and finding types the others
// see too, and a type first seen late; every thread count gives the one-thread answer.
TEST(TableTotals, WalkedOnSeveralThreadsAsOnOne) {
    UrlTable table;
    constexpr int urls = 400, clients = 500;
    for (int u = 0; u < urls; ++u) {
        UrlEntry& e = table["/walk/" + std::to_string(u)];
        e.count = clients;
        e.danger_count = u % 7 == 0 ? 1 : 0;
        if (u % 5 == 0)
            e.danger.add(u % 10 == 0 ? std::string("X") : std::string(no_finding_key), 2);
        e.source_ips.reserve(clients);
        for (int c = 0; c < clients; ++c) {
            // Labels repeat across URLs; the last URLs add labels of their own.
            const int label = u >= urls - 3 ? 10000 + u * clients + c : (c * 7 + u) % 3000;
            SourceEntry& s = e.source_ips["walk-" + std::to_string(label)];
            s.count = c % 11 == 0 ? 0 : 1;
            s.status_codes.add(std::to_string(200 + (c + u) % 9));
            if (c % 97 == 0)
                s.danger.push_back({u > urls / 2 && c == 0 ? "late" : (c % 2 ? "xss" : "sqli"), "r",
                                    "m", "0", "c", "high"});
        }
    }
    const TableTotals one = table_totals(table, 1);
    const auto types = findings_by_type(table, 1);
    EXPECT_EQ(one.requests, urls * clients);
    EXPECT_EQ(one.labels, 3000 + 3 * clients);
    EXPECT_EQ(one.status_codes, 9);
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types.back().first, "late");
    for (const unsigned threads : {2u, 3u, 8u, 64u}) {
        SCOPED_TRACE(threads);
        const TableTotals t = table_totals(table, threads);
        EXPECT_EQ(t.urls, one.urls);
        EXPECT_EQ(t.requests, one.requests);
        EXPECT_EQ(t.clients, one.clients);
        EXPECT_EQ(t.labels, one.labels);
        EXPECT_EQ(t.status_codes, one.status_codes);
        EXPECT_EQ(t.flagged_by_count, one.flagged_by_count);
        EXPECT_EQ(t.flagged_by_summary, one.flagged_by_summary);
        EXPECT_EQ(t.findings, one.findings);
        EXPECT_EQ(t.dangerous_paths, one.dangerous_paths);
        EXPECT_EQ(findings_by_type(table, threads), types);
    }
}

}  // namespace
}  // namespace vorlane
