// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fields a line parser reads from one line, got two ways: through the configured pattern
// (groups read by number), or by a hand-written splitter for the shipped patterns. A splitter
// either yields exactly the groups the shipped pattern would yield, or declines the line, which
// then goes to the pattern; it never says "no match". Internal to lumeno (exported for the
// tests and the fuzz targets, which compare the two ways).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/stats.h"

namespace vorlane::lumeno {
struct Config;
}

namespace vorlane::lumeno::detail {

// A group's text, or absent when the group did not take part in the match.
struct Field {
    std::string_view text;
    bool present = false;
    void set(std::string_view t) {
        text = t;
        present = true;
    }
    bool operator==(const Field& o) const {
        return present == o.present && (!present || text == o.text);
    }
};

struct AccessFields {
    Field ip, time, path, method, status_code, user_agent;
    // Read for the panels only, and only from patterns that name them (the shipped one does):
    // the leading virtual host (as logged, with its port), the response size, the referrer,
    // the HTTP version of the request line.
    Field vhost, size, referrer, protocol;
    // Set by the other line parsers only: the TLS version as logged, and the time taken in
    // milliseconds (-1: not known).
    Field tls;
    std::int64_t time_taken_ms = -1;
    bool operator==(const AccessFields&) const = default;
};

struct HaproxyFields {
    Field ip, path, method, status_code, frontend, backend, size;
    Field timers;  // "Tq/Tw/Tc/Tr/Tt" or "TR/Tw/Tc/Tr/Ta" (optional group)
    bool operator==(const HaproxyFields&) const = default;
};

struct IisFields {
    Field path, method, status_code, client_ip, user_agent;
    Field query;             // only when the pattern has a "query" group
    bool has_query = false;  // the pattern has a "query" group
    // Only from a "#Fields:" directive that names them: time-taken, cs-version, crypt-protocol.
    Field time_taken, version, tls;
    bool operator==(const IisFields&) const = default;
};

// The five JSON fields as the parser keys them: the status code already as text.
struct JsonFields {
    OptText url, client_ip, method;
    std::string status_code;
    OptText user_agent;
    bool mapped = false;  // url, client_ip, method or status_code holds a value
    bool operator==(const JsonFields&) const = default;
};

// The shipped patterns of config.yaml that the splitters stand for.
[[gnu::visibility("default")]] extern const std::string_view shipped_access_pattern;
[[gnu::visibility("default")]] extern const std::string_view shipped_haproxy_pattern;
[[gnu::visibility("default")]] extern const std::string_view shipped_iis_pattern;

// Through the configured pattern of "access_log" / "haproxy_access" / "iis_log": false when it
// does not match. Throws as the line parsers do (a missing parser or group, a match limit).
[[gnu::visibility("default")]] bool access_fields_by_pattern(std::string_view line,
                                                             AccessFields& out);
[[gnu::visibility("default")]] bool haproxy_fields_by_pattern(std::string_view line,
                                                              HaproxyFields& out);
[[gnu::visibility("default")]] bool iis_fields_by_pattern(std::string_view line, IisFields& out);
// Through the JSON reader (whole document). Throws ParseError / LimitError as the parser does.
[[gnu::visibility("default")]] void json_fields_by_reader(const std::string& line, JsonFields& out);

// The splitters, independent of the configuration: true with the fields the shipped pattern
// (the JSON reader without a "fields" mapping) yields, false when declined. The JSON splitter
// declines a line that lacks one of the five keys and holds a key that one of that field's
// alternatives (json_field_keys of the loaded configuration) begins with.
[[gnu::visibility("default")]] bool access_fields_fast(std::string_view line, AccessFields& out);
[[gnu::visibility("default")]] bool haproxy_fields_fast(std::string_view line, HaproxyFields& out);
[[gnu::visibility("default")]] bool iis_fields_fast(std::string_view line, IisFields& out);
[[gnu::visibility("default")]] bool json_fields_fast(std::string_view line, JsonFields& out);

// What the line parsers use: the splitter while the configuration holds the shipped pattern
// (for JSON: no "fields" mapping) and splitters are enabled, else the pattern.
[[gnu::visibility("default")]] bool access_fields(std::string_view line, AccessFields& out);
[[gnu::visibility("default")]] bool haproxy_fields(std::string_view line, HaproxyFields& out);
[[gnu::visibility("default")]] bool iis_fields(std::string_view line, IisFields& out);
// Fails as iis_fields does when the configuration has no usable "iis_log" parser.
[[gnu::visibility("default")]] void require_iis_parser();
[[gnu::visibility("default")]] void json_fields(const std::string& line, JsonFields& out);

// The top-level keys of a JSON object line, in the order written, for messages ("" when the
// line is not one).
[[gnu::visibility("default")]] std::string json_top_level_keys(const std::string& line);

// Which parsers of the loaded configuration have a splitter, each by parser name.
struct FastPathState {
    bool access = false, haproxy = false, iis = false, json = false;
};
[[gnu::visibility("default")]] FastPathState fast_path_state(const Config& config);

// On by default; off sends every line to the pattern (for comparisons and benchmarks).
[[gnu::visibility("default")]] void set_splitters_enabled(bool enabled);
[[gnu::visibility("default")]] bool splitters_enabled();

}  // namespace vorlane::lumeno::detail
