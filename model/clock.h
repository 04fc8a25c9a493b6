// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one clock of every time shown to a person (the window, the HTML report, the command
// line's text): a moment written in the zone the analyst chose, always with its offset, such as
// "2026-12-25 14:03:07 +0800". The times the data carry (the display times of records and of
// the statistics table, the JSON outputs) keep their own form and are not written here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::clock {

// The process's own zone: TZ when it is set, else the system's. The empty text means it too.
inline constexpr std::string_view local_zone = "local";

// True for a zone format_time can write in: "local" (or empty), "UTC", or a zone name of the
// IANA database such as "Asia/Shanghai".
bool known_zone(std::string_view zone);

// Seconds since 1970-01-01 00:00 UTC as "YYYY-MM-DD HH:MM:SS +HHMM": the wall time in `zone`
// and that zone's offset from UTC at that moment (daylight saving included). Throws Error for a
// zone that known_zone refuses.
std::string format_time(std::int64_t epoch_seconds, std::string_view zone = local_zone);

// The current time, as format_time writes it.
std::string now(std::string_view zone = local_zone);

// The names a chooser offers: "local", "UTC", then the IANA location zones, sorted.
std::vector<std::string> zone_names();

}  // namespace vorlane::clock
