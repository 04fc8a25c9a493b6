// SPDX-License-Identifier: Apache-2.0
// vorlane-cli render: the display text of each record, as the window shows it.

#include <iostream>

#include "cli/command.h"
#include "cli/record_input.h"
#include "model/error.h"
#include "model/json.h"
#include "rendering/vistel.h"

namespace vorlane::cli {
namespace {

int run_render(const std::vector<std::string>& raw) {
    const Args args(raw, {"--show-body", "--json"}, {"-o"});
    const std::string& records = args.need(0, "records file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    const bool show_body = args.flag("--show-body");
    const bool as_json = args.flag("--json");
    refuse_overwriting({records}, {args.option("-o").value_or("-")});
    Output out(args.option("-o"), as_json ? Output::Form::data : Output::Form::text);
    std::ostream& os = out.stream();
    const std::string name = records == "-" ? "<stdin>" : records;

    std::size_t rendered = 0;
    if (as_json)
        os << '[';
    for_each_record_line(records, [&](HttpRecord& record, std::size_t line) {
        std::string text;
        try {
            text = vistel::visual_output(record, show_body);
        } catch (const Error& e) {
            throw Error(name + ":" + std::to_string(line) + ": " + e.what());
        }
        if (as_json) {
            os << (rendered ? ",\n " : "\n ") << json::dump(json::Value(text));
        } else {
            if (rendered)
                os << '\n';
            os << text;
        }
        ++rendered;
    });
    if (as_json)
        os << (rendered ? "\n]\n" : "]\n");
    out.close();
    return exit_ok;
}

const Registration registration({
    "render",
    "render RECORDS.jsonl [--show-body] [--json] [-o OUT]",
    "Print the display text of each record of a 'capture --records' file, an empty line "
    "between texts (--json: an array).",
    run_render,
});

}  // namespace
}  // namespace vorlane::cli
