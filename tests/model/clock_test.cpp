// SPDX-License-Identifier: Apache-2.0
#include "model/clock.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "model/error.h"

namespace vorlane::clock {
namespace {

struct ClockCase {
    std::int64_t epoch;
    const char* zone;
    const char* text;
};

TEST(Clock, WritesTheWallTimeOfTheZoneWithItsOffset) {
    const ClockCase cases[] = {
        {0, "UTC", "1970-01-01 00:00:00 +0000"},
        {-1, "UTC", "1969-12-31 23:59:59 +0000"},
        {-2208988800, "UTC", "1900-01-01 00:00:00 +0000"},
        {951782400, "UTC", "2000-02-29 00:00:00 +0000"},
        {1798207387, "UTC", "2026-12-25 14:03:07 +0000"},
        {1798207387, "Asia/Shanghai", "2026-12-25 22:03:07 +0800"},
        // Zones off the whole hour, east and west.
        {1798207387, "Asia/Kolkata", "2026-12-25 19:33:07 +0530"},
        {1798207387, "Asia/Calcutta", "2026-12-25 19:33:07 +0530"},
        {1798207387, "Asia/Kathmandu", "2026-12-25 19:48:07 +0545"},
        {1798207387, "America/St_Johns", "2026-12-25 10:33:07 -0330"},
        // Daylight saving starts: the second after 01:59:59 is 03:00:00.
        {1772953199, "America/New_York", "2026-03-08 01:59:59 -0500"},
        {1772953200, "America/New_York", "2026-03-08 03:00:00 -0400"},
        // And ends: 02:00 to 02:59 come twice, told apart by the offset.
        {1792889999, "Europe/Berlin", "2026-10-25 02:59:59 +0200"},
        {1792890000, "Europe/Berlin", "2026-10-25 02:00:00 +0100"},
        // A half-hour zone that also keeps daylight saving.
        {1775320199, "Australia/Adelaide", "2026-04-05 02:59:59 +1030"},
        {1775320200, "Australia/Adelaide", "2026-04-05 02:00:00 +0930"},
        // The tests run with TZ=UTC, which is what "local" reads.
        {1798207387, "local", "2026-12-25 14:03:07 +0000"},
        {1798207387, "", "2026-12-25 14:03:07 +0000"},
    };
    for (const ClockCase& c : cases)
        EXPECT_EQ(format_time(c.epoch, c.zone), c.text) << c.epoch << " in '" << c.zone << "'";
}

// Restores TZ however the test ends, so that the other tests still read UTC.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;
};

TEST(Clock, LocalFollowsTz) {
    {
        const LocalZone tz("Asia/Tokyo");
        EXPECT_EQ(format_time(1798207387, local_zone), "2026-12-25 23:03:07 +0900");
        // A named zone does not depend on TZ.
        EXPECT_EQ(format_time(1798207387, "Asia/Kolkata"), "2026-12-25 19:33:07 +0530");
    }
    {
        const LocalZone tz("CET-1CEST,M3.5.0,M10.5.0/3");  // a POSIX rule, as TZ allows
        EXPECT_EQ(format_time(1792889999, local_zone), "2026-10-25 02:59:59 +0200");
        EXPECT_EQ(format_time(1792890000, local_zone), "2026-10-25 02:00:00 +0100");
    }
}

TEST(Clock, UnknownZonesAreRefused) {
    for (const char* zone : {"Mars/Olympus_Mons", "utc ", "Etc/Unknown", "Asia/"}) {
        EXPECT_FALSE(known_zone(zone)) << zone;
        EXPECT_THROW(
            {
                try {
                    format_time(0, zone);
                } catch (const Error& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "unknown time zone '" + std::string(zone) + "'");
                    throw;
                }
            },
            Error);
    }
    for (const char* zone : {"local", "", "UTC", "Europe/Berlin", "America/Argentina/Salta"})
        EXPECT_TRUE(known_zone(zone)) << zone;
}

TEST(Clock, NowIsTheCurrentMomentInTheZone) {
    const std::time_t before = std::time(nullptr);
    const std::string text = now("Asia/Shanghai");
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(text == format_time(before, "Asia/Shanghai") ||
                text == format_time(after, "Asia/Shanghai"))
        << text;
}

TEST(Clock, ZoneNamesOfferLocalUtcThenTheDatabase) {
    const auto names = zone_names();
    ASSERT_GE(names.size(), 300u);
    EXPECT_EQ(names[0], "local");
    EXPECT_EQ(names[1], "UTC");
    EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end()));
    for (const char* zone : {"Asia/Shanghai", "Asia/Kolkata", "Europe/Berlin", "America/New_York"})
        EXPECT_NE(std::find(names.begin(), names.end(), zone), names.end()) << zone;
    for (const std::string& n : names) {
        EXPECT_TRUE(known_zone(n)) << n;
        EXPECT_NE(n.rfind("Etc/", 0), 0u) << n;
    }
}

}  // namespace
}  // namespace vorlane::clock
