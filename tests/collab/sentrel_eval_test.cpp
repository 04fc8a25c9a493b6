// SPDX-License-Identifier: Apache-2.0
// Detection and false-positive rates on the public labelled request targets beside the
// repository (../shared/data/eval/scanner-dev.tsv), against fixed floors: the scanner must find
// at least what OWASP CRS 3.3 (paranoia level 1) finds on the same targets, at least 95% of
// SQL injection, XSS, traversal and command injection, and stay quiet on clean traffic.

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "collab/sentrel.h"
#include "tests/support/test_support.h"

namespace vorlane::sentrel {
namespace {

TEST(SentrelEvaluation, DetectionAndFalsePositiveRates) {
    const auto path = testing::shared_data() / "eval" / "scanner-dev.tsv";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        GTEST_SKIP() << path << " is not there";

    const SecurityScanner scanner;
    std::map<std::string, std::pair<long, long>> counts;  // label -> (targets, flagged)
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        auto& [n, flagged] = counts[line.substr(0, tab)];
        ++n;
        flagged += !scanner.scan_url(line.substr(tab + 1)).empty();
    }
    // Minimum share flagged for attacks (percent, CRS's figure as published, rounded to one
    // decimal), maximum for clean traffic.
    const std::map<std::string, double> floors = {{"sqli", 96.6},
                                                  {"xss", 95.0},
                                                  {"traversal", 95.0},
                                                  {"cmdi", 95.0},
                                                  {"rfi", 4.6},
                                                  {"ssti", 69.6},
                                                  {"xxe", 91.7},
                                                  {"crlf", 94.1},
                                                  {"nosqli", 29.4},
                                                  {"ldapi", 6.5},
                                                  {"open-redirect", 29.2},
                                                  {"fwaf", 60.3},
                                                  {"csic-anomalous", 31.0}};
    const std::map<std::string, double> ceilings = {
        {"benign-csic", 0.1}, {"benign-httpparams", 0.1}, {"benign-browsing", 7.6}};
    for (const auto& [label, nf] : counts) {
        const double rate = 100.0 * static_cast<double>(nf.second) / static_cast<double>(nf.first);
        std::cout << label << ": " << nf.second << " of " << nf.first << " (" << rate << "%)\n";
        if (const auto f = floors.find(label); f != floors.end()) {
            EXPECT_GE(rate + 0.05, f->second) << label;
        }
        if (const auto c = ceilings.find(label); c != ceilings.end()) {
            EXPECT_LE(rate, c->second) << label;
        }
    }
    EXPECT_EQ(counts.size(), floors.size() + ceilings.size()) << "labels changed";
}

}  // namespace
}  // namespace vorlane::sentrel
