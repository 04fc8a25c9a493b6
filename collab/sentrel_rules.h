// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading and compiling rule files; shared by the scanner and by the build step that
// precompiles the built-in rules.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hs/hs.h>

namespace vorlane::sentrel::detail {

struct Rule {
    std::string type, name, pattern, severity, description;
    bool raw = false;  // matched against the target as received instead of the decoded text
    int line = 0;
    std::size_t type_order = 0;
};

struct HsDeleter {
    void operator()(hs_database_t* d) const { hs_free_database(d); }
};
using HsDatabase = std::unique_ptr<hs_database_t, HsDeleter>;

// Chinese name of a severity, or nullptr; rank -1 for an unknown one (higher is worse).
int severity_rank(const std::string& s);
const char* severity_chinese(int rank);

std::string rule_where(const std::string& source, const Rule& r);

// Throws ConfigError naming `source`, the line and the rule.
std::vector<Rule> parse_rules(const std::string& text, const std::string& source,
                              std::map<std::string, std::string>& labels);

// One Vectorscan database of the rules with raw == `raw`; null when there are none.
HsDatabase compile_hs(const std::vector<Rule>& rules, bool raw, const std::string& source);

}  // namespace vorlane::sentrel::detail
