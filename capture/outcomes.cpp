// SPDX-License-Identifier: Apache-2.0
#include "capture/outcomes.h"

#include <algorithm>
#include <charconv>

#include "capture/tarvik.h"
#include "model/text.h"

namespace vorlane::tarvik {

namespace {

std::string pending_key(const HttpRecord& r) {
    std::string key = r.stream_id.value_or("");
    key += '\n';
    key += r.http2_stream.value_or("");
    key += '\n';
    key += r.url.value_or("");
    return key;
}

const std::string* header(const HeaderMap* headers, std::string_view name) {
    if (!headers)
        return nullptr;
    for (const auto& [k, v] : *headers)
        if (text::ascii_iequals(k, name))
            return &v;
    return nullptr;
}

// The request target as sent. The packet road keeps only the path in "uri"; its query is then
// taken from the full URL, where the scanner of that road sees it too.
std::string target_of(const HttpRecord& r) {
    std::string target = r.uri.value_or("");
    if (target.find('?') == std::string::npos && r.url)
        if (const std::size_t q = r.url->find('?'); q != std::string::npos)
            target += r.url->substr(q);
    return target;
}

}  // namespace

AttackCollector::AttackCollector(AttackLog& log) : log_(log) {}

void AttackCollector::add(const HttpRecord& r) {
    if (r.http_type == "Request") {
        ++requests_;
        const std::string target = target_of(r);
        const sentrel::ScanResult found = state().scanner.scan_url(target);
        std::int64_t index = -1;
        if (!found.empty()) {
            Attack a;
            a.position = requests_;
            a.client = r.ip;
            a.target = target;
            a.path = path_of(r.url.value_or(""));
            a.method = r.method.value_or("");
            a.time = r.request_time.value_or("Unknown");
            if (const std::string* ua = header(header_map(r), "User-Agent"))
                a.user_agent = *ua;
            a.url = r.url.value_or("");
            for (const auto& [type, matches] : found) {
                a.types.push_back(type);
                a.matches += matches.size();
                for (const auto& m : matches)
                    if (std::find(a.rules.begin(), a.rules.end(), m.rule_name) == a.rules.end())
                        a.rules.push_back(m.rule_name);
            }
            index = static_cast<std::int64_t>(log_.attacks.size());
            log_.attacks.push_back(std::move(a));
        }
        pending_[pending_key(r)].push_back(index);
        return;
    }
    const std::string status = r.response_code.value_or("");
    if (status.empty() || status.starts_with('1'))
        return;  // an interim answer: the final one follows
    const HeaderMap* headers = header_map(r);
    const std::string_view hex = r.file_data ? std::string_view(*r.file_data) : std::string_view();
    std::int64_t size = static_cast<std::int64_t>(hex.size() / 2);
    if (size == 0)
        if (const std::string* length = header(headers, "Content-Length")) {
            std::int64_t n = 0;
            const std::string t = text::trim(*length);
            if (std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc())
                size = n;
        }
    const std::string_view url = r.url ? std::string_view(*r.url) : std::string_view();
    if (!url.empty() && (status.starts_with('2') || status.starts_with('3')))
        log_.sizes.add(path_of(url), size);

    const auto it = pending_.find(pending_key(r));
    if (it == pending_.end() || it->second.empty())
        return;
    const std::int64_t index = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        pending_.erase(it);
    if (index < 0)
        return;
    Attack& a = log_.attacks[static_cast<std::size_t>(index)];
    a.status = status;
    a.size = size;
    std::string body;
    if (!hex.empty()) {
        const std::string_view head = hex.substr(0, 2 * sentrel::ResponseSignatures::max_body);
        body = text::hex_decode(head).value_or(std::string());
    }
    a.block_marker = signatures_.block_marker(headers, body);
    a.telltale = signatures_.telltale(body, a.types);
}

}  // namespace vorlane::tarvik
