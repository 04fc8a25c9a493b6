// SPDX-License-Identifier: Apache-2.0
#include "model/panels.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace vorlane {

namespace {

void add_rows(PanelRows& into, PanelRows&& from) {
    if (into.empty()) {
        into = std::move(from);
        return;
    }
    for (const auto& [key, c] : from) {
        PanelCount& mine = into[key];
        mine.requests += c.requests;
        mine.bytes += c.bytes;
    }
}

using Json = nlohmann::ordered_json;

Json rows_json(const PanelRows& rows, std::size_t max_items) {
    Json items = Json::array();
    for (const auto& [key, c] : ranked(rows, max_items))
        items.push_back({{"key", key}, {"requests", c.requests}, {"bytes", c.bytes}});
    return {{"distinct", rows.size()}, {"items", std::move(items)}};
}

}  // namespace

void Panels::merge(Panels&& later) {
    requests += later.requests;
    bytes += later.bytes;
    undated += later.undated;
    for (auto [mine, theirs] : {std::pair{&urls, &later.urls},
                                {&virtual_hosts, &later.virtual_hosts},
                                {&clients, &later.clients},
                                {&status_codes, &later.status_codes},
                                {&not_found, &later.not_found},
                                {&server_errors, &later.server_errors},
                                {&referring_sites, &later.referring_sites},
                                {&referring_urls, &later.referring_urls},
                                {&browsers, &later.browsers},
                                {&operating_systems, &later.operating_systems},
                                {&crawlers, &later.crawlers},
                                {&days, &later.days},
                                {&protocols, &later.protocols},
                                {&tls_versions, &later.tls_versions}})
        add_rows(*mine, std::move(*theirs));
    auto add_time = [](TimeTaken& mine, const TimeTaken& t) {
        mine.requests += t.requests;
        mine.total_ms += t.total_ms;
        mine.max_ms = std::max(mine.max_ms, t.max_ms);
    };
    add_time(timed, later.timed);
    for (std::size_t b = 0; b < time_buckets.size(); ++b)
        time_buckets[b] += later.time_buckets[b];
    if (url_times.empty())
        url_times = std::move(later.url_times);
    else
        for (const auto& [url, t] : later.url_times)
            add_time(url_times[url], t);
    for (std::size_t h = 0; h < hours.size(); ++h) {
        hours[h].requests += later.hours[h].requests;
        hours[h].bytes += later.hours[h].bytes;
    }
    for (auto it = later.visitors.begin(); it != later.visitors.end(); ++it) {
        auto& mine = visitors[it->first];
        if (mine.empty())
            mine = std::move(it.value());
        else
            mine.merge(it.value());
    }
}

std::int64_t Panels::unique_visitors() const {
    std::int64_t n = 0;
    for (const auto& [day, set] : visitors)
        n += static_cast<std::int64_t>(set.size());
    return n;
}

bool Panels::operator==(const Panels& o) const {
    auto same_order = [](const PanelRows& a, const PanelRows& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    };
    if (time_zone != o.time_zone || requests != o.requests || bytes != o.bytes ||
        undated != o.undated || hours != o.hours || visitors.size() != o.visitors.size() ||
        timed != o.timed || time_buckets != o.time_buckets ||
        url_times.size() != o.url_times.size() ||
        !std::equal(url_times.begin(), url_times.end(), o.url_times.begin()))
        return false;
    for (auto [a, b] : {std::pair{&urls, &o.urls},
                        {&virtual_hosts, &o.virtual_hosts},
                        {&clients, &o.clients},
                        {&status_codes, &o.status_codes},
                        {&not_found, &o.not_found},
                        {&server_errors, &o.server_errors},
                        {&referring_sites, &o.referring_sites},
                        {&referring_urls, &o.referring_urls},
                        {&browsers, &o.browsers},
                        {&operating_systems, &o.operating_systems},
                        {&crawlers, &o.crawlers},
                        {&days, &o.days},
                        {&protocols, &o.protocols},
                        {&tls_versions, &o.tls_versions}})
        if (!same_order(*a, *b))
            return false;
    auto a = visitors.begin();
    for (auto b = o.visitors.begin(); b != o.visitors.end(); ++a, ++b)
        if (a->first != b->first || a->second != b->second)
            return false;
    return true;
}

VisitorKey visitor_key(std::string_view client, std::string_view agent) {
    // FNV-1a for one half and the library's string hash for the other, over the same bytes
    // with a separator that no address holds.
    std::uint64_t fnv = 14695981039346656037ull;
    auto feed = [&](std::string_view s) {
        for (const char c : s) {
            fnv ^= static_cast<unsigned char>(c);
            fnv *= 1099511628211ull;
        }
    };
    feed(client);
    feed("\n");
    feed(agent);
    thread_local std::string joined;
    joined.assign(client);
    joined += '\n';
    joined.append(agent);
    return {fnv, static_cast<std::uint64_t>(std::hash<std::string>{}(joined))};
}

std::vector<std::pair<std::string, PanelCount>> ranked(const PanelRows& rows,
                                                       std::size_t max_items) {
    std::vector<std::pair<std::string, PanelCount>> out(rows.begin(), rows.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second.requests > b.second.requests;
    });
    if (max_items && out.size() > max_items)
        out.resize(max_items);
    return out;
}

const std::array<const char*, 4> time_bucket_names = {"<100 ms", "100 ms-1 s", "1-10 s", ">=10 s"};

std::vector<std::pair<std::string, TimeTaken>> slowest(
    const tsl::ordered_map<std::string, TimeTaken>& rows, std::size_t max_items) {
    std::vector<std::pair<std::string, TimeTaken>> out(rows.begin(), rows.end());
    // Mean a > mean b without division: a.total * b.requests > b.total * a.requests.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return static_cast<long double>(a.second.total_ms) * b.second.requests >
               static_cast<long double>(b.second.total_ms) * a.second.requests;
    });
    if (max_items && out.size() > max_items)
        out.resize(max_items);
    return out;
}

std::string status_class(std::string_view code) {
    if (code.size() == 3 && code[0] >= '1' && code[0] <= '5' && code[1] >= '0' && code[1] <= '9' &&
        code[2] >= '0' && code[2] <= '9')
        return std::string(1, code[0]) + "xx";
    return "other";
}

Json panels_json(const Panels& p, std::size_t max_items) {
    Json v = Json::object();
    v["time_zone"] = p.time_zone;
    v["max_items"] = max_items;
    v["requests"] = p.requests;
    v["bytes"] = p.bytes;
    v["undated"] = p.undated;
    v["unique_visitors"] = p.unique_visitors();
    v["urls"] = rows_json(p.urls, max_items);
    v["virtual_hosts"] = rows_json(p.virtual_hosts, max_items);
    v["clients"] = rows_json(p.clients, max_items);

    // Classes in their natural order, then every code in code order.
    Json classes = Json::object();
    for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx", "other"})
        classes[c] = {{"requests", 0}, {"bytes", 0}};
    std::vector<std::pair<std::string, PanelCount>> codes(p.status_codes.begin(),
                                                          p.status_codes.end());
    std::sort(codes.begin(), codes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json by_code = Json::object();
    for (const auto& [code, c] : codes) {
        Json& cls = classes[status_class(code)];
        cls["requests"] = cls["requests"].get<std::int64_t>() + c.requests;
        cls["bytes"] = cls["bytes"].get<std::int64_t>() + c.bytes;
        by_code[code] = {{"requests", c.requests}, {"bytes", c.bytes}};
    }
    v["status_classes"] = std::move(classes);
    v["status_codes"] = std::move(by_code);
    v["not_found"] = rows_json(p.not_found, max_items);
    v["server_errors"] = rows_json(p.server_errors, max_items);
    v["referring_sites"] = rows_json(p.referring_sites, max_items);
    v["referring_urls"] = rows_json(p.referring_urls, max_items);
    v["browsers"] = rows_json(p.browsers, max_items);
    v["operating_systems"] = rows_json(p.operating_systems, max_items);
    v["crawlers"] = rows_json(p.crawlers, max_items);

    Json hours = Json::array();
    for (std::size_t h = 0; h < p.hours.size(); ++h) {
        const std::string name = (h < 10 ? "0" : "") + std::to_string(h);
        hours.push_back(
            {{"hour", name}, {"requests", p.hours[h].requests}, {"bytes", p.hours[h].bytes}});
    }
    v["hours"] = std::move(hours);
    // Days in calendar order, each with its unique visitors.
    std::vector<std::pair<std::string, PanelCount>> days(p.days.begin(), p.days.end());
    std::sort(days.begin(), days.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json day_list = Json::array();
    for (const auto& [day, c] : days) {
        const auto it = p.visitors.find(day);
        const std::size_t seen = it == p.visitors.end() ? 0 : it->second.size();
        day_list.push_back(
            {{"day", day}, {"requests", c.requests}, {"bytes", c.bytes}, {"visitors", seen}});
    }
    v["days"] = std::move(day_list);

    auto mean = [](const TimeTaken& t) {
        return t.requests ? static_cast<double>(t.total_ms) / static_cast<double>(t.requests) : 0.0;
    };
    Json buckets = Json::array();
    for (std::size_t b = 0; b < p.time_buckets.size(); ++b)
        buckets.push_back({{"range", time_bucket_names[b]}, {"requests", p.time_buckets[b]}});
    Json slow = Json::array();
    for (const auto& [url, t] : slowest(p.url_times, max_items))
        slow.push_back(
            {{"key", url}, {"requests", t.requests}, {"mean_ms", mean(t)}, {"max_ms", t.max_ms}});
    v["time_taken"] = {
        {"requests", p.timed.requests},
        {"total_ms", p.timed.total_ms},
        {"mean_ms", mean(p.timed)},
        {"max_ms", p.timed.max_ms},
        {"buckets", std::move(buckets)},
        {"slowest_urls", {{"distinct", p.url_times.size()}, {"items", std::move(slow)}}}};
    v["protocols"] = rows_json(p.protocols, max_items);
    v["tls_versions"] = rows_json(p.tls_versions, max_items);
    return v;
}

}  // namespace vorlane
