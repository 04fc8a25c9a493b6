// SPDX-License-Identifier: Apache-2.0
// vorlane-cli prompts: the language-model review prompts of captured requests or of a URI list.

#include <fstream>
#include <iostream>

#include "cli/command.h"
#include "cli/prompt_input.h"
#include "cli/record_input.h"
#include "model/error.h"
#include "model/json.h"
#include "prompting/sagrin.h"

namespace vorlane::cli {
namespace {

// What follows every prompt in text output: an empty line holding only a form feed.
constexpr std::string_view prompt_separator = "\n\f\n";

std::vector<std::string> read_uri_lines(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file)
            throw IoError("cannot open '" + path + "'");
        in = &file;
    }
    std::vector<std::string> uris;
    std::string line;
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            uris.push_back(std::move(line));
    }
    if (in->bad())
        throw IoError("cannot read '" + path + "'");
    return uris;
}

int run_prompts(const std::vector<std::string>& raw) {
    const Args args(raw, {"--url", "--headers", "--body", "--json"}, {"--log-uris", "-o"});
    const auto log_uris = args.option("--log-uris");
    refuse_overwriting(
        {log_uris, args.positional().empty() ? std::nullopt : std::optional(args.positional()[0])},
        {args.option("-o").value_or("-")});
    const std::vector<std::string> prompts = review_prompts(args);
    Output out(args.option("-o"), args.flag("--json") ? Output::Form::data : Output::Form::text);
    std::ostream& os = out.stream();
    if (args.flag("--json")) {
        json::Value list = json::Value::array();
        for (const auto& p : prompts)
            list.push_back(p);
        os << json::dump(list, 1) << '\n';
    } else {
        for (const auto& p : prompts)
            os << p << prompt_separator;
    }
    out.close();
    return exit_ok;
}

const Registration registration({
    "prompts",
    "prompts RECORDS.jsonl [--url] [--headers] [--body] | --log-uris FILE  [--json] [-o OUT]",
    "Print review prompts of requests (or of a URI list, one per line) for a language model; "
    "each prompt ends with a line holding only a form feed: split on \"\\n\\f\\n\" (--json: "
    "an array).",
    run_prompts,
});

}  // namespace

std::vector<std::string> review_prompts(const Args& args) {
    sagrin::AnalysisRequest request;
    std::optional<sagrin::AnalysisSelection> selection;
    if (const auto log_uris = args.option("--log-uris")) {
        if (!args.positional().empty())
            throw UsageError{"--log-uris takes no records file"};
        if (args.flag("--url") || args.flag("--headers") || args.flag("--body"))
            throw UsageError{"--url, --headers and --body apply to records, not to --log-uris"};
        request.log = read_uri_lines(*log_uris);
    } else {
        const std::string& records = args.need(0, "records file");
        if (args.positional().size() > 1)
            throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
        selection = sagrin::AnalysisSelection{args.flag("--url"), args.flag("--headers"),
                                              args.flag("--body")};
        request.all.emplace();
        for_each_record_line(records, [&](HttpRecord& record, std::size_t) {
            if (record.http_type == "Request")
                request.all->push_back(std::move(record));
        });
    }
    return sagrin::prepare_ai_analysis_data(request, selection).second;
}

}  // namespace vorlane::cli
