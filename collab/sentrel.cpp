#include "collab/sentrel.h"

#include <cstdlib>

#include "model/error.h"

namespace vorlane::sentrel {

struct SecurityScanner::Impl {
    std::vector<std::pair<std::string, ScanMatch>> needles;  // rule type, rule
};

SecurityScanner::SecurityScanner() : impl_(std::make_unique<Impl>()) {
    impl_->needles = {
        {"sql_injection", {"union_select", "union select", "", "", "high"}},
        {"path_traversal", {"dot_dot_slash", "../", "", "", "high"}},
        {"xss", {"script_tag", "<script", "", "", "high"}},
    };
}

SecurityScanner::SecurityScanner(const std::string& rules_path) : SecurityScanner() {
    throw ConfigError("rule files are not supported yet: " + rules_path);
}

SecurityScanner::~SecurityScanner() = default;
SecurityScanner::SecurityScanner(SecurityScanner&&) noexcept = default;
SecurityScanner& SecurityScanner::operator=(SecurityScanner&&) noexcept = default;

ScanResult SecurityScanner::scan_url(const OptText& target) const {
    ScanResult result;
    if (!target) return result;
    for (const auto& [type, rule] : impl_->needles) {
        const auto pos = target->find(rule.matched);
        if (pos == std::string::npos) continue;
        ScanMatch m = rule;
        m.position = std::to_string(pos);
        m.context = *target;
        result[type].push_back(m);
    }
    return result;
}

std::string SecurityScanner::pretty_print_results(const ScanResult& result) const {
    if (result.empty()) return no_threat_text;
    std::string out;
    for (const auto& [type, matches] : result) {
        for (const auto& m : matches) {
            if (!out.empty()) out += "; ";
            out += type + "/" + m.rule_name;
        }
    }
    return out;
}

}  // namespace vorlane::sentrel
