// SPDX-License-Identifier: Apache-2.0
// What became of the attacks, and the attackers as a whole, as sections of the report page.

#include <algorithm>
#include <sstream>

#include "reporting/report.h"

namespace vorlane::report {

namespace {

constexpr std::size_t max_attack_rows = 500;

std::string td(const std::string& text, std::size_t max = 200) {
    return "<td class=\"t\">" + escape(text, max) + "</td>";
}

std::string num(std::int64_t n) {
    return "<td class=\"n\">" + std::to_string(n) + "</td>";
}

std::int64_t of(const OutcomeCounts& c, Outcome o) {
    return c.by_outcome[static_cast<std::size_t>(o)];
}

// The four classes and the flag, as cells.
std::string count_cells(const OutcomeCounts& c) {
    return num(c.total()) + num(c.possibly_successful) + num(of(c, Outcome::answered)) +
           num(of(c, Outcome::blocked)) + num(of(c, Outcome::failed)) +
           num(of(c, Outcome::no_answer));
}

constexpr const char* count_heads =
    "<th>攻击</th><th>可能成功</th><th>已应答</th><th>已拦截</th><th>失败</th><th>无应答</th>";

template <class Rows>
std::string top_rows(const Rows& rows, std::size_t top) {
    std::vector<std::pair<std::string, std::int64_t>> v(rows.begin(), rows.end());
    std::stable_sort(v.begin(), v.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (std::size_t i = 0; i < v.size() && (top == 0 || i < top); ++i)
        out += (out.empty() ? "" : "; ") + v[i].first + " (" + std::to_string(v[i].second) + ")";
    if (top && v.size() > top)
        out += "; 另有 " + std::to_string(v.size() - top) + " 项";
    return out;
}

}  // namespace

std::string attackers_html(const AttackLog& log, std::size_t top) {
    std::ostringstream h;
    const OutcomeCounts all = count_outcomes(log.attacks);
    h << "<h2>攻击结果</h2>\n";
    if (log.attacks.empty()) {
        h << "<p>没有带检测结果的请求。</p>\n";
        return h.str();
    }
    h << "<p>每个带检测结果的请求按其响应归类: 已拦截 (403、406、429 或 WAF 拦截页), 失败 "
         "(其他 4xx、5xx), 已应答 (2xx、3xx), 无应答。已应答且响应内容含攻击特征, "
         "或响应大小明显偏离该路径的通常大小时, 标为可能成功。</p>\n";
    h << "<table class=\"outcomes\"><tr>" << count_heads << "</tr>\n<tr>" << count_cells(all)
      << "</tr></table>\n";

    h << "<h3>可能成功的攻击</h3>\n";
    if (all.possibly_successful == 0) {
        h << "<p>没有。</p>\n";
    } else {
        h << "<table class=\"outcomes\"><tr><th>位置</th><th>客户端</th><th>方法</th>"
             "<th>目标</th><th>类型</th><th>状态</th><th>大小</th><th>依据</th></tr>\n";
        std::size_t shown = 0;
        for (const Attack& a : log.attacks) {
            if (!a.possibly_successful)
                continue;
            if (++shown > max_attack_rows)
                break;
            std::string types;
            for (const std::string& t : a.types)
                types += (types.empty() ? "" : ", ") + t;
            h << "<tr>" << num(static_cast<std::int64_t>(a.position)) << td(a.client)
              << td(a.method, 20) << td(a.target, 400) << td(types) << td(a.status, 10)
              << (a.size ? num(*a.size) : td("-")) << td(a.evidence) << "</tr>\n";
        }
        h << "</table>\n";
        if (shown > max_attack_rows)
            h << "<p>另有 " << all.possibly_successful - static_cast<std::int64_t>(max_attack_rows)
              << " 个未列出。</p>\n";
    }

    const std::vector<Attacker> attackers = attackers_of(log.attacks);
    h << "<h2>攻击者</h2>\n<p>" << attackers.size()
      << " 个客户端发出了带检测结果的请求, 按可能成功、已应答、攻击数排序。</p>\n";
    h << "<table class=\"attackers\"><tr><th>客户端</th><th>首次出现</th><th>最后出现</th>"
      << count_heads << "<th>类型</th><th>目标</th><th>用户代理</th><th>时间线</th></tr>\n";
    const std::size_t rows = top ? std::min(attackers.size(), top) : attackers.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const Attacker& a = attackers[i];
        std::string types;
        for (const Attacker::TypeRow& t : a.types)
            types += (types.empty() ? "" : "; ") + t.type + " " + std::to_string(t.counts.total()) +
                     (t.counts.possibly_successful
                          ? " (可能成功 " + std::to_string(t.counts.possibly_successful) + ")"
                          : std::string());
        h << "<tr>" << td(a.client) << td(a.first_seen, 20) << td(a.last_seen, 20)
          << count_cells(a.counts) << td(types, 400) << td(top_rows(a.targets, 5), 600)
          << td(top_rows(a.user_agents, 3), 400) << td(top_rows(a.timeline, 0), 600) << "</tr>\n";
    }
    h << "</table>\n";
    if (rows < attackers.size())
        h << "<p>另有 " << attackers.size() - rows << " 个攻击者未列出。</p>\n";
    return h.str();
}

}  // namespace vorlane::report
