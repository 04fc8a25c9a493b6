// SPDX-License-Identifier: Apache-2.0
// What became of the attacks, and the attackers as a whole, as sections of the report page.

#include <algorithm>
#include <sstream>

#include "reporting/report.h"
#include "reporting/report_texts.h"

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

std::string heads(std::initializer_list<Text> columns, Language lang) {
    std::string out;
    for (const Text c : columns)
        out += "<th>" + std::string(text(c, lang)) + "</th>";
    return out;
}

std::string count_heads(Language lang) {
    return heads({Text::col_attacks, Text::col_possibly, Text::col_answered, Text::col_blocked,
                  Text::col_failed, Text::col_no_answer},
                 lang);
}

template <class Rows>
std::string top_rows(const Rows& rows, std::size_t top, Language lang) {
    std::vector<std::pair<std::string, std::int64_t>> v(rows.begin(), rows.end());
    std::stable_sort(v.begin(), v.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (std::size_t i = 0; i < v.size() && (top == 0 || i < top); ++i)
        out += (out.empty() ? "" : "; ") + v[i].first + " (" + std::to_string(v[i].second) + ")";
    if (top && v.size() > top)
        out += text(Text::attack_more_items, lang, {std::to_string(v.size() - top)});
    return out;
}

}  // namespace

std::string attackers_html(const AttackLog& log, std::size_t top, Language lang) {
    const auto say = [lang](Text key) { return std::string(text(key, lang)); };
    std::ostringstream h;
    const OutcomeCounts all = count_outcomes(log.attacks);
    h << "<h2>" << say(Text::out_heading) << "</h2>\n";
    if (log.attacks.empty()) {
        h << "<p>" << say(Text::out_none) << "</p>\n";
        return h.str();
    }
    h << "<p>" << say(Text::out_intro) << "</p>\n";
    h << "<table class=\"outcomes\"><tr>" << count_heads(lang) << "</tr>\n<tr>" << count_cells(all)
      << "</tr></table>\n";

    h << "<h3>" << say(Text::out_possible_heading) << "</h3>\n";
    if (all.possibly_successful == 0) {
        h << "<p>" << say(Text::out_possible_none) << "</p>\n";
    } else {
        h << "<table class=\"outcomes\"><tr>"
          << heads({Text::col_position, Text::col_client, Text::col_method, Text::col_target,
                    Text::col_types, Text::col_status, Text::col_size, Text::col_evidence},
                   lang)
          << "</tr>\n";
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
            h << "<p>"
              << text(Text::out_not_listed, lang,
                      {std::to_string(all.possibly_successful -
                                      static_cast<std::int64_t>(max_attack_rows))})
              << "</p>\n";
    }

    const std::vector<Attacker> attackers = attackers_of(log.attacks);
    h << "<h2>" << say(Text::attackers_heading) << "</h2>\n<p>"
      << text(Text::attackers_intro, lang, {std::to_string(attackers.size())}) << "</p>\n";
    h << "<table class=\"attackers\"><tr>"
      << heads({Text::col_client, Text::col_first_seen, Text::col_last_seen}, lang)
      << count_heads(lang)
      << heads({Text::col_types, Text::col_target, Text::col_user_agents, Text::col_timeline}, lang)
      << "</tr>\n";
    const std::size_t rows = top ? std::min(attackers.size(), top) : attackers.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const Attacker& a = attackers[i];
        std::string types;
        for (const Attacker::TypeRow& t : a.types)
            types +=
                (types.empty() ? "" : "; ") + t.type + " " + std::to_string(t.counts.total()) +
                (t.counts.possibly_successful ? text(Text::type_possibly, lang,
                                                     {std::to_string(t.counts.possibly_successful)})
                                              : std::string());
        h << "<tr>" << td(a.client) << td(a.first_seen, 20) << td(a.last_seen, 20)
          << count_cells(a.counts) << td(types, 400) << td(top_rows(a.targets, 5, lang), 600)
          << td(top_rows(a.user_agents, 3, lang), 400) << td(top_rows(a.timeline, 0, lang), 600)
          << "</tr>\n";
    }
    h << "</table>\n";
    if (rows < attackers.size())
        h << "<p>"
          << text(Text::attackers_not_listed, lang, {std::to_string(attackers.size() - rows)})
          << "</p>\n";
    return h.str();
}

}  // namespace vorlane::report
