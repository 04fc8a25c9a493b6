// SPDX-License-Identifier: Apache-2.0
#include "prompting/sagrin.h"

#include <unordered_set>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::sagrin {
namespace {

constexpr std::string_view base_text =
    "你是一个专业的网络安全分析师。请分析以下HTTP流量数据，识别潜在的安全威胁和异常行为。\n\n"
    "分析要求:\n"
    "1. 重点关注SQL注入、XSS、CSRF、路径遍历、命令注入等常见Web攻击\n"
    "2. 分析异常请求参数和URL结构\n"
    "5. 使用中文回复，简明扼要\n\n"
    "流量数据:\n    ";

constexpr std::string_view closing_sentence = "\n请分析上述流量数据，指出可疑请求和安全威胁:";

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string snippet(std::string_view s) {
    constexpr std::size_t max = 40;
    return s.size() <= max ? std::string(s) : std::string(s.substr(0, max)) + "...";
}

}  // namespace

std::string build_base_prompt() {
    return std::string(base_text);
}

std::vector<Chunk> prepare_ai_analysis_data_log(const std::vector<std::string>& url_s) {
    std::vector<Chunk> chunks;
    Chunk current{std::string()};
    std::size_t running_bytes = 0, running_points = 0;
    for (const auto& uri : url_s) {
        running_bytes += uri.size();
        running_points += code_points(uri);
        current.push_back(uri);
        if (running_points > chunk_threshold) {
            chunks.push_back(std::move(current));
            current.clear();
            running_bytes = running_points = 0;
        }
    }
    if (running_bytes > 0)
        chunks.push_back(std::move(current));
    return chunks;
}

std::string build_prompt_log(const Chunk& uri_s) {
    std::string out(base_text);
    out += "\nURI统计:\n";
    for (const auto& uri : uri_s) {
        out += "- URI: ";
        out += text::percent_decode(uri);
        out += '\n';
    }
    out += closing_sentence;
    return out;
}

std::vector<std::string> prepare_ai_analysis_data_all(const std::vector<RequestEntry>& data,
                                                      const AnalysisSelection& analysis_selection) {
    std::vector<std::string> uris, prompts;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const RequestEntry& entry = data[i];
        const std::string where = "request " + std::to_string(i + 1);
        std::string prompt(base_text);
        if (analysis_selection.choose_url) {
            if (!entry.uri)
                throw ParseError(where + ": the URI is absent");
            std::string uri = text::percent_decode(*entry.uri);
            prompt += "- URI: ";
            prompt += uri;
            prompt += '\n';
            uris.push_back(std::move(uri));
        }
        if (analysis_selection.choose_headers) {
            const auto* headers = std::get_if<HeaderMap>(&entry.headers);
            if (!headers)
                throw ParseError(where + ": the headers are text, not a header mapping");
            prompt += "- 请求头: ";
            bool first = true;
            for (const auto& [name, value] : *headers) {
                if (!first)
                    prompt += '\n';
                first = false;
                prompt += name;
                prompt += ": ";
                prompt += value;
            }
            prompt += '\n';
        }
        if (entry.request_body && !entry.request_body->empty() && analysis_selection.choose_Body) {
            const auto bytes = text::hex_decode(*entry.request_body);
            if (!bytes)
                throw ParseError(where +
                                 ": the body is not hexadecimal: " + snippet(*entry.request_body));
            prompt += "- 请求数据: \n";
            prompt += text::utf8_lossy(*bytes);
            prompt += '\n';
        }
        prompt += closing_sentence;
        prompts.push_back(std::move(prompt));
    }
    if (analysis_selection.choose_url && !analysis_selection.choose_headers &&
        !analysis_selection.choose_Body) {
        // Distinct URIs in first-occurrence order, so the same input gives the same prompts.
        std::vector<std::string> distinct;
        std::unordered_set<std::string_view> seen;
        for (const auto& uri : uris)
            if (seen.insert(uri).second)
                distinct.push_back(uri);
        std::vector<std::string> chunked;
        for (const auto& chunk : prepare_ai_analysis_data_log(distinct))
            chunked.push_back(build_prompt_log(chunk));
        return chunked;
    }
    return prompts;
}

std::pair<std::string, std::vector<std::string>> prepare_ai_analysis_data(
    const AnalysisRequest& data, const std::optional<AnalysisSelection>& analysis_selection) {
    if (data.log) {
        std::vector<std::string> prompts;
        for (const auto& chunk : prepare_ai_analysis_data_log(*data.log))
            prompts.push_back(build_prompt_log(chunk));
        return {"log", std::move(prompts)};
    }
    if (!data.all)
        throw Error("analysis request holds neither a URI list nor records");
    if (!analysis_selection)
        throw Error("an analysis of records needs an analysis selection");
    std::vector<RequestEntry> entries;
    entries.reserve(data.all->size());
    for (const auto& record : *data.all)
        entries.push_back({record.uri, record.method, record.headers, record.file_data});
    return {"all", prepare_ai_analysis_data_all(entries, *analysis_selection)};
}

}  // namespace vorlane::sagrin
