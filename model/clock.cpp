// SPDX-License-Identifier: Apache-2.0
#include "model/clock.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include "model/error.h"

namespace vorlane::clock {
namespace {

bool is_local(std::string_view zone) {
    return zone.empty() || zone == local_zone;
}

// A named zone of ICU's database, or null for a name it does not know. ICU reads its own copy
// of the database, so no zone is ever set for the whole process (TZ stays untouched).
std::unique_ptr<icu::TimeZone> icu_zone(std::string_view zone) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())));
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString got;
    if (!tz || tz->getID(got) == UNICODE_STRING_SIMPLE(UCAL_UNKNOWN_ZONE_ID))
        return nullptr;
    return tz;
}

// The offset from UTC, in seconds, of `zone` at the moment.
std::int64_t offset_at(std::int64_t epoch_seconds, std::string_view zone) {
    if (zone == "UTC")
        return 0;
    if (is_local(zone)) {
        // localtime_r reads TZ (or /etc/localtime) under the C library's own lock.
        const std::time_t t = static_cast<std::time_t>(epoch_seconds);
        std::tm tm{};
        if (!::localtime_r(&t, &tm))
            throw Error("cannot read the local time zone at " + std::to_string(epoch_seconds));
        return tm.tm_gmtoff;
    }
    const auto tz = icu_zone(zone);
    if (!tz)
        throw Error("unknown time zone '" + std::string(zone) + "'");
    std::int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz->getOffset(static_cast<UDate>(epoch_seconds) * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status))
        throw Error("cannot read time zone '" + std::string(zone) + "': " + u_errorName(status));
    return (static_cast<std::int64_t>(raw) + dst) / 1000;
}

// Floor division, so that moments before 1970 fall on the day they belong to.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace

bool known_zone(std::string_view zone) {
    return is_local(zone) || zone == "UTC" || icu_zone(zone) != nullptr;
}

std::string format_time(std::int64_t epoch_seconds, std::string_view zone) {
    const std::int64_t offset = offset_at(epoch_seconds, zone);
    const std::int64_t wall = epoch_seconds + offset;
    const std::int64_t days = floor_div(wall, 86400);
    const std::int64_t secs = wall - days * 86400;
    const Civil date = civil_from_days(days);
    const std::int64_t off = offset < 0 ? -offset : offset;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02d:%02d:%02d %c%02d%02d",
                          date.year, date.month, date.day, static_cast<int>(secs / 3600),
                          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                          offset < 0 ? '-' : '+', static_cast<int>(off / 3600),
                          static_cast<int>(off / 60 % 60));
    // Local mean times of the nineteenth century are offsets with seconds: they are written too,
    // so that the wall time minus the offset is still the moment.
    if (off % 60 != 0 && n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%02d",
                           static_cast<int>(off % 60));
    return buf;
}

std::string now(std::string_view zone) {
    return format_time(static_cast<std::int64_t>(std::time(nullptr)), zone);
}

std::vector<std::string> zone_names() {
    std::vector<std::string> names = {std::string(local_zone), "UTC"};
    UErrorCode status = U_ZERO_ERROR;
    // Every name, old ones too (Asia/Calcutta beside Asia/Kolkata), as the analyst may know
    // either; the abbreviations (PRC, EST) and the Etc/ and SystemV/ forms are left out.
    const std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(status));
    std::vector<std::string> zones;
    while (ids && U_SUCCESS(status)) {
        const icu::UnicodeString* id = ids->snext(status);
        if (!id || U_FAILURE(status))
            break;
        std::string name;
        id->toUTF8String(name);
        if (name.find('/') != std::string::npos && name.rfind("Etc/", 0) != 0 &&
            name.rfind("SystemV/", 0) != 0)
            zones.push_back(std::move(name));
    }
    std::sort(zones.begin(), zones.end());
    names.insert(names.end(), zones.begin(), zones.end());
    return names;
}

}  // namespace vorlane::clock
