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
    for (const auto& [k, n] : c) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<OptText>{"POST", std::nullopt, ""}));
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
