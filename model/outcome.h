// SPDX-License-Identifier: Apache-2.0
#pragma once
// What became of the requests the scanner flagged: the answer each one got, its class, whether
// it possibly succeeded, and the attackers as a whole (docs/outcomes.md).
//
// The roads fill an AttackLog while they run (the capture roads from their records, the log
// road from its lines); settle() then classifies every attack against the usual answer sizes
// of its path, and attackers_of() groups them by client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

namespace vorlane {

enum class Outcome { blocked, failed, answered, no_answer };
inline constexpr std::size_t outcome_kinds = 4;

// "blocked", "failed", "answered", "no_answer": the names of the JSON outputs.
const char* outcome_name(Outcome outcome);
// The names the window and the report show: "已拦截", "失败", "已应答", "无应答".
const char* outcome_label(Outcome outcome);
// What a flagged answered attack is shown as: "可能成功".
inline constexpr std::string_view possibly_successful_label = "可能成功";

// The class of an answer: a WAF block marker or 403, 406, 429 is blocked; another 4xx or a
// 5xx failed; 2xx and 3xx answered; no status (or one that is no HTTP status) no answer.
Outcome classify_answer(std::string_view status, bool block_marker);

// The request target without its query (and fragment).
std::string_view path_of(std::string_view target);

// The response sizes of the answered (2xx, 3xx) requests of each path, without queries: the
// first `kept` of each path, for at most `max_paths` paths, in first-seen order. Bounded
// memory whatever the input; merging in input order gives what one pass would have kept.
class PathSizes {
public:
    static constexpr std::size_t kept = 31;
    static constexpr std::size_t max_paths = std::size_t{1} << 18;

    void add(std::string_view path, std::int64_t size);
    // Adds what a later part of the same input kept.
    void merge(PathSizes&& later);

    struct Usual {
        double median = 0, mad = 0;  // mad: the median absolute deviation, unscaled
        std::size_t samples = 0;
    };
    // The usual answer size of a path; absent below three samples.
    std::optional<Usual> usual(std::string_view path) const;
    std::size_t paths() const { return sizes_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };
    tsl::ordered_map<std::string, std::vector<std::uint32_t>, Hash, Equal> sizes_;
};

// One flagged request and what answered it.
struct Attack {
    std::uint64_t position = 0;  // captures: the request's number in the run (1-based); logs:
                                 // the line number
    std::string client;          // the client label (address and location)
    std::string target;          // the request target as scanned
    std::string path;  // the key of its path's answer sizes: the URL (captures) or the target
                       // (logs) without the query
    std::string method, user_agent;
    std::string time;                // display time, "%Y-%m-%d %H:%M" (may be "Unknown")
    std::vector<std::string> types;  // the findings' rule types, first-seen order, once each
    std::vector<std::string> rules;  // the findings' rule names, once each
    // The request's key in the URL table and how many finding entries it filed there under its
    // client, so that a face can tell which of the client's findings are this request's.
    std::string url;
    std::size_t matches = 0;

    // The answer: status text ("" when none came), size in bytes when known, response time in
    // milliseconds when the road knows it, the WAF whose block marker it carried, the telltale
    // signature its body matched.
    std::string status;
    std::optional<std::int64_t> size;
    std::optional<double> response_ms;
    std::string block_marker, telltale;

    // Set by settle().
    Outcome outcome = Outcome::no_answer;
    bool possibly_successful = false;
    std::string evidence;  // why it is flagged, in Chinese
};

struct AttackLog {
    std::vector<Attack> attacks;  // in input order
    PathSizes sizes;
    bool settled = false;

    // Appends what a later part of the input found; its positions are moved on by `offset`.
    void merge(AttackLog&& later, std::uint64_t offset = 0);
};

// Classifies every attack of the log and flags the possibly successful ones: an answered
// attack whose body carried a telltale, or whose size lies more than three deviations from the
// median of its path (at least three samples; the deviation taken as at least 5% of the median
// and 64 bytes).
void settle(AttackLog& log);

// Attacks per outcome, and how many possibly succeeded.
struct OutcomeCounts {
    std::array<std::int64_t, outcome_kinds> by_outcome{};
    std::int64_t possibly_successful = 0;
    std::int64_t total() const;
};
OutcomeCounts count_outcomes(const std::vector<Attack>& attacks);

// One client that sent flagged requests.
struct Attacker {
    std::string client;
    std::string first_seen, last_seen;  // display times; "Unknown" when none was known
    OutcomeCounts counts;
    struct TypeRow {
        std::string type;
        OutcomeCounts counts;
    };
    std::vector<TypeRow> types;  // first-seen order
    using Rows = tsl::ordered_map<std::string, std::int64_t>;
    Rows targets, user_agents;                                   // first-seen order
    std::vector<std::pair<std::string, std::int64_t>> timeline;  // attacks per display time, in
                                                                 // time order
};

// The clients of the attacks: most possibly successful first, then most answered, then most
// attacks; ties keep first-seen order.
std::vector<Attacker> attackers_of(const std::vector<Attack>& attacks);

// JSON of the outputs: {"counts": {...}, "attacks": [...]}, and the attackers' list.
nlohmann::ordered_json outcomes_json(const AttackLog& log);
nlohmann::ordered_json counts_json(const OutcomeCounts& counts);
nlohmann::ordered_json attackers_json(const std::vector<Attacker>& attackers);

}  // namespace vorlane
