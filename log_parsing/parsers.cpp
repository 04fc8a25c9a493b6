// SPDX-License-Identifier: Apache-2.0
// The line parsers: classic access lines, JSON lines, HAProxy and IIS lines.

#include <unordered_map>

#include "collab/corvane.h"
#include "log_parsing/hot_path.h"
#include "log_parsing/line_fields.h"
#include "log_parsing/lumeno.h"
#include "log_parsing/w3c_fields.h"
#include "model/error.h"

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
    thread_local std::string label;
    detail::client_label(client_ip, label);
    UrlEntry& entry = url_count[url];
    ++entry.count;
    SourceEntry& source = entry.source_ips[label];
    ++source.count;
    fill(source);
    count_summary(entry, url);
}

// A field into `out`, reusing its storage.
void to_text(const detail::Field& field, OptText& out) {
    if (!field.present) {
        out.reset();
        return;
    }
    if (!out)
        out.emplace();
    out->assign(field.text);
}

}  // namespace

bool parse_access_line(const std::string& log_line, UrlTable& url_count,
                       const std::string& /*log_type: one pattern serves every access type*/) {
    detail::AccessFields f;
    if (!detail::access_fields(log_line, f))
        return false;
    // Per-thread buffers keep their storage from line to line.
    thread_local std::array<OptText, 6> g;
    thread_local OptText request_time;
    thread_local std::string label;
    to_text(f.ip, g[0]);
    to_text(f.time, g[1]);
    to_text(f.path, g[2]);
    to_text(f.method, g[3]);
    to_text(f.status_code, g[4]);
    to_text(f.user_agent, g[5]);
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

bool parse_json_web_log(const std::string& log_line, UrlTable& url_count) {
    thread_local detail::JsonFields f;
    detail::json_fields(log_line, f);
    if (!f.mapped)
        return false;  // not a request: skipped with json_unmapped_reason
    count_request(url_count, f.url, f.client_ip, [&](SourceEntry& source) {
        source.methods.add(f.method);
        source.ua.add(f.user_agent);
        source.status_codes.add(f.status_code);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// HAProxy and IIS lines

bool parse_haproxy_access_web_log(const std::string& log_line, UrlTable& url_count) {
    detail::HaproxyFields f;
    if (!detail::haproxy_fields(log_line, f))
        return false;
    thread_local std::array<OptText, 7> g;
    to_text(f.ip, g[0]);
    to_text(f.path, g[1]);
    to_text(f.method, g[2]);
    to_text(f.status_code, g[3]);
    to_text(f.frontend, g[4]);
    to_text(f.backend, g[5]);
    to_text(f.size, g[6]);
    // Plain references, not structured bindings: clang 14 cannot capture those in a lambda.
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
    detail::IisFields f;
    if (!detail::iis_fields(log_line, f))
        return false;
    detail::count_iis_entry(f, url_count);
    return true;
}

void detail::count_iis_entry(const IisFields& f, UrlTable& url_count) {
    thread_local std::array<OptText, 5> g;
    to_text(f.path, g[0]);
    to_text(f.method, g[1]);
    to_text(f.status_code, g[2]);
    to_text(f.client_ip, g[3]);
    to_text(f.user_agent, g[4]);
    OptText& path = g[0];
    const OptText &method = g[1], &status_code = g[2], &client_ip = g[3], &user_agent = g[4];
    // W3C logs split the request target into cs-uri-stem and cs-uri-query; a pattern with a
    // "query" group gets the target back whole, so attacks in the query are scanned too.
    if (path && f.has_query && f.query.present && !f.query.text.empty() && f.query.text != "-") {
        *path += '?';
        path->append(f.query.text);
    }

    count_request(url_count, path, client_ip, [&](SourceEntry& source) {
        source.methods.add(method);
        source.status_codes.add(status_code);
        source.ua.add(user_agent);
    });
}

}  // namespace vorlane::lumeno
