// SPDX-License-Identifier: Apache-2.0
#pragma once
// sentrel: the attack-rule scanner that checks one request target.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "model/scan_summary.h"
#include "model/stats.h"

namespace vorlane::sentrel {

// One rule that matched; callers copy the five values unchanged. `decoding` names the decoding
// steps that made the text the rule matched (trail names in docs/scanner.md), e.g.
// "percent-decoded x2 → full-width folded"; "as received" when the rule matched the target as
// it came.
struct ScanMatch {
    std::string rule_name, matched, position, context, severity;
    std::string decoding = {};
    bool operator==(const ScanMatch&) const = default;
};

// Rule type -> matches of that type, in rule order. Empty when nothing matched.
using ScanResult = tsl::ordered_map<std::string, std::vector<ScanMatch>>;

// A finding in a request body: where in the body, the rule type, and the match. "position" is
// the byte offset in that field's text as scanned (a form value as received, a JSON string
// after JSON unescaping, text converted to UTF-8).
struct BodyFinding {
    std::string part;  // "body", or "body: " and the form field, multipart part or JSON path
    std::string rule_type;
    ScanMatch match;
    bool operator==(const BodyFinding&) const = default;
};

// The bytes of a body scanned at most, and the findings of one body kept at most.
inline constexpr std::size_t max_body_scan_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_body_findings = 100;

struct BodyScan {
    std::vector<BodyFinding> findings;  // piece by piece, rule type by rule type
    std::size_t size = 0;               // bytes of the body as given
    std::string read_as;                // "form", "json", "multipart", "xml", "text", "skipped"
    std::string note;  // what was left out ("scanned the first 1048576 of N bytes"), or ""
};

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
    // Scans a request body read as `content_type` says (its media type and charset): each
    // value of a form, the strings of JSON (any depth up to json::max_depth), the text parts of
    // multipart/form-data (not uploaded files of binary types), XML and other text as one text.
    // Malformed JSON is scanned as text. Only the first max_body_scan_bytes are read.
    // `full_size` is the body's whole size when `body` is only its start (0: body.size()).
    BodyScan scan_body(std::string_view content_type, std::string_view body,
                       std::size_t full_size = 0) const;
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
