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

// Findings of every text shape: empty, short, past the short-string size, NUL, UTF-8.
std::vector<Finding> sample_findings() {
    std::vector<Finding> out;
    const std::string long_text(300, 'x');
    out.push_back({"sql_injection", "union select", "union select", "3", "a union select b", "high",
                   "as received", ""});
    out.push_back({"xss", "script tag", "<script>", "0", long_text, "medium",
                   "percent-decoded x2 \u2192 <script>", "body: q"});
    out.push_back({});
    out.push_back({std::string("a\0b", 3), "中文规则", "", "", "", "low"});
    out.push_back(out.front());  // the same finding again stays a second entry
    return out;
}

TEST(FindingList, KeepsEveryFindingsTextsInOrder) {
    const std::vector<Finding> findings = sample_findings();
    FindingList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    for (const Finding& f : findings)
        list.push_back(f);
    ASSERT_EQ(list.size(), findings.size());
    EXPECT_EQ(list, findings);
    std::size_t i = 0;
    for (const auto& f : list) {
        const Finding back = f;
        EXPECT_EQ(back, findings[i]) << i;
        EXPECT_TRUE(f == findings[i]);
        EXPECT_EQ(f.part, findings[i].part);
        EXPECT_EQ(f.decoding, findings[i].decoding);
        ++i;
    }
    EXPECT_EQ(i, findings.size());
    EXPECT_EQ(Finding(list.back()), findings.back());
    EXPECT_EQ(list.ids()[0], list.ids()[4]);  // equal texts, equal ids
    std::vector<Finding> other = findings;
    other[1].part = "body";
    EXPECT_FALSE(list == other);
    other.pop_back();
    EXPECT_FALSE(list == other);
}

TEST(FindingList, CopiesMovesAndAppendsKeepTheirOwnFindings) {
    const std::vector<Finding> findings = sample_findings();
    const FindingList all = [&] {
        FindingList l;
        for (const Finding& f : findings)
            l.push_back(f);
        return l;
    }();
    FindingList copy = all;
    copy.push_back(findings[1]);
    EXPECT_EQ(all, findings);
    EXPECT_EQ(copy.size(), findings.size() + 1);

    FindingList joined;
    FindingList first = {findings[0], findings[1]};
    FindingList rest;
    for (std::size_t i = 2; i < findings.size(); ++i)
        rest.push_back(findings[i]);
    joined.append(std::move(first));  // into an empty list: taken over
    EXPECT_TRUE(first.empty());       // NOLINT(bugprone-use-after-move): left empty on purpose
    joined.append(std::move(rest));
    EXPECT_TRUE(rest.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(joined, all);
    joined.append(all.ids(), 0);
    EXPECT_EQ(joined, all);
    joined.append(all);
    EXPECT_EQ(joined.size(), 2 * findings.size());
    EXPECT_EQ(Finding(joined[findings.size() + 1]), findings[1]);

    FindingList moved = std::move(joined);
    EXPECT_TRUE(joined.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EXPECT_EQ(moved.size(), 2 * findings.size());
    moved = all;
    EXPECT_EQ(moved, all);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved, FindingList());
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
