// SPDX-License-Identifier: Apache-2.0
#pragma once
// Insight panels of a log run: what a reader asks of an access log besides the per-path table
// (busiest URLs, hosts and clients by requests and bytes, status classes, referrers, browsers,
// operating systems, crawlers, traffic per hour and day, unique visitors). Filled in the same
// pass as the table by the log road; read by the CLI, the report and the window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

namespace vorlane {

struct PanelCount {
    std::int64_t requests = 0;
    std::int64_t bytes = 0;  // response bytes as logged ("-" counts 0)
    bool operator==(const PanelCount&) const = default;
};

// Key -> counts, in first-seen order (ties in a ranking keep that order).
using PanelRows = tsl::ordered_map<std::string, PanelCount>;

// One visitor of a day: two independent 64-bit hashes of client and user agent, so a visitor
// costs 16 bytes however long its agent (two visitors meet by chance about once in 2^128).
struct VisitorKey {
    std::uint64_t a = 0, b = 0;
    bool operator==(const VisitorKey&) const = default;
};
struct VisitorKeyHash {
    std::size_t operator()(const VisitorKey& k) const { return static_cast<std::size_t>(k.a); }
};
// The key of client and agent.
VisitorKey visitor_key(std::string_view client, std::string_view agent);

// The time taken of the requests of one URL, in milliseconds.
struct TimeTaken {
    std::int64_t requests = 0, total_ms = 0, max_ms = 0;
    bool operator==(const TimeTaken&) const = default;
};

// Upper bounds (exclusive) of the time buckets in milliseconds; the last bucket is open.
inline constexpr std::array<std::int64_t, 3> time_bucket_bounds{100, 1000, 10000};
// The bucket names: "<100 ms", "100 ms-1 s", "1-10 s", ">=10 s".
extern const std::array<const char*, 4> time_bucket_names;

struct Panels {
    // The zone hours and days are counted in: "UTC", "local" (the process's TZ) or an offset
    // such as "+0800". Each line's own offset is applied first, so the zone only decides how
    // an instant is shown.
    std::string time_zone = "UTC";

    std::int64_t requests = 0;
    std::int64_t bytes = 0;
    std::int64_t undated = 0;  // requests whose time could not be read (not in hours or days)

    PanelRows urls, virtual_hosts, clients;
    PanelRows status_codes;                 // the code as logged ("-" included)
    PanelRows not_found, server_errors;     // URL -> its 404 / 5xx answers
    PanelRows referring_sites;              // host of the referrer
    PanelRows referring_urls;               // the referrer as logged
    PanelRows browsers, operating_systems;  // from the user agent
    PanelRows crawlers;                     // known crawlers and tools by name
    std::array<PanelCount, 24> hours{};
    PanelRows days;  // "YYYY-MM-DD" in time_zone
    // Unique visitors as GoAccess counts them: one per client, day and user agent, from the
    // requests not answered with a client error (4xx). Per day (as in `days`) the set of
    // visitor_key(client, agent).
    tsl::ordered_map<std::string, std::unordered_set<VisitorKey, VisitorKeyHash>> visitors;
    // Time taken, from the logs that write it (W3C time-taken, HAProxy's total time): the
    // requests with a known time, their sum and maximum, per bucket and per URL.
    TimeTaken timed;
    std::array<std::int64_t, 4> time_buckets{};
    tsl::ordered_map<std::string, TimeTaken> url_times;
    // The HTTP version of the request as logged ("HTTP/1.1"), and the TLS version where a log
    // writes one ("TLS 1.2").
    PanelRows protocols, tls_versions;

    // Adds `later`, the panels of the lines after this one's: first-seen orders stay those of
    // one pass over both.
    void merge(Panels&& later);
    std::int64_t unique_visitors() const;
    bool operator==(const Panels&) const;
};

// Rows ranked by requests (then first seen), at most max_items (0: all).
std::vector<std::pair<std::string, PanelCount>> ranked(const PanelRows& rows,
                                                       std::size_t max_items);

// URLs with a known time, slowest mean first (then first seen), at most max_items (0: all).
std::vector<std::pair<std::string, TimeTaken>> slowest(
    const tsl::ordered_map<std::string, TimeTaken>& rows, std::size_t max_items);

// The status class of a code: "1xx" .. "5xx", or "other".
std::string status_class(std::string_view code);

// The JSON form written under "_panels": each list as {"distinct": n, "items": [...]} with at
// most max_items items (0: all).
nlohmann::ordered_json panels_json(const Panels& panels, std::size_t max_items);

}  // namespace vorlane
