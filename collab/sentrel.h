// SPDX-License-Identifier: Apache-2.0
#pragma once
// sentrel: the attack-rule scanner that checks one request target.

#include <memory>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "model/scan_summary.h"
#include "model/stats.h"

namespace vorlane::sentrel {

// One rule that matched; callers copy the five values unchanged.
struct ScanMatch {
    std::string rule_name, matched, position, context, severity;
    bool operator==(const ScanMatch&) const = default;
};

// Rule type -> matches of that type, in rule order. Empty when nothing matched.
using ScanResult = tsl::ordered_map<std::string, std::vector<ScanMatch>>;

// The summary text of a result without matches: the key of clean requests in a URL table.
inline constexpr const char* no_threat_text = no_finding_key.data();

class [[gnu::visibility("default")]] SecurityScanner {
public:
    // Loads the rule file named by VORLANE_RULES, else the built-in rules (sentrel_rules.yaml).
    // Rules are compiled once per rule text and shared by every scanner built from it.
    SecurityScanner();
    // Loads the rules of a YAML rule file; throws ConfigError naming the file, the rule and the
    // pattern.
    explicit SecurityScanner(const std::string& rules_path);
    ~SecurityScanner();
    SecurityScanner(SecurityScanner &&) noexcept;
    SecurityScanner& operator=(SecurityScanner&&) noexcept;

    // Matches every rule in one pass over the decoded target (percent-decoding, %uXXXX, HTML
    // references and NFKC compatibility forms, repeated to a fixpoint within a bound;
    // backslash as slash, NUL and SQL comments removed, any case).
    // "matched", "context" and "position" (the 0-based byte offset of the match in the target
    // as received) refer to the target as received. An absent target gives an empty result.
    // Safe to call from several threads at once.
    ScanResult scan_url(const OptText& target) const;
    // The verdict on a result: clean for an empty one; otherwise the types with their counts and
    // the highest severity, in Chinese.
    ScanSummary summarise(const ScanResult& result) const;
    // The text of summarise(result): no_threat_text for an empty result.
    std::string pretty_print_results(const ScanResult& result) const;

    std::size_t rule_count() const;
    // The rule file the rules came from, or "<built-in rules>".
    const std::string& rule_source() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::sentrel
