#pragma once
// sentrel: the attack-rule scanner that checks one request target.

#include <memory>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "model/stats.h"

namespace vorlane::sentrel {

// One rule that matched; callers copy the five values unchanged.
struct ScanMatch {
    std::string rule_name, matched, position, context, severity;
    bool operator==(const ScanMatch&) const = default;
};

// Rule type -> matches of that type, in rule order. Empty when nothing matched.
using ScanResult = tsl::ordered_map<std::string, std::vector<ScanMatch>>;

// The summary text of a result without matches.
inline constexpr const char* no_threat_text = "未检测到安全威胁";

class [[gnu::visibility("default")]] SecurityScanner {
public:
    // Loads the rule file named by VORLANE_RULES, else the built-in rules.
    SecurityScanner();
    // Loads the rules of a YAML rule file; throws ConfigError naming the file and rule.
    explicit SecurityScanner(const std::string& rules_path);
    ~SecurityScanner();
    SecurityScanner(SecurityScanner&&) noexcept;
    SecurityScanner& operator=(SecurityScanner&&) noexcept;

    // Safe to call from several threads at once.
    ScanResult scan_url(const OptText& target) const;
    std::string pretty_print_results(const ScanResult& result) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::sentrel
