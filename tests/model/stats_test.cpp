// SPDX-License-Identifier: Apache-2.0
#include "model/stats.h"

#include <gtest/gtest.h>

#include "model/record.h"

namespace vorlane {
namespace {

TEST(Counter, MissingReadsZeroAndKeysKeepFirstSeenOrder) {
    KeyCounter c;
    EXPECT_EQ(c.get("GET"), 0);
    c.add("POST");
    c.add(std::nullopt);
    c.add("");
    c.add("POST");
    EXPECT_EQ(c.get("POST"), 2);
    EXPECT_EQ(c.get(std::nullopt), 1);
    EXPECT_EQ(c.get(""), 1);
    std::vector<OptText> keys;
    for (const auto& [k, n] : c)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<OptText>{"POST", std::nullopt, ""}));
}

TEST(Counter, ManyKeysKeepOrderCountsAndEquality) {
    // Past the few keys searched one by one, the counter looks keys up through its index.
    Counter<std::string> a, b;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 1000; ++i) {
            a.add("k" + std::to_string(i), i);
            b.add("k" + std::to_string(i), i);
        }
    ASSERT_EQ(a.size(), 1000u);
    int expected = 0;
    for (const auto& [key, n] : a) {
        EXPECT_EQ(key, "k" + std::to_string(expected));
        EXPECT_EQ(n, 3 * expected);
        ++expected;
    }
    EXPECT_EQ(a.get("k999"), 2997);
    EXPECT_EQ(a.get("k1000"), 0);
    EXPECT_FALSE(a.contains("k1000"));
    EXPECT_EQ(a, b);
    b.add("k5");
    EXPECT_NE(a, b);
    Counter<std::string> copy = a;
    copy.add("new");
    EXPECT_EQ(copy.get("new"), 1);
    EXPECT_EQ(copy.get("k7"), 21);
    EXPECT_FALSE(a.contains("new"));
}

TEST(UrlTable, ReadingCreatesEntriesWithInitialValues) {
    UrlTable t;
    auto& e = t["http://h/a"];
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.danger_count, 0);
    EXPECT_TRUE(e.danger.empty());
    auto& s = e.source_ips["Unknown"];
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.danger.empty());
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find("http://h/b"), nullptr);
    EXPECT_EQ(t.size(), 1u);
}

TEST(HeaderMap, RepeatedNameKeepsFirstPositionAndLastValue) {
    HeaderMap h;
    h.insert_or_assign("Set-Cookie", "a");
    h.insert_or_assign("Host", "h");
    h.insert_or_assign("Set-Cookie", "b");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h.begin()->first, "Set-Cookie");
    EXPECT_EQ(h.begin()->second, "b");
}

}  // namespace
}  // namespace vorlane
