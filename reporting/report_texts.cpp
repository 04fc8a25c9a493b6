// SPDX-License-Identifier: Apache-2.0
// The report's own texts: one row per key, Chinese then English.

#include "reporting/report_texts.h"

#include <stdexcept>

namespace vorlane::report {
namespace {

struct Row {
    Text key;
    const char* zh;
    const char* en;
};

// In the order of the enumeration; texts_in_order() below holds them to it.
constexpr Row rows[] = {
    {Text::title, "Vorlane 分析报告", "Vorlane analysis report"},
    {Text::source, "来源", "Source"},
    {Text::kind_capture, "抓包文件", "capture"},
    {Text::kind_log, "日志", "log"},
    {Text::tls_key_log, "TLS 密钥日志", "TLS key log"},
    {Text::generated, "生成时间", "Generated"},

    {Text::summary, "概要", "Summary"},
    {Text::col_figure, "指标", "Figure"},
    {Text::col_value, "数值", "Value"},
    {Text::col_counts, "计数的是", "What it counts"},
    {Text::records, "记录", "Records"},
    {Text::records_note, "抓包中读出的 HTTP 消息（请求和响应）",
     "HTTP messages read from the capture (requests and responses)"},
    {Text::requests_recorded, "记录的请求", "Requests recorded"},
    {Text::requests_recorded_note, "其中的请求消息", "the request messages among them"},
    {Text::responses_recorded, "记录的响应", "Responses recorded"},
    {Text::responses_recorded_note, "其中的响应消息", "the response messages among them"},
    {Text::requests, "请求", "Requests"},
    {Text::requests_note, "统计表中所有 URL 的请求数之和",
     "requests counted over every URL of the table"},
    {Text::requests_with_findings, "含检出的请求", "Requests with findings"},
    {Text::requests_with_findings_note, "路径规则至少检出一项的请求",
     "requests in which the path rules found at least one thing"},
    {Text::findings, "检出", "Findings"},
    {Text::findings_note,
     "检出总数：一个请求可有多项检出；按扫描摘要记录的日志，每个被检出的请求计一项",
     "findings in all: one request may have several; a log that files scanner summaries counts "
     "each flagged request once"},
    {Text::paths_with_findings, "含检出的路径", "Paths with findings"},
    {Text::paths_with_findings_note, "至少有一个请求被路径规则检出的不同 URL",
     "distinct URLs with at least one request the path rules flagged"},
    {Text::dangerous_paths, "危险路径", "Dangerous paths"},
    {Text::dangerous_paths_note,
     "总计中的 danger_total：扫描摘要按 URL 记录、且从未扫描为无威胁的 URL 路径数。抓包和 access "
     "类日志把检出记在每个请求上，这里不计入（常为 0），请看“含检出的请求”和“含检出的路径”",
     "danger_total of the totals: URL paths whose scanner summaries are filed per URL and never "
     "read clean. Captures and access-style logs file findings per request, which this leaves out "
     "(often 0): see \"Requests with findings\" and \"Paths with findings\""},
    {Text::distinct_clients, "不同客户端", "Distinct clients"},
    {Text::distinct_clients_note,
     "不同的客户端标签（地址加地区），含只出现在无对应请求的响应中的 Unknown",
     "distinct client labels (address and location), the \"Unknown\" of responses without their "
     "request included"},
    {Text::distinct_paths, "不同路径", "Distinct paths"},
    {Text::distinct_paths_note,
     "统计表中不同的 URL：抓包为带主机和查询串的完整 URI，日志为请求路径",
     "distinct URLs of the table: for a capture the full URI with host and query, for a log the "
     "request path"},
    {Text::distinct_status_codes, "不同状态码", "Distinct status codes"},
    {Text::distinct_status_codes_note, "响应中出现的不同状态码，缺失的状态码也算一个",
     "distinct status codes of the responses, a missing code counted as one"},

    {Text::charts, "图表", "Charts"},
    {Text::no_data, "无数据", "No data"},
    {Text::other, "(其他)", "(other)"},
    {Text::requests_per_minute, "每分钟请求数", "Requests per minute"},
    {Text::requests_per_hour, "每小时请求数", "Requests per hour"},
    {Text::requests_per_day, "每天请求数", "Requests per day"},
    {Text::time_axis, "时间", "Time"},
    {Text::time_note,
     "{} 至 {}，共 {} 个时间段。跨度不超过 6 小时按分钟计，不超过 15 天按小时计，更长按天计",
     "{} to {}, {} intervals. A span of up to 6 hours is counted per minute, up to 15 days per "
     "hour, a longer one per day"},
    {Text::status_codes_chart, "各状态码的响应数", "Responses per status code"},
    {Text::status_codes_note, "按响应的状态码计数；没有响应的请求不计入",
     "responses counted by status code; requests without a response are not counted"},
    {Text::top_clients_chart, "请求最多的客户端", "Clients with most requests"},
    {Text::top_clients_note, "每个客户端标签发出的请求数", "requests sent by each client label"},
    {Text::top_locations_chart, "请求最多的地区", "Locations with most requests"},
    {Text::top_locations_note, "按离线地理库给出的地区合计的请求数",
     "requests summed by the location the offline database gives"},
    {Text::findings_by_type_chart, "各类型的检出数", "Findings per type"},
    {Text::findings_by_type_note, "按规则类型（或扫描摘要）计数的检出",
     "findings counted by rule type (or scanner summary)"},
    {Text::findings_by_severity_chart, "各严重程度的检出数", "Findings per severity"},
    {Text::findings_by_severity_note,
     "记在请求上的检出按严重程度计数；按扫描摘要记录的检出没有严重程度，不在此图中",
     "findings filed per request, counted by severity; findings filed as scanner summaries have "
     "none and are not in this chart"},

    {Text::top_urls, "请求最多的 URL", "Top URLs"},
    {Text::top_urls_note, "按请求数排列的前 {} 个 URL", "the {} URLs with most requests"},
    {Text::no_requests, "没有请求。", "No requests."},
    {Text::col_rank, "#", "#"},
    {Text::col_url, "URL", "URL"},
    {Text::col_requests, "请求", "Requests"},
    {Text::col_flagged_requests, "含检出的请求", "Requests with findings"},
    {Text::col_clients, "客户端（请求数）", "Clients (requests)"},
    {Text::col_status_codes, "状态码：响应数", "Status code: responses"},
    {Text::more_items, "另有 {} 个", "+{} more"},

    {Text::top_agents, "请求最多的 User-Agent", "Top user agents"},
    {Text::no_agents, "没有 User-Agent。", "No user agents."},
    {Text::col_user_agent, "User-Agent", "User agent"},

    {Text::findings_heading, "检出明细", "Findings"},
    {Text::findings_heading_note, "路径规则的每一项检出，最严重的在前",
     "every finding of the path rules, most severe first"},
    {Text::no_findings, "扫描器没有检出任何问题。", "The scanner found nothing."},
    {Text::col_severity, "严重程度", "Severity"},
    {Text::col_type, "类型", "Type"},
    {Text::col_rule, "规则", "Rule"},
    {Text::col_client, "客户端", "Client"},
    {Text::col_matched, "匹配内容", "Matched"},
    {Text::col_position, "位置", "Position"},
    {Text::col_context, "上下文", "Context"},
    {Text::col_count, "请求数", "Requests"},
    {Text::col_found_in, "发现位置 / 解码过程", "Found in / decoding"},
    {Text::found_in_target, "请求目标", "target"},
    {Text::findings_not_shown, "另有 {} 项检出未列出。", "{} more findings are not shown."},

    {Text::panels, "洞察面板", "Insight panels"},
    {Text::panels_intro,
     "{} 个请求，响应共 {} 字节，{} 个独立访客（按客户端、日期和 User-Agent 计，不含 4xx "
     "响应）。小时和日期按 {} 计，已套用每行自带的时区偏移",
     "{} requests, {} response bytes, {} unique visitors (client, day and user agent; 4xx answers "
     "left out). Hours and days in {}, each line's own offset applied"},
    {Text::panels_undated, "；{} 个请求没有可读的时间", "; {} requests without a readable time"},
    {Text::panels_none, "无。", "None."},
    {Text::status_classes, "状态类别", "Status classes"},
    {Text::col_class, "类别", "Class"},
    {Text::col_bytes, "字节", "Bytes"},
    {Text::panel_urls, "各 URL 的请求", "Requests per URL"},
    {Text::panel_hosts, "虚拟主机", "Virtual hosts"},
    {Text::panel_clients, "客户端", "Clients"},
    {Text::panel_not_found, "未找到 (404)", "Not found (404)"},
    {Text::panel_server_errors, "服务器错误 (5xx)", "Server errors (5xx)"},
    {Text::panel_referring_sites, "来源站点", "Referring sites"},
    {Text::panel_referring_urls, "来源 URL", "Referring URLs"},
    {Text::panel_browsers, "浏览器", "Browsers"},
    {Text::panel_systems, "操作系统", "Operating systems"},
    {Text::panel_crawlers, "爬虫和工具", "Crawlers and tools"},
    {Text::panel_http_versions, "HTTP 版本", "HTTP versions"},
    {Text::panel_tls_versions, "TLS 版本", "TLS versions"},
    {Text::col_host, "主机", "Host"},
    {Text::col_site, "站点", "Site"},
    {Text::col_referrer, "来源", "Referrer"},
    {Text::col_browser, "浏览器", "Browser"},
    {Text::col_system, "系统", "System"},
    {Text::col_name, "名称", "Name"},
    {Text::col_version, "版本", "Version"},
    {Text::time_taken, "耗时", "Time taken"},
    {Text::time_taken_none, "日志没有记录耗时。", "None logged."},
    {Text::time_taken_summary, "{} 个请求带耗时：共 {} 毫秒，平均 {} 毫秒，最长 {} 毫秒。",
     "{} requests with a time: {} ms in all, mean {} ms, max {} ms."},
    {Text::col_time, "耗时", "Time"},
    {Text::slowest_urls, "最慢的 URL（平均耗时）", "Slowest URLs (mean time)"},
    {Text::col_mean_ms, "平均毫秒", "Mean ms"},
    {Text::col_max_ms, "最长毫秒", "Max ms"},
    {Text::panel_days, "每天请求数", "Requests per day"},
    {Text::panel_hours, "每小时请求数", "Requests per hour"},
    {Text::col_day, "日期", "Day"},
    {Text::col_visitors, "访客", "Visitors"},
    {Text::col_hour, "小时", "Hour"},
    {Text::out_heading, "攻击结果", "Attack outcomes"},
    {Text::out_none, "没有带检测结果的请求。", "No request has findings."},
    {Text::out_intro,
     "每个带检测结果的请求按其响应归类: 已拦截 (403、406、429 或 WAF 拦截页), 失败 (其他 "
     "4xx、5xx), 已应答 (2xx、3xx), 无应答。已应答且响应内容含攻击特征, "
     "或响应大小明显偏离该路径的通常大小时, 标为可能成功。",
     "Each request with findings is classed by its answer: blocked (403, 406, 429 or a WAF block "
     "page), failed (other 4xx, 5xx), answered (2xx, 3xx), no answer. An answered attack whose "
     "response carries a telltale of the attack, or whose size lies far from the usual size of its "
     "path, is marked possibly successful."},
    {Text::col_attacks, "攻击", "Attacks"},
    {Text::col_possibly, "可能成功", "Possibly successful"},
    {Text::col_answered, "已应答", "Answered"},
    {Text::col_blocked, "已拦截", "Blocked"},
    {Text::col_failed, "失败", "Failed"},
    {Text::col_no_answer, "无应答", "No answer"},
    {Text::out_possible_heading, "可能成功的攻击", "Possibly successful attacks"},
    {Text::out_possible_none, "没有。", "None."},
    {Text::col_method, "方法", "Method"},
    {Text::col_target, "目标", "Target"},
    {Text::col_types, "类型", "Types"},
    {Text::col_status, "状态", "Status"},
    {Text::col_size, "大小", "Size"},
    {Text::col_evidence, "依据", "Evidence"},
    {Text::out_not_listed, "另有 {} 个未列出。", "{} more are not listed."},
    {Text::attackers_heading, "攻击者", "Attackers"},
    {Text::attackers_intro, "{} 个客户端发出了带检测结果的请求, 按可能成功、已应答、攻击数排序。",
     "{} clients sent requests with findings, sorted by possibly successful attacks, then answered "
     "ones, then all attacks."},
    {Text::col_first_seen, "首次出现", "First seen"},
    {Text::col_last_seen, "最后出现", "Last seen"},
    {Text::col_user_agents, "用户代理", "User agents"},
    {Text::col_timeline, "时间线", "Timeline"},
    {Text::attack_more_items, "; 另有 {} 项", "; {} more"},
    {Text::type_possibly, " (可能成功 {})", " ({} possibly successful)"},
    {Text::attackers_not_listed, "另有 {} 个攻击者未列出。", "{} more attackers are not listed."},
};

constexpr bool texts_in_order() {
    if (std::size(rows) != static_cast<std::size_t>(Text::count_))
        return false;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (static_cast<std::size_t>(rows[i].key) != i)
            return false;
    return true;
}
static_assert(texts_in_order(), "one row per Text, in the enumeration's order");

}  // namespace

Language language_named(std::string_view name) {
    if (name == "zh")
        return Language::zh;
    if (name == "en")
        return Language::en;
    throw std::invalid_argument("no report language '" + std::string(name) + "' (zh or en)");
}

const char* html_lang(Language lang) {
    return lang == Language::zh ? "zh-CN" : "en";
}

std::string_view text(Text key, Language lang) {
    const Row& row = rows[static_cast<std::size_t>(key)];
    return lang == Language::zh ? row.zh : row.en;
}

std::string text(Text key, Language lang, std::initializer_list<std::string> args) {
    const std::string_view pattern = text(key, lang);
    std::string out;
    auto arg = args.begin();
    std::size_t from = 0;
    for (std::size_t at; (at = pattern.find("{}", from)) != std::string_view::npos; from = at + 2) {
        out.append(pattern.substr(from, at - from));
        if (arg != args.end())
            out += *arg++;
    }
    out.append(pattern.substr(from));
    return out;
}

}  // namespace vorlane::report
