// SPDX-License-Identifier: Apache-2.0
#pragma once
// corvane: offline IP geolocation. Turns an address into a label that carries the address and
// its location, without network access.
//
// The label is the address, a blank and the location: "8.8.8.8 美国", "1.2.3.4 中国 广东 深圳"
// with a city database. Ranges that no database should decide are labelled first: "本机"
// (loopback), "内网" (private and unique-local), "保留地址" (other reserved, link-local,
// multicast and documentation ranges). An address the database does not know is "未知"; text that
// is not an address (a host name, "-") is "<text> 无效地址"; an absent address is "Unknown".
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is looked up as its IPv4 address.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stats.h"

namespace vorlane::corvane {

// The label of an absent address.
inline constexpr const char* unknown_label = "Unknown";

// Credit for the default database, for the About box and the documentation.
inline constexpr const char* default_database_credit =
    "IP geolocation data: the five regional internet registries (AFRINIC, APNIC, ARIN, LACNIC, "
    "RIPE NCC), licensed under CC BY 4.0 by the Number Resource Organization (nro.net), "
    "packaged by ip-location-db (geo-whois-asn-country)";

// A MaxMind DB file (country or city data), memory-mapped and opened once, with the built-in
// ranges in front of it. Lookups are safe from several threads at once.
class [[gnu::visibility("default")]] Locator {
public:
    // Built-in ranges only: every other address is "未知".
    Locator();
    // Throws ConfigError naming the path when the file is missing, is not a MaxMind DB, or
    // holds no country or city data (an ASN database, say).
    explicit Locator(const std::string& database_path);
    ~Locator();
    Locator(Locator &&) noexcept;
    Locator& operator=(Locator&&) noexcept;

    std::string label(const OptText& ip) const;
    // Empty without a database.
    const std::string& database_path() const;
    // The database's own type name ("GeoLite2-City", "country ipvAll"), empty without one.
    std::string database_type() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Where initialise() looks for the default database when VORLANE_GEOIP_DB is not set, in order:
// $VORLANE_DATA_DIR when set (only there), else share/vorlane beside the installed program, else
// the data folder of the source tree that the set-up script fills.
[[gnu::visibility("default")]] std::vector<std::string> default_database_locations();

// Where the warning of initialise() goes: standard error, unless a program routes it here. The
// line comes without its line break; an empty sink restores standard error.
using WarningSink = std::function<void(std::string_view line)>;
[[gnu::visibility("default")]] void set_warning_sink(WarningSink sink);

// While it lives, warnings given on the thread that created it go to `sink` instead of the
// program's sink (a run hands them to its caller this way). Nests; an empty sink drops them.
class [[gnu::visibility("default")]] ThreadWarningSink {
public:
    explicit ThreadWarningSink(WarningSink sink);
    ~ThreadWarningSink();
    ThreadWarningSink(const ThreadWarningSink&) = delete;
    ThreadWarningSink& operator=(const ThreadWarningSink&) = delete;

private:
    WarningSink sink_;
    const WarningSink* previous_;
};

// Opens the process-wide database once: VORLANE_GEOIP_DB when set, else the first default
// location that exists. Without any database it gives one warning (see set_warning_sink) and
// labels only the built-in ranges. Throws ConfigError when the chosen database cannot be used;
// a later call then tries again. Calling it again after success does nothing.
[[gnu::visibility("default")]] void initialise();
// Uses `database_path` (a setting) as the process-wide database from now on.
[[gnu::visibility("default")]] void initialise(const std::string& database_path);

// The label of an address through the process-wide database (initialised on first use): the
// same address always gives the same text. Never throws for malformed address text.
[[gnu::visibility("default")]] std::string Offline_IP_query(const OptText& ip);

}  // namespace vorlane::corvane
