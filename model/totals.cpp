// SPDX-License-Identifier: Apache-2.0
#include "model/totals.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/error.h"
#include "model/scan_summary.h"

namespace vorlane {

std::int64_t flagged_by_summary(const UrlEntry& entry) {
    std::int64_t n = 0;
    for (const auto& [key, count] : entry.danger)
        if (is_finding(key))
            n += count;
    return n;
}

std::int64_t flagged_requests(const UrlEntry& entry) {
    return entry.danger_count + flagged_by_summary(entry);
}

std::int64_t client_findings(const UrlEntry& entry) {
    std::int64_t n = 0;
    for (const auto& [label, source] : entry.source_ips)
        n += static_cast<std::int64_t>(source.danger.size());
    return n;
}

std::size_t requesting_clients(const UrlEntry& entry) {
    std::size_t n = 0;
    for (const auto& [label, source] : entry.source_ips)
        if (source.count > 0)
            ++n;
    return n;
}

bool dangerous_path(const UrlEntry& entry) {
    static const std::string clean(no_finding_key);
    return !entry.danger.empty() && !entry.danger.contains(clean);
}

GlobalStats TableTotals::global_stats() const {
    GlobalStats g;
    g.request_total = requests;
    g.danger_total = dangerous_paths;
    g.total_unique_ips = labels;
    g.total_unique_uris = urls;
    g.total_unique_status_code = status_codes;
    return g;
}

namespace {

// Below this many client entries a walk over the table is not worth a thread.
constexpr std::size_t clients_per_thread = 50000;

// The URLs cut into at most `threads` runs of about as many client entries each: the bounds of
// the runs, first to last.
std::vector<std::size_t> runs_of(const UrlTable& table, unsigned threads) {
    std::size_t clients = 0;
    for (const auto& [url, entry] : table.urls)
        clients += entry.source_ips.size();
    const std::size_t parts =
        std::clamp<std::size_t>(clients / clients_per_thread, 1, std::max(1u, threads));
    std::vector<std::size_t> bounds{0};
    std::size_t seen = 0, i = 0;
    for (const auto& [url, entry] : table.urls) {
        seen += entry.source_ips.size();
        ++i;
        if (bounds.size() < parts && seen * parts >= clients * bounds.size())
            bounds.push_back(i);
    }
    bounds.push_back(table.urls.size());
    return bounds;
}

// Runs part(i) for each run, the first on the calling thread and the others on threads of
// their own; the first failure is rethrown once all have ended.
template <class Part>
void each_run(std::size_t runs, Part&& part) {
    std::vector<std::exception_ptr> errors(runs);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < runs; ++i)
        threads.emplace_back([&, i] {
            try {
                part(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    try {
        part(0);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (auto& t : threads)
        t.join();
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Labels and codes by their text-pool ids (one id per distinct text): a large log has
// hundreds of thousands of source entries, and no text needs hashing.
enum : std::uint8_t { label_seen = 1, label_requested = 2, code_seen = 4 };

// The sums of the URLs [from, to) into `t`, their labels and codes marked in `marks`.
void add_totals(const UrlTable& table, std::size_t from, std::size_t to, TableTotals& t,
                std::vector<std::uint8_t>& marks) {
    const auto mark = [&](std::uint32_t id) -> std::uint8_t& {
        if (id >= marks.size())
            marks.resize(std::max<std::size_t>(id + 1, marks.size() * 2));
        return marks[id];
    };
    const auto end = table.urls.begin() + static_cast<std::ptrdiff_t>(to);
    for (auto it = table.urls.begin() + static_cast<std::ptrdiff_t>(from); it != end; ++it) {
        const UrlEntry& entry = it->second;
        t.requests += entry.count;
        t.flagged_by_count += entry.danger_count;
        t.flagged_by_summary += flagged_by_summary(entry);
        if (dangerous_path(entry))
            ++t.dangerous_paths;
        for (auto s = entry.source_ips.begin(); s != entry.source_ips.end(); ++s) {
            const SourceEntry& source = s->second;
            std::uint8_t& m = mark(s.label_id());
            m |= label_seen;
            if (source.count > 0)
                m |= label_requested;
            t.findings += static_cast<std::int64_t>(source.danger.size());
            const auto codes = static_cast<std::uint32_t>(source.status_codes.size());
            for (std::uint32_t i = 0; i < codes; ++i)
                mark(source.status_codes.item(i).first) |= code_seen;
        }
    }
}

}  // namespace

TableTotals table_totals(const UrlTable& table) {
    return table_totals(table, 1);
}

TableTotals table_totals(const UrlTable& table, unsigned threads) {
    const std::vector<std::size_t> bounds = runs_of(table, threads);
    const std::size_t runs = bounds.size() - 1;
    std::vector<TableTotals> parts(runs);
    std::vector<std::vector<std::uint8_t>> marks(runs);
    each_run(runs, [&](std::size_t i) {
        marks[i].resize(text_pool::size());
        add_totals(table, bounds[i], bounds[i + 1], parts[i], marks[i]);
    });
    TableTotals t;
    std::vector<std::uint8_t>& all = marks[0];
    for (std::size_t i = 0; i < runs; ++i) {
        const TableTotals& p = parts[i];
        t.requests += p.requests;
        t.flagged_by_count += p.flagged_by_count;
        t.flagged_by_summary += p.flagged_by_summary;
        t.findings += p.findings;
        t.dangerous_paths += p.dangerous_paths;
        if (i > 0) {
            if (marks[i].size() > all.size())
                all.resize(marks[i].size());
            for (std::size_t id = 0; id < marks[i].size(); ++id)
                all[id] |= marks[i][id];
        }
    }
    for (const std::uint8_t m : all) {
        t.labels += (m & label_seen) ? 1 : 0;
        t.clients += (m & label_requested) ? 1 : 0;
        t.status_codes += (m & code_seen) ? 1 : 0;
    }
    t.urls = static_cast<std::int64_t>(table.urls.size());
    return t;
}

GlobalStats global_stats_of(const UrlTable& table) {
    return global_stats_of(table, 1);
}

GlobalStats global_stats_of(const UrlTable& table, unsigned threads) {
    if (table.global_stats)
        throw Error("the table already holds \"_global_stats\" from an earlier run");
    return table_totals(table, threads).global_stats();
}

namespace {

// Finding types by text-pool id (equal texts, equal ids) with their counts, in first-seen
// order: a large table holds millions of findings of a few types, and no text needs hashing.
// The last type found is tried first.
class TypeCounts {
public:
    void add(std::uint32_t type, std::int64_t n) {
        if (last_ >= counts_.size() || counts_[last_].first != type) {
            const auto [it, fresh] = at_.try_emplace(type, counts_.size());
            if (fresh)
                counts_.emplace_back(type, 0);
            last_ = it->second;
        }
        counts_[last_].second += n;
    }
    const std::vector<std::pair<std::uint32_t, std::int64_t>>& counts() const { return counts_; }

private:
    std::vector<std::pair<std::uint32_t, std::int64_t>> counts_;
    std::unordered_map<std::uint32_t, std::size_t> at_;  // type -> position in counts_
    std::size_t last_ = 0;
};

void add_findings(const UrlTable& table, std::size_t from, std::size_t to, TypeCounts& out) {
    const auto end = table.urls.begin() + static_cast<std::ptrdiff_t>(to);
    for (auto it = table.urls.begin() + static_cast<std::ptrdiff_t>(from); it != end; ++it) {
        const UrlEntry& entry = it->second;
        for (const auto& [label, source] : entry.source_ips)
            for (auto f = source.danger.begin(); f != source.danger.end(); ++f)
                out.add(f.ids().rule_type, 1);
        const auto keys = static_cast<std::uint32_t>(entry.danger.size());
        for (std::uint32_t i = 0; i < keys; ++i) {
            const auto [id, n] = entry.danger.item(i);
            if (is_finding(*text_pool::text(id)))
                out.add(id, n);
        }
    }
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table) {
    return findings_by_type(table, 1);
}

std::vector<std::pair<std::string, std::int64_t>> findings_by_type(const UrlTable& table,
                                                                   unsigned threads) {
    const std::vector<std::size_t> bounds = runs_of(table, threads);
    const std::size_t runs = bounds.size() - 1;
    std::vector<TypeCounts> parts(runs);
    each_run(runs, [&](std::size_t i) { add_findings(table, bounds[i], bounds[i + 1], parts[i]); });
    // The runs in table order: a type first seen in an earlier run comes first.
    TypeCounts all;
    for (const TypeCounts& part : parts)
        for (const auto& [id, n] : part.counts())
            all.add(id, n);
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(all.counts().size());
    for (const auto& [id, n] : all.counts())
        out.emplace_back(*text_pool::text(id), n);
    return out;
}

std::vector<std::pair<OptText, std::int64_t>> flagged_paths(const UrlTable& table) {
    std::vector<std::pair<OptText, std::int64_t>> out;
    for (const auto& [url, entry] : table.urls)
        if (const std::int64_t n = flagged_requests(entry))
            out.emplace_back(url, n);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace vorlane
