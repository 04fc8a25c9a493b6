// SPDX-License-Identifier: Apache-2.0
#include "model/totals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/error.h"
#include "model/scan_summary.h"

namespace vorlane {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const std::string clean(no_finding_key);

Finding finding(const std::string& type) {
    return {type, "rule", "m", "0", "c", "high"};
}

// Both ways of filing verdicts, a URL scanned clean, a response without its request and a line
// without a path.
UrlTable sample() {
    UrlTable t;
    UrlEntry& scanned_clean = t["/clean"];  // the packet road: every request under its summary
    scanned_clean.count = 2;
    scanned_clean.danger.add(clean, 2);
    scanned_clean.source_ips["a"].count = 2;
    scanned_clean.source_ips["a"].status_codes.add("200", 2);

    UrlEntry& attack = t["/attack"];  // a capture road: danger_count and findings per client
    attack.count = 3;
    attack.danger_count = 1;
    attack.source_ips["a"].count = 1;
    attack.source_ips["b"].count = 2;
    attack.source_ips["b"].danger = {finding("sql_injection"), finding("xss")};
    attack.source_ips["b"].status_codes.add("404");

    UrlEntry& mixed = t["/mixed"];  // structured log lines, some flagged
    mixed.count = 5;
    mixed.danger.add(clean, 3);
    mixed.danger.add("X", 2);
    mixed.source_ips["c"].count = 5;

    UrlEntry& bad = t["/bad"];  // never scanned clean
    bad.count = 1;
    bad.danger.add("Y");
    bad.danger.add("Z", 0);
    bad.source_ips["c"].count = 1;
    bad.source_ips["c"].danger = {finding("xss")};
    bad.source_ips["c"].status_codes.add("");

    // A response whose request is not in the capture: a label that sent nothing.
    t[""].source_ips["Unknown"].status_codes.add("502");

    UrlEntry& absent = t[std::nullopt];
    absent.count = 1;
    absent.source_ips["c"].count = 1;
    absent.source_ips["c"].status_codes.add(std::nullopt);
    return t;
}

TEST(TableTotals, CountBothWaysOfFilingAndTellClientsFromLabels) {
    const TableTotals t = table_totals(sample());
    EXPECT_EQ(t.urls, 6);
    EXPECT_EQ(t.requests, 12);
    EXPECT_EQ(t.clients, 3);       // a, b, c
    EXPECT_EQ(t.labels, 4);        // and "Unknown", which only a response names
    EXPECT_EQ(t.status_codes, 5);  // "200", "404", "", "502" and the absent code
    EXPECT_EQ(t.flagged_by_count, 1);
    EXPECT_EQ(t.flagged_by_summary, 3);  // "X" twice, "Y" once; the clean key is no finding
    EXPECT_EQ(t.flagged_requests(), 4);
    EXPECT_EQ(t.findings, 3);
    EXPECT_EQ(t.dangerous_paths, 1);  // "/bad"
}

TEST(TableTotals, PerUrlQueries) {
    const UrlTable table = sample();
    struct Case {
        OptText url;
        std::int64_t flagged, by_summary, findings;
        std::size_t clients;
        bool dangerous;
    };
    const Case cases[] = {
        {"/clean", 0, 0, 0, 1, false}, {"/attack", 1, 0, 2, 2, false},
        {"/mixed", 2, 2, 0, 1, false}, {"/bad", 1, 1, 1, 1, true},
        {"", 0, 0, 0, 0, false},       {std::nullopt, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(absent)"));
        const UrlEntry& e = *table.find(c.url);
        EXPECT_EQ(flagged_requests(e), c.flagged);
        EXPECT_EQ(flagged_by_summary(e), c.by_summary);
        EXPECT_EQ(client_findings(e), c.findings);
        EXPECT_EQ(requesting_clients(e), c.clients);
        EXPECT_EQ(dangerous_path(e), c.dangerous);
    }
}

TEST(TableTotals, GlobalStatsOfATableWithoutThem) {
    UrlTable table = sample();
    const GlobalStats g = global_stats_of(table);
    EXPECT_EQ(g.request_total, 12);
    EXPECT_EQ(g.danger_total, 1);
    EXPECT_EQ(g.total_unique_ips, 4);  // every label, the one of the lone response included
    EXPECT_EQ(g.total_unique_uris, 6);
    EXPECT_EQ(g.total_unique_status_code, 5);

    table.global_stats = g;
    EXPECT_THROW(global_stats_of(table), Error);
    EXPECT_EQ(table_totals(table).urls, 6);  // the totals themselves ignore the entry
}

TEST(TableTotals, FindingsByTypeInFirstSeenOrder) {
    // URL by URL, the clients' findings before the summary keys; a type seen again adds to its
    // first place, and a key counted 0 times still shows.
    EXPECT_THAT(findings_by_type(sample()), ElementsAre(Pair("sql_injection", 1), Pair("xss", 2),
                                                        Pair("X", 2), Pair("Y", 1), Pair("Z", 0)));
    EXPECT_TRUE(findings_by_type(UrlTable{}).empty());
}

TEST(TableTotals, FlaggedPathsMostFlaggedFirstTiesInTableOrder) {
    EXPECT_THAT(flagged_paths(sample()),
                ElementsAre(Pair(OptText("/mixed"), 2), Pair(OptText("/attack"), 1),
                            Pair(OptText("/bad"), 1)));
    EXPECT_TRUE(flagged_paths(UrlTable{}).empty());
}

TEST(ScanSummary, TheCleanKeyIsTheOnlyOneWithoutFindings) {
    EXPECT_EQ(no_finding_key, "未检测到安全威胁");
    EXPECT_FALSE(is_finding(no_finding_key));
    EXPECT_TRUE(is_finding(""));
    EXPECT_TRUE(is_finding("检测到安全威胁 1 处"));

    const ScanSummary none;
    EXPECT_TRUE(none.is_clean());
    EXPECT_EQ(none.key(), clean);
    const ScanSummary some = ScanSummary::findings("xss 1");
    EXPECT_FALSE(some.is_clean());
    EXPECT_EQ(some.key(), "xss 1");
}

}  // namespace
}  // namespace vorlane
