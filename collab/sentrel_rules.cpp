// SPDX-License-Identifier: Apache-2.0
#include "collab/sentrel_rules.h"

#include <set>

#include <yaml-cpp/yaml.h>

#include "model/error.h"

namespace vorlane::sentrel::detail {
namespace {

struct SeverityInfo {
    const char* name;
    const char* chinese;
};
// Lowest first; the summary names the highest one present.
constexpr SeverityInfo severities[] = {
    {"info", "提示"}, {"low", "低危"}, {"medium", "中危"}, {"high", "高危"}, {"critical", "严重"}};

}  // namespace

int severity_rank(const std::string& s) {
    for (int i = 0; i < static_cast<int>(std::size(severities)); ++i)
        if (s == severities[i].name)
            return i;
    return -1;
}

const char* severity_chinese(int rank) {
    return rank >= 0 && rank < static_cast<int>(std::size(severities)) ? severities[rank].chinese
                                                                       : nullptr;
}

std::string rule_where(const std::string& source, const Rule& r) {
    std::string s = "rule file '" + source + "'";
    if (r.line > 0)
        s += " line " + std::to_string(r.line);
    s += ": rule '" + r.name + "'";
    return s;
}

namespace {

std::string scalar(const YAML::Node& node, const char* key, const std::string& where,
                   bool required) {
    const YAML::Node v = node[key];
    if (!v || v.IsNull()) {
        if (required)
            throw ConfigError(where + ": missing '" + key + "'");
        return {};
    }
    if (!v.IsScalar())
        throw ConfigError(where + ": '" + key + "' must be text");
    return v.Scalar();
}

}  // namespace

std::vector<Rule> parse_rules(const std::string& text, const std::string& source,
                              std::map<std::string, std::string>& labels) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw ConfigError("rule file '" + source + "' line " + std::to_string(e.mark.line + 1) +
                          ": " + e.msg);
    }
    if (!root.IsMap() || !root["rules"] || !root["rules"].IsSequence())
        throw ConfigError("rule file '" + source + "': expected a mapping with a 'rules' list");
    if (const YAML::Node types = root["types"]) {
        if (!types.IsMap())
            throw ConfigError("rule file '" + source +
                              "': 'types' must map rule types to their names");
        for (const auto& kv : types) {
            const std::string type = kv.first.Scalar();
            if (kv.second.IsScalar()) {
                labels[type] = kv.second.Scalar();
            } else if (kv.second.IsMap() && kv.second["label"]) {
                labels[type] = kv.second["label"].Scalar();
            }
        }
    }
    std::vector<Rule> rules;
    std::set<std::string> names;
    std::map<std::string, std::size_t> type_order;
    for (const auto& node : root["rules"]) {
        Rule r;
        r.line = node.Mark().line + 1;
        const std::string at = "rule file '" + source + "' line " + std::to_string(r.line);
        if (!node.IsMap())
            throw ConfigError(at + ": a rule must be a mapping");
        r.name = scalar(node, "name", at, true);
        const std::string where = rule_where(source, r);
        r.type = scalar(node, "type", where, true);
        r.pattern = scalar(node, "pattern", where, true);
        r.severity = scalar(node, "severity", where, true);
        r.description = scalar(node, "description", where, false);
        const std::string target = scalar(node, "target", where, false);
        if (!target.empty() && target != "decoded" && target != "raw")
            throw ConfigError(where + ": 'target' must be 'decoded' or 'raw', not '" + target +
                              "'");
        r.raw = target == "raw";
        if (r.pattern.empty())
            throw ConfigError(where + ": the pattern is empty");
        if (severity_rank(r.severity) < 0)
            throw ConfigError(where + ": unknown severity '" + r.severity +
                              "' (use info, low, medium, high or critical)");
        if (!names.insert(r.name).second)
            throw ConfigError(where + ": the name is used twice");
        r.type_order = type_order.emplace(r.type, type_order.size()).first->second;
        rules.push_back(std::move(r));
    }
    if (rules.empty())
        throw ConfigError("rule file '" + source + "' holds no rules");
    return rules;
}

HsDatabase compile_hs(const std::vector<Rule>& rules, bool raw, const std::string& source) {
    std::vector<const char*> patterns;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].raw != raw)
            continue;
        patterns.push_back(rules[i].pattern.c_str());
        flags.push_back(HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
        ids.push_back(static_cast<unsigned>(i));
    }
    if (patterns.empty())
        return nullptr;
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                         &err) != HS_SUCCESS) {
        std::string msg = err && err->message ? err->message : "unknown error";
        std::string where = "rule file '" + source + "'";
        if (err && err->expression >= 0 && static_cast<std::size_t>(err->expression) < ids.size()) {
            const Rule& r = rules[ids[static_cast<std::size_t>(err->expression)]];
            where = rule_where(source, r) + ": pattern '" + r.pattern + "'";
        }
        hs_free_compile_error(err);
        throw ConfigError(where + ": " + msg);
    }
    return HsDatabase(db);
}

}  // namespace vorlane::sentrel::detail
