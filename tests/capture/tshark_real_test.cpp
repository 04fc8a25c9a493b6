// SPDX-License-Identifier: Apache-2.0
// The real dissector on the committed loopback captures.

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using vorlane::testing::fixture;

std::vector<std::string> run(const std::string& capture, const OptText& keylog = std::nullopt) {
    auto p = based_on_tshark(capture, keylog);
    EXPECT_NE(p, nullptr);
    std::vector<std::string> lines;
    if (!p)
        return lines;
    std::string line;
    while (p->read_line(line))
        lines.push_back(line);
    EXPECT_EQ(p->wait(), 0) << p->stderr_tail();
    return lines;
}

TEST(RealTshark, StreamsOneLinePerHttpMessage) {
    const auto lines = run(fixture("http.pcapng"));
    ASSERT_EQ(lines.size(), 16u);  // eight requests and their eight responses
    EXPECT_THAT(lines[0], ::testing::StartsWith(R"("0"|"GET"|"/"|"HTTP/1.1"|"Host: 127.0.0.1:)"));
    EXPECT_THAT(lines[1], ::testing::StartsWith(R"("0"|||||"HTTP/1.1"|"200"|"OK"|)"));
    for (const auto& l : lines)
        EXPECT_THAT(l, ::testing::EndsWith("\"\n"));
}

TEST(RealTshark, KeylogDecryptsHttps) {
    const auto without = run(fixture("https.pcapng"));
    EXPECT_TRUE(without.empty());
    const auto with = run(fixture("https.pcapng"), fixture("https.keys").string());
    ASSERT_EQ(with.size(), 4u);
    EXPECT_THAT(with[2], ::testing::HasSubstr(R"("/api/items?id=1%20or%201=1")"));
}

TEST(RealTshark, MissingCaptureEndsTheOutputWithAnError) {
    auto p = based_on_tshark("/nonexistent/capture.pcap");
    ASSERT_NE(p, nullptr);
    std::string line;
    EXPECT_FALSE(p->read_line(line));
    EXPECT_NE(p->wait(), 0);
    EXPECT_THAT(p->stderr_tail(), ::testing::HasSubstr("capture.pcap"));
}

}  // namespace
}  // namespace vorlane::tarvik
