// SPDX-License-Identifier: Apache-2.0
#pragma once
// sagrin: prompt texts for a language-model review of records and URI lists. The texts are in
// Chinese and fixed byte for byte; nothing is sent, stored or printed here.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/record.h"

namespace vorlane::sagrin {

// Which parts of a request go into its prompt.
struct AnalysisSelection {
    bool choose_url = false;      // the percent-decoded request URI
    bool choose_headers = false;  // the request header lines
    bool choose_Body = false;     // the request body, decoded from hexadecimal as UTF-8
};

// What one record contributes to its prompt; request_body holds hexadecimal digit pairs.
struct RequestEntry {
    OptText uri;
    OptText method;  // carried along, not read
    Headers headers;
    OptText request_body;
};

// The input of prepare_ai_analysis_data: the URIs of a web-log analysis, or captured records.
// When both are given the URI list decides.
struct AnalysisRequest {
    std::optional<std::vector<std::string>> log;
    std::optional<std::vector<HttpRecord>> all;
};

// A list of URIs that goes into one prompt.
using Chunk = std::vector<std::string>;

// Running URI text (in code points) that a chunk may reach before it is closed.
inline constexpr std::size_t chunk_threshold = 1000;

// The fixed opening of every prompt (136 code points, ending in "流量数据:\n    ").
[[gnu::visibility("default")]] std::string build_base_prompt();

// Splits URIs, in order, into chunks. The first chunk starts with one empty entry; a chunk
// closes with the URI that takes its running length past chunk_threshold.
[[gnu::visibility("default")]] std::vector<Chunk> prepare_ai_analysis_data_log(
    const std::vector<std::string>& url_s);

// The prompt of one chunk: the base text, "URI统计:" and one "- URI: " line per entry.
[[gnu::visibility("default")]] std::string build_prompt_log(const Chunk& uri_s);

// One prompt per request entry; with only choose_url set, chunked prompts over the distinct
// decoded URIs (first occurrence order) instead. Throws ParseError for an entry whose chosen
// URI is absent, whose chosen headers are not a mapping or whose chosen body is not hexadecimal.
[[gnu::visibility("default")]] std::vector<std::string> prepare_ai_analysis_data_all(
    const std::vector<RequestEntry>& data, const AnalysisSelection& analysis_selection);

// The entry point: ("log", chunked URI prompts) or ("all", request prompts). Records need a
// selection; without one (or with neither list) it throws Error.
[[gnu::visibility("default")]] std::pair<std::string, std::vector<std::string>>
prepare_ai_analysis_data(const AnalysisRequest& data,
                         const std::optional<AnalysisSelection>& analysis_selection = std::nullopt);

}  // namespace vorlane::sagrin
