// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every text of the report page that is the report's own (headings, labels, notes, table
// headers, chart titles and axes), in Chinese and English. Values from the analysis (URLs, rule
// names, keys, status codes) are never translated.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlane::report {

enum class Language { zh, en };

// "zh" or "en"; throws std::invalid_argument for any other name.
[[gnu::visibility("default")]] Language language_named(std::string_view name);
// The page's lang attribute: "zh-CN" or "en".
[[gnu::visibility("default")]] const char* html_lang(Language lang);

enum class Text {
    // The page
    title,
    source,
    kind_capture,
    kind_log,
    tls_key_log,
    generated,
    // Summary
    summary,
    col_figure,
    col_value,
    col_counts,
    records,
    records_note,
    requests_recorded,
    requests_recorded_note,
    responses_recorded,
    responses_recorded_note,
    requests,
    requests_note,
    requests_with_findings,
    requests_with_findings_note,
    findings,
    findings_note,
    paths_with_findings,
    paths_with_findings_note,
    dangerous_paths,
    dangerous_paths_note,
    distinct_clients,
    distinct_clients_note,
    distinct_paths,
    distinct_paths_note,
    distinct_status_codes,
    distinct_status_codes_note,
    // Charts
    charts,
    no_data,
    other,
    requests_per_minute,
    requests_per_hour,
    requests_per_day,
    time_axis,
    time_note,
    status_codes_chart,
    status_codes_note,
    top_clients_chart,
    top_clients_note,
    top_locations_chart,
    top_locations_note,
    findings_by_type_chart,
    findings_by_type_note,
    findings_by_severity_chart,
    findings_by_severity_note,
    // Top URLs
    top_urls,
    top_urls_note,
    no_requests,
    col_rank,
    col_url,
    col_requests,
    col_flagged_requests,
    col_clients,
    col_status_codes,
    more_items,
    // User agents
    top_agents,
    no_agents,
    col_user_agent,
    // Findings
    findings_heading,
    findings_heading_note,
    no_findings,
    col_severity,
    col_type,
    col_rule,
    col_client,
    col_matched,
    col_position,
    col_context,
    col_count,
    col_found_in,
    found_in_target,
    findings_not_shown,
    // Insight panels
    panels,
    panels_intro,
    panels_undated,
    panels_none,
    status_classes,
    col_class,
    col_bytes,
    panel_urls,
    panel_hosts,
    panel_clients,
    panel_not_found,
    panel_server_errors,
    panel_referring_sites,
    panel_referring_urls,
    panel_browsers,
    panel_systems,
    panel_crawlers,
    panel_http_versions,
    panel_tls_versions,
    col_host,
    col_site,
    col_referrer,
    col_browser,
    col_system,
    col_name,
    col_version,
    time_taken,
    time_taken_none,
    time_taken_summary,
    col_time,
    slowest_urls,
    col_mean_ms,
    col_max_ms,
    panel_days,
    panel_hours,
    col_day,
    col_visitors,
    col_hour,
    // Attack outcomes and attackers
    out_heading,
    out_none,
    out_intro,
    col_attacks,
    col_possibly,
    col_answered,
    col_blocked,
    col_failed,
    col_no_answer,
    out_possible_heading,
    out_possible_none,
    col_method,
    col_target,
    col_types,
    col_status,
    col_size,
    col_evidence,
    out_not_listed,
    attackers_heading,
    attackers_intro,
    col_first_seen,
    col_last_seen,
    col_user_agents,
    col_timeline,
    attack_more_items,
    type_possibly,
    attackers_not_listed,
    count_  // not a text: the number of texts
};

[[gnu::visibility("default")]] std::string_view text(Text key, Language lang);

// `text(key, lang)` with each "{}" replaced by the next argument, in order.
[[gnu::visibility("default")]] std::string text(Text key, Language lang,
                                                std::initializer_list<std::string> args);

}  // namespace vorlane::report
