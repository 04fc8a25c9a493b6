// SPDX-License-Identifier: Apache-2.0
#include "model/outcome.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

namespace vorlane {

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::blocked:
            return "blocked";
        case Outcome::failed:
            return "failed";
        case Outcome::answered:
            return "answered";
        case Outcome::no_answer:
            break;
    }
    return "no_answer";
}

const char* outcome_label(Outcome outcome) {
    switch (outcome) {
        case Outcome::blocked:
            return "已拦截";
        case Outcome::failed:
            return "失败";
        case Outcome::answered:
            return "已应答";
        case Outcome::no_answer:
            break;
    }
    return "无应答";
}

Outcome classify_answer(std::string_view status, bool block_marker) {
    int code = 0;
    const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    const bool is_status = ec == std::errc() && end == status.data() + status.size() &&
                           status.size() == 3 && code >= 100 && code <= 599;
    if (!is_status)
        return block_marker ? Outcome::blocked : Outcome::no_answer;
    if (block_marker || code == 403 || code == 406 || code == 429)
        return Outcome::blocked;
    if (code >= 400)
        return Outcome::failed;
    if (code >= 200)
        return Outcome::answered;
    return Outcome::no_answer;  // an interim answer only
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

void PathSizes::add(std::string_view path, std::int64_t size) {
    auto it = sizes_.find(path);
    if (it == sizes_.end()) {
        if (sizes_.size() >= max_paths)
            return;
        it = sizes_.try_emplace(std::string(path)).first;
    }
    std::vector<std::uint32_t>& v = it.value();
    if (v.size() < kept)
        v.push_back(static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(size, 0, std::numeric_limits<std::uint32_t>::max())));
}

void PathSizes::merge(PathSizes&& later) {
    if (sizes_.empty()) {
        sizes_ = std::move(later.sizes_);
        return;
    }
    for (auto& [path, more] : later.sizes_) {
        auto it = sizes_.find(path);
        if (it == sizes_.end()) {
            if (sizes_.size() >= max_paths)
                continue;
            it = sizes_.try_emplace(path).first;
        }
        std::vector<std::uint32_t>& v = it.value();
        for (std::size_t i = 0; i < more.size() && v.size() < kept; ++i)
            v.push_back(more[i]);
    }
}

namespace {

double median_of(std::vector<double> v) {
    const std::size_t n = v.size();
    std::sort(v.begin(), v.end());
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::optional<PathSizes::Usual> PathSizes::usual(std::string_view path) const {
    const auto it = sizes_.find(path);
    if (it == sizes_.end() || it->second.size() < 3)
        return std::nullopt;
    std::vector<double> v(it->second.begin(), it->second.end());
    Usual u;
    u.samples = v.size();
    u.median = median_of(v);
    for (double& x : v)
        x = std::abs(x - u.median);
    u.mad = median_of(std::move(v));
    return u;
}

void AttackLog::merge(AttackLog&& later, std::uint64_t offset) {
    attacks.reserve(attacks.size() + later.attacks.size());
    for (Attack& a : later.attacks) {
        a.position += offset;
        attacks.push_back(std::move(a));
    }
    sizes.merge(std::move(later.sizes));
}

void settle(AttackLog& log) {
    for (Attack& a : log.attacks) {
        a.outcome = classify_answer(a.status, !a.block_marker.empty());
        a.possibly_successful = false;
        a.evidence.clear();
        if (a.outcome != Outcome::answered)
            continue;
        if (!a.telltale.empty()) {
            a.possibly_successful = true;
            a.evidence = "响应内容含特征: " + a.telltale;
            continue;
        }
        if (!a.size)
            continue;
        const auto usual = log.sizes.usual(a.path);
        if (!usual)
            continue;
        const double spread = std::max({usual->mad, 0.05 * usual->median, 64.0});
        if (std::abs(static_cast<double>(*a.size) - usual->median) > 3 * spread) {
            a.possibly_successful = true;
            a.evidence = "响应大小 " + std::to_string(*a.size) + " 字节, 该路径中位数 " +
                         std::to_string(std::llround(usual->median)) + " 字节 (" +
                         std::to_string(usual->samples) + " 个样本)";
        }
    }
    log.settled = true;
}

std::int64_t OutcomeCounts::total() const {
    std::int64_t n = 0;
    for (const std::int64_t c : by_outcome)
        n += c;
    return n;
}

namespace {

void count_one(OutcomeCounts& c, const Attack& a) {
    ++c.by_outcome[static_cast<std::size_t>(a.outcome)];
    if (a.possibly_successful)
        ++c.possibly_successful;
}

void bump(Attacker::Rows& rows, const std::string& key) {
    ++rows[key];
}

}  // namespace

OutcomeCounts count_outcomes(const std::vector<Attack>& attacks) {
    OutcomeCounts c;
    for (const Attack& a : attacks)
        count_one(c, a);
    return c;
}

std::vector<Attacker> attackers_of(const std::vector<Attack>& attacks) {
    std::vector<Attacker> out;
    tsl::ordered_map<std::string, std::size_t> index;
    std::vector<Attacker::Rows> timelines;
    for (const Attack& a : attacks) {
        auto [it, fresh] = index.try_emplace(a.client, out.size());
        if (fresh) {
            out.emplace_back();
            out.back().client = a.client;
            timelines.emplace_back();
        }
        Attacker& who = out[it->second];
        count_one(who.counts, a);
        if (!a.time.empty() && a.time != "Unknown") {
            if (who.first_seen.empty() || a.time < who.first_seen)
                who.first_seen = a.time;
            if (who.last_seen.empty() || a.time > who.last_seen)
                who.last_seen = a.time;
            bump(timelines[it->second], a.time);
        }
        for (const std::string& type : a.types) {
            auto row = std::find_if(who.types.begin(), who.types.end(),
                                    [&](const Attacker::TypeRow& r) { return r.type == type; });
            if (row == who.types.end()) {
                who.types.push_back({type, {}});
                row = who.types.end() - 1;
            }
            count_one(row->counts, a);
        }
        bump(who.targets, a.target);
        if (!a.user_agent.empty())
            bump(who.user_agents, a.user_agent);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        Attacker& who = out[i];
        if (who.first_seen.empty())
            who.first_seen = who.last_seen = "Unknown";
        who.timeline.assign(timelines[i].begin(), timelines[i].end());
        std::sort(who.timeline.begin(), who.timeline.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const Attacker& x, const Attacker& y) {
        const auto key = [](const Attacker& a) {
            return std::tuple(a.counts.possibly_successful,
                              a.counts.by_outcome[static_cast<std::size_t>(Outcome::answered)],
                              a.counts.total());
        };
        return key(x) > key(y);
    });
    return out;
}

namespace {

void put_counts(nlohmann::ordered_json& j, const OutcomeCounts& counts) {
    j["attacks"] = counts.total();
    for (std::size_t i = 0; i < outcome_kinds; ++i)
        j[outcome_name(static_cast<Outcome>(i))] = counts.by_outcome[i];
    j["possibly_successful"] = counts.possibly_successful;
}

}  // namespace

nlohmann::ordered_json counts_json(const OutcomeCounts& counts) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_counts(j, counts);
    return j;
}

nlohmann::ordered_json outcomes_json(const AttackLog& log) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["counts"] = counts_json(count_outcomes(log.attacks));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Attack& a : log.attacks) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["position"] = a.position;
        e["client"] = a.client;
        e["target"] = a.target;
        e["method"] = a.method;
        e["time"] = a.time;
        e["types"] = a.types;
        e["rules"] = a.rules;
        e["status"] = a.status;
        e["size"] = a.size ? nlohmann::ordered_json(*a.size) : nlohmann::ordered_json();
        e["response_ms"] =
            a.response_ms ? nlohmann::ordered_json(*a.response_ms) : nlohmann::ordered_json();
        e["block_marker"] = a.block_marker;
        e["telltale"] = a.telltale;
        e["outcome"] = outcome_name(a.outcome);
        e["possibly_successful"] = a.possibly_successful;
        e["evidence"] = a.evidence;
        list.push_back(std::move(e));
    }
    j["attacks"] = std::move(list);
    return j;
}

nlohmann::ordered_json attackers_json(const std::vector<Attacker>& attackers) {
    const auto rows = [](const auto& v) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& [k, n] : v) {
            nlohmann::ordered_json row = nlohmann::ordered_json::array();
            row.push_back(k);
            row.push_back(n);
            a.push_back(std::move(row));
        }
        return a;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Attacker& who : attackers) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["client"] = who.client;
        e["first_seen"] = who.first_seen;
        e["last_seen"] = who.last_seen;
        e["counts"] = counts_json(who.counts);
        nlohmann::ordered_json types = nlohmann::ordered_json::array();
        for (const Attacker::TypeRow& t : who.types) {
            nlohmann::ordered_json row = nlohmann::ordered_json::object();
            row["type"] = t.type;
            put_counts(row, t.counts);
            types.push_back(std::move(row));
        }
        e["types"] = std::move(types);
        e["targets"] = rows(who.targets);
        e["user_agents"] = rows(who.user_agents);
        e["timeline"] = rows(who.timeline);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vorlane
