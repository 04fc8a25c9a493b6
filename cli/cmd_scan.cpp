// SPDX-License-Identifier: Apache-2.0
// vorlane-cli scan: runs the attack-rule scanner over request targets, one per input line.

#include <fstream>
#include <iostream>

#include "cli/command.h"
#include "collab/sentrel.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::cli {
namespace {

json::Value result_value(const sentrel::ScanResult& result) {
    json::Value v = json::Value::object();
    for (const auto& [type, matches] : result) {
        json::Value list = json::Value::array();
        for (const auto& m : matches) {
            json::Value e = json::Value::object();
            e["rule_name"] = m.rule_name;
            e["matched"] = m.matched;
            e["position"] = m.position;
            e["context"] = m.context;
            e["severity"] = m.severity;
            e["decoding"] = m.decoding;
            list.push_back(std::move(e));
        }
        v[type] = std::move(list);
    }
    return v;
}

int run_scan(const std::vector<std::string>& raw) {
    const Args args(raw, {}, {"--rules", "-o"});
    if (args.positional().size() > 1)
        throw UsageError{"at most one input file"};
    const std::string input = args.positional().empty() ? "-" : args.positional()[0];
    const auto rules = args.option("--rules");
    refuse_overwriting({input, rules}, {args.option("-o").value_or("-")});
    const sentrel::SecurityScanner scanner =
        rules ? sentrel::SecurityScanner(*rules) : sentrel::SecurityScanner();

    std::ifstream file;
    std::istream* in = &std::cin;
    if (input != "-") {
        file.open(input, std::ios::binary);
        if (!file)
            throw IoError("cannot read '" + input + "'");
        in = &file;
    }
    Output out(args.option("-o"));
    std::string line;
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto result = scanner.scan_url(line);
        json::Value v = json::Value::object();
        v["target"] = line;
        v["result"] = result_value(result);
        v["summary"] = scanner.pretty_print_results(result);
        out.stream() << json::dump(v) << '\n';
    }
    if (in->bad())
        throw IoError("error while reading '" + input + "'");
    out.close();
    return exit_ok;
}

const Registration registration({
    "scan",
    "scan [FILE|-] [--rules RULES.yaml] [-o OUT]",
    "Scan request targets (one per line) for attacks; one JSON object per line.",
    run_scan,
});

}  // namespace
}  // namespace vorlane::cli
