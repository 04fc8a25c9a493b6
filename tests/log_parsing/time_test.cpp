// SPDX-License-Identifier: Apache-2.0
// format_time_str: the two strict forms, the free-form fallback and its failures.

#include <ctime>

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"

namespace vorlane::lumeno {
namespace {

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

TEST(FormatTimeStr, StrictFormsAndFallback) {
    const std::pair<const char*, std::string> cases[] = {
        {"2024-05-01 13:45:10+0800", "2024-05-01 13:45"},
        {"01/May/2024:13:45:10 +0800", "2024-05-01 13:45"},
        {"01/may/2024:13:45:59 -0700", "2024-05-01 13:45"},  // seconds dropped, zone ignored
        {"1/MAY/2024:3:5:9 +08:00", "2024-05-01 03:05"},
        {"2024-5-1 3:04:05Z", "2024-05-01 03:04"},
        {"29/Feb/2024:23:59:59 +0000", "2024-02-29 23:59"},
        {"2024-05-01T13:45:10Z", "2024-05-01 13:45"},  // free-form: ISO 8601
        {"2024-05-01 13:45:10", "2024-05-01 13:45"},   // free-form: no offset
        {"2024-05-01T13:45:10.123456+08:00", "2024-05-01 13:45"},
        {"01/May/2024:13:45:10.726", "2024-05-01 13:45"},  // HAProxy's milliseconds
        {"Wed May  1 13:45:10 2024", "2024-05-01 13:45"},
        {"May 1, 2024 1:45:10", "2024-05-01 01:45"},
        {"5/1/2024 13:45", "2024-05-01 13:45"},  // month first
        {"2024-05-01", "2024-05-01 00:00"},
        {"13:45:10", today() + " 13:45"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(format_time_str(std::string(in)), out) << in;
}

TEST(FormatTimeStr, Failures) {
    EXPECT_THROW(format_time_str(std::nullopt), ParseError);
    for (const char* bad : {"", "not a time", "-", "31/Feb/2024:10:00:00 +0000 x"})
        EXPECT_THROW(format_time_str(std::string(bad)), ParseError) << bad;
}

TEST(FormatTimeStr, DoesNotDependOnTheLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no other locale installed";
    EXPECT_EQ(format_time_str(std::string("01/May/2024:13:45:10 +0800")), "2024-05-01 13:45");
    EXPECT_EQ(format_time_str(std::string("May 3 2024 10:00")), "2024-05-03 10:00");
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace vorlane::lumeno
