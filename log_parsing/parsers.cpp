// SPDX-License-Identifier: Apache-2.0
// The line parsers: classic access lines, JSON lines, HAProxy and IIS lines.

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "collab/corvane.h"
#include "log_parsing/hot_path.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::lumeno {

std::string cached_ip_query(const OptText& ip) {
    std::string label;
    detail::client_label(ip, label);
    return label;
}

void detail::client_label(const OptText& ip, std::string& out) {
    const ModuleState& st = state();
    if (st.ip_cache.find_into(ip, out))
        return;
    out = corvane::Offline_IP_query(ip);  // a failure stores nothing
    st.ip_cache.store(ip, out);
}

namespace {

const ParserEntry& parser_named(const char* name) {
    const Config& config = state().CONFIG;
    const ParserEntry* parser = config.parser(name);
    if (!parser)
        throw ConfigError(config.path + ": no parser \"" + std::string(name) +
                          "\" under \"parsers\"");
    return *parser;
}

// Reads every named group before anything is counted, so a pattern that lacks one fails first.
template <std::size_t N>
std::array<OptText, N> groups(const MatchResult& m, const std::array<const char*, N>& names) {
    std::array<OptText, N> out;
    for (std::size_t i = 0; i < N; ++i)
        out[i] = m.group(names[i]);
    return out;
}

// The scanner's verdict on a path. The rules are fixed once loaded, so one path always gets the
// same verdict: a bounded per-thread memo spares rescanning the paths a log repeats (most of
// them), and forgets everything when it is full.
struct Verdict {
    bool has_findings = false;
    std::vector<Finding> findings;
    std::optional<std::string> summary;  // made on first use
};

class VerdictMemo {
public:
    static constexpr std::size_t capacity = 16384;

    Verdict& scan(const OptText& path) {
        if (auto it = verdicts_.find(path); it != verdicts_.end())
            return it->second;
        const sentrel::ScanResult result = state().scanner.scan_url(path);  // may throw
        Verdict v;
        v.has_findings = !result.empty();
        for (const auto& [rule_type, matches] : result)
            for (const auto& m : matches)
                v.findings.push_back(
                    {rule_type, m.rule_name, m.matched, m.position, m.context, m.severity});
        if (verdicts_.size() >= capacity)
            verdicts_.clear();
        return verdicts_.emplace(path, std::move(v)).first->second;
    }

    const std::string& summary(const OptText& path) {
        Verdict& v = scan(path);
        if (!v.summary) {
            const auto& scanner = state().scanner;
            v.summary = scanner.summarise(scanner.scan_url(path)).key();
        }
        return *v.summary;
    }

private:
    std::unordered_map<OptText, Verdict> verdicts_;
};

VerdictMemo& verdicts() {
    thread_local VerdictMemo memo;
    return memo;
}

// The scanner's verdict as one count under its summary text.
void count_summary(UrlEntry& entry, const OptText& path) {
    entry.danger.add(verdicts().summary(path));
}

// Counts one request of `client_ip` on `url`: `fill` adds the line's own fields to the client's
// entry, then the scanner's verdict on the url is counted.
template <typename Fill>
void count_request(UrlTable& url_count, const OptText& url, const OptText& client_ip, Fill&& fill) {
    const std::string label = cached_ip_query(client_ip);
    UrlEntry& entry = url_count[url];
    ++entry.count;
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    fill(source);
    count_summary(entry, url);
}

thread_local MatchResult line_match;

}  // namespace

bool parse_access_line(const std::string& log_line, UrlTable& url_count,
                       const std::string& /*log_type: one pattern serves every access type*/) {
    const ParserEntry& parser = parser_named("access_log");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    // Per-thread buffers keep their storage from line to line.
    thread_local std::array<OptText, 6> g;
    thread_local OptText request_time;
    thread_local std::string label;
    static constexpr std::array<const char*, 6> names = {"ip",     "time",        "path",
                                                         "method", "status_code", "user_agent"};
    for (std::size_t i = 0; i < names.size(); ++i)
        line_match.group_into(names[i], g[i]);
    const OptText &ip = g[0], &time = g[1], &path = g[2], &method = g[3], &status_code = g[4],
                  &user_agent = g[5];
    if (!request_time)
        request_time.emplace();
    request_time->assign(detail::display_time(time));  // before anything is counted

    UrlEntry& entry = url_count[path];
    ++entry.count;
    detail::client_label(ip, label);
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    source.methods.add(method);
    source.ua.add(user_agent);
    source.status_codes.add(status_code);
    source.request_time.add(request_time);

    const Verdict& verdict = verdicts().scan(path);
    if (verdict.has_findings)
        ++entry.danger_count;
    source.danger.insert(source.danger.end(), verdict.findings.begin(), verdict.findings.end());
    return true;
}

// ---------------------------------------------------------------------------------------------
// JSON lines

namespace {

using Json = nlohmann::json;

// A field by top-level key, else by a dotted path into nested objects.
const Json* lookup(const Json& object, const std::string& source) {
    if (auto it = object.find(source); it != object.end())
        return &*it;
    if (source.find('.') == std::string::npos)
        return nullptr;
    const Json* node = &object;
    std::size_t start = 0;
    while (start <= source.size()) {
        const std::size_t dot = std::min(source.find('.', start), source.size());
        const std::string key = source.substr(start, dot - start);
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
        start = dot + 1;
    }
    return node;
}

// Texts stay texts; null is absent; a list of texts (a header's values) is joined by ", ";
// every other value is keyed by its JSON text.
OptText field_text(const Json* value) {
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_array() && !value->empty()) {
        bool texts = true;
        for (const auto& v : *value)
            texts = texts && v.is_string();
        if (texts) {
            std::string joined;
            for (const auto& v : *value) {
                if (!joined.empty())
                    joined += ", ";
                joined += v.get<std::string>();
            }
            return joined;
        }
    }
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whole numbers become their digits, texts stay, a missing value is "None".
std::string status_text(const Json* value) {
    if (!value || value->is_null())
        return "None";
    if (value->is_string())
        return value->get<std::string>();
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool parse_json_web_log(const std::string& log_line, UrlTable& url_count) {
    Json doc;
    try {
        doc = json::parse<Json>(log_line);
    } catch (const Json::out_of_range& e) {
        // Valid JSON that no double holds (1e999999): the line is refused, not the log.
        throw LimitError(std::string("a JSON number out of range: ") + e.what());
    } catch (const Json::exception& e) {
        throw ParseError(std::string("not a JSON line: ") + e.what());
    }
    if (!doc.is_object())
        throw ParseError("the JSON line is not an object");
    static const JsonFieldMap plain;
    const ParserEntry* parser = state().CONFIG.parser("json_log");
    const JsonFieldMap& map = parser && parser->fields ? *parser->fields : plain;

    const OptText url = field_text(lookup(doc, map.source[0]));
    const OptText client_ip = field_text(lookup(doc, map.source[1]));
    const OptText method = field_text(lookup(doc, map.source[2]));
    const std::string status_code = status_text(lookup(doc, map.source[3]));
    const OptText user_agent = field_text(lookup(doc, map.source[4]));

    count_request(url_count, url, client_ip, [&](SourceEntry& source) {
        source.methods.add(method);
        source.ua.add(user_agent);
        source.status_codes.add(status_code);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// HAProxy and IIS lines

bool parse_haproxy_access_web_log(const std::string& log_line, UrlTable& url_count) {
    const ParserEntry& parser = parser_named("haproxy_access");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    // Plain references, not structured bindings: clang 14 cannot capture those in a lambda.
    auto g = groups<7>(line_match,
                       {"ip", "path", "method", "status_code", "frontend", "backend", "size"});
    const OptText &ip = g[0], &path = g[1], &method = g[2], &status_code = g[3], &frontend = g[4],
                  &backend = g[5], &size = g[6];

    count_request(url_count, path, ip, [&](SourceEntry& source) {
        source.methods.add(method);
        source.status_codes.add(status_code);
        source.sizes.add(size);
        source.frontend.add(frontend);
        source.backend.add(backend);
    });
    return true;
}

bool parse_iis_web_log(const std::string& log_line, UrlTable& url_count) {
    const ParserEntry& parser = parser_named("iis_log");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    auto g = groups<5>(line_match, {"path", "method", "status_code", "client_ip", "user_agent"});
    OptText& path = g[0];
    const OptText &method = g[1], &status_code = g[2], &client_ip = g[3], &user_agent = g[4];
    // W3C logs split the request target into cs-uri-stem and cs-uri-query; a pattern with a
    // "query" group gets the target back whole, so attacks in the query are scanned too.
    if (path && line_match.has_group("query")) {
        const OptText query = line_match.group("query");
        if (query && !query->empty() && *query != "-")
            *path += "?" + *query;
    }

    count_request(url_count, path, client_ip, [&](SourceEntry& source) {
        source.methods.add(method);
        source.status_codes.add(status_code);
        source.ua.add(user_agent);
    });
    return true;
}

}  // namespace vorlane::lumeno
