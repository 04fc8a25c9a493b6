// The line parsers: classic access lines, JSON lines, HAProxy and IIS lines.

#include <nlohmann/json.hpp>

#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace vorlane::lumeno {

std::string cached_ip_query(const OptText& ip) {
    const ModuleState& st = state();
    if (auto hit = st.ip_cache.find(ip))
        return std::move(*hit);
    std::string label = corvane::Offline_IP_query(ip);
    st.ip_cache.store(ip, label);
    return label;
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

// The scanner's verdict as one count under its summary text.
void count_summary(UrlEntry& entry, const OptText& path) {
    const sentrel::SecurityScanner& scanner = state().scanner;
    const sentrel::ScanResult result = scanner.scan_url(path);
    entry.danger.add(scanner.pretty_print_results(result));
}

thread_local MatchResult line_match;

}  // namespace

bool parse_access_line(const std::string& log_line, UrlTable& url_count,
                       const std::string& /*log_type: one pattern serves every access type*/) {
    const ParserEntry& parser = parser_named("access_log");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    auto [ip, time, path, method, status_code, user_agent] =
        groups<6>(line_match, {"ip", "time", "path", "method", "status_code", "user_agent"});
    const std::string request_time = format_time_str(time);

    UrlEntry& entry = url_count[path];
    ++entry.count;
    const std::string label = cached_ip_query(ip);
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    source.methods.add(method);
    source.ua.add(user_agent);
    source.status_codes.add(status_code);
    source.request_time.add(request_time);

    const sentrel::ScanResult result = state().scanner.scan_url(path);
    if (!result.empty())
        ++entry.danger_count;
    std::vector<Finding> findings;
    for (const auto& [rule_type, matches] : result)
        for (const auto& m : matches)
            findings.push_back(
                {rule_type, m.rule_name, m.matched, m.position, m.context, m.severity});
    source.danger.insert(source.danger.end(), std::make_move_iterator(findings.begin()),
                         std::make_move_iterator(findings.end()));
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
        doc = Json::parse(log_line);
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

    const std::string label = cached_ip_query(client_ip);
    UrlEntry& entry = url_count[url];
    ++entry.count;
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    source.methods.add(method);
    source.ua.add(user_agent);
    source.status_codes.add(status_code);
    count_summary(entry, url);
    return true;
}

// ---------------------------------------------------------------------------------------------
// HAProxy and IIS lines

bool parse_haproxy_access_web_log(const std::string& log_line, UrlTable& url_count) {
    const ParserEntry& parser = parser_named("haproxy_access");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    auto [ip, path, method, status_code, frontend, backend, size] = groups<7>(
        line_match, {"ip", "path", "method", "status_code", "frontend", "backend", "size"});

    const std::string label = cached_ip_query(ip);
    UrlEntry& entry = url_count[path];
    ++entry.count;
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    source.methods.add(method);
    source.status_codes.add(status_code);
    source.sizes.add(size);
    source.frontend.add(frontend);
    source.backend.add(backend);
    count_summary(entry, path);
    return true;
}

bool parse_iis_web_log(const std::string& log_line, UrlTable& url_count) {
    const ParserEntry& parser = parser_named("iis_log");
    if (!parser.compiled_pattern->match(log_line, line_match))
        return false;
    auto [path, method, status_code, client_ip, user_agent] =
        groups<5>(line_match, {"path", "method", "status_code", "client_ip", "user_agent"});
    // W3C logs split the request target into cs-uri-stem and cs-uri-query; a pattern with a
    // "query" group gets the target back whole, so attacks in the query are scanned too.
    if (path && line_match.has_group("query")) {
        const OptText query = line_match.group("query");
        if (query && !query->empty() && *query != "-")
            *path += "?" + *query;
    }

    const std::string label = cached_ip_query(client_ip);
    UrlEntry& entry = url_count[path];
    ++entry.count;
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    source.methods.add(method);
    source.status_codes.add(status_code);
    source.ua.add(user_agent);
    count_summary(entry, path);
    return true;
}

}  // namespace vorlane::lumeno
