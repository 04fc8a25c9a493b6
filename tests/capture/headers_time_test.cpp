// SPDX-License-Identifier: Apache-2.0
// Header blocks and frame times.

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "model/error.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const HeaderMap& h) {
    return {h.begin(), h.end()};
}

TEST(ParseHeaders, ReadsBlocksAsTheDissectorWritesThem) {
    struct Case {
        const char* text;
        Pairs expected;
    };
    const Case cases[] = {
        {"", {}},
        {"\n \n\t\n", {}},
        {"Host: a\nUser-Agent: b\n", {{"Host", "a"}, {"User-Agent", "b"}}},
        {"   X-Test   :   v   \n", {{"X-Test", "v"}}},
        {"X-Empty:\n", {{"X-Empty", ""}}},
        {": v\n", {{"", "v"}}},
        {"Host: example.com:443\n", {{"Host", "example.com:443"}}},
        {"Set-Cookie: a\nHost: h\nSet-Cookie: b\n", {{"Set-Cookie", "b"}, {"Host", "h"}}},
        {"Host: a\r\n", {{"Host", "a"}}},
        {"host: a\nHost: b", {{"host", "a"}, {"Host", "b"}}},
        {"X-NBSP: \xC2\xA0v\xC2\xA0\n", {{"X-NBSP", "v"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairs_of(parse_headers(c.text)), c.expected) << c.text;
}

TEST(ParseHeaders, LineWithoutColonFailsTheWholeBlock) {
    EXPECT_THROW_MSG(parse_headers("Host: a\nGET / HTTP/1.1\n"), ParseError,
                     "line 2: 'GET / HTTP/1.1' has no colon");
}

TEST(FrameTime, ConvertsTheFormsTheDissectorAndUsersWrite) {
    const CivilDate today{2026, 3, 7};
    struct Case {
        const char* raw;
        const char* display;
    };
    const Case cases[] = {
        {"Dec 15, 2024 04:54:12.123456789 CST", "2024-12-15 04:54"},
        {"Dec 15, 2024 04:54:12.123456789 China Standard Time", "2024-12-15 04:54"},
        {"2024-12-15T04:54:59.999+0800", "2024-12-15 04:54"},
        {"Dec 24, 2026 00:26:52.460996821 UTC", "2026-12-24 00:26"},
        {"Dec  4, 2026 23:59:59.999999999 CET", "2026-12-04 23:59"},
        {"December 4 2026 07:08", "2026-12-04 07:08"},
        {"Thu, 24 Dec 2026 01:18:38 GMT", "2026-12-24 01:18"},
        {"2024-02-29 13:05:00", "2024-02-29 13:05"},
        {"2024/12/15 04:54", "2024-12-15 04:54"},
        {"12/15/2024 04:54", "2024-12-15 04:54"},
        {"03/04/2025", "2025-03-04 00:00"},
        {"13/01/2025", "2025-01-13 00:00"},  // no month 13: the day comes first
        {"12:30:05", "2026-03-07 12:30"},
        {"12:30 PM", "2026-03-07 12:30"},
        {"Sep 1 2025 1:02:03", "2025-09-01 01:02"},
        {"Jan 5", "2026-01-05 00:00"},
        {"Feb 2025 10:00", "2025-02-07 10:00"},  // the day is today's
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert_frame_time(c.raw, today), c.display) << c.raw;
}

TEST(FrameTime, DefaultsToTheLocalDate) {
    const CivilDate today = local_today();
    EXPECT_EQ(convert_frame_time("12:30:05"),
              format_display_time({today.year, today.month, today.day, 12, 30, 0}));
}

TEST(FrameTime, FailureReturnsTheTrimmedTextAndSaysWhy) {
    struct Case {
        const char* raw;
        const char* returned;
    };
    const Case cases[] = {
        {"garbage.17", "garbage"},
        {"", ""},
        {"Feb 30, 2025 10:00:00.5 CST", "Feb 30, 2025 10:00:00"},
        {"Dec 15, 2024 25:61:00", "Dec 15, 2024 25:61:00"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string result = convert_frame_time(c.raw, CivilDate{2026, 1, 1});
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.returned);
        EXPECT_THAT(printed, ::testing::StartsWith(std::string("[时间解析失败] 原始字符串: '") +
                                                   c.returned + "' 错误: "));
        EXPECT_THAT(printed, ::testing::EndsWith("\n"));
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace vorlane::tarvik
