// SPDX-License-Identifier: Apache-2.0
// Every log line parser of the shipped config.yaml, and every catalogue pattern as the format
// guesser uses it. The first byte picks the log type; each input line goes into one table.

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace {
std::vector<std::string> log_types;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::lumeno::initialise(VORLANE_SOURCE_DIR "/config.yaml");
    for (const auto& [name, pattern] : vorlane::lumeno::state().CONFIG.compiled_log_formats)
        log_types.push_back(name);
    for (const auto& [name, entry] : vorlane::lumeno::state().CONFIG.parsers)
        log_types.push_back(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    if (size == 0 || log_types.empty())
        return 0;
    const std::string& log_type = log_types[data[0] % log_types.size()];
    const lumeno::LineParser parser = lumeno::line_parser_for(log_type);
    const auto& formats = lumeno::state().CONFIG.compiled_log_formats;
    UrlTable table;
    for (std::string_view view : fuzz::lines_of(fuzz::as_text(data + 1, size - 1))) {
        const std::string line(view);
        for (const auto& [name, pattern] : formats)
            (void)pattern->matches(line);
        if (!parser)
            continue;
        try {
            (void)parser(line, table, log_type);
        } catch (const Error&) {
        }
    }
    try {
        (void)lumeno::compute_global_stats(table);
    } catch (const Error&) {
    }
    return 0;
}
