// SPDX-License-Identifier: Apache-2.0
// vorlane-cli geo: labels client addresses with their location, offline.

#include <iostream>

#include "cli/command.h"
#include "collab/corvane.h"
#include "model/json.h"

namespace vorlane::cli {
namespace {

int run_geo(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"}, {"--db"});
    if (args.positional().empty())
        throw UsageError{"missing address (use - to read standard input)"};
    const auto db = args.option("--db");
    refuse_overwriting({db}, {"-"});
    if (db) {
        corvane::initialise(*db);
    } else {
        corvane::initialise();
    }
    auto print = [&](const std::string& address) {
        const std::string label = corvane::Offline_IP_query(address);
        if (args.flag("--json")) {
            json::Value v = json::Value::object();
            v["address"] = address;
            v["label"] = label;
            std::cout << json::dump(v) << '\n';
        } else {
            std::cout << label << '\n';
        }
    };
    for (const auto& a : args.positional()) {
        if (a != "-") {
            print(a);
            continue;
        }
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            print(line);
        }
    }
    return exit_ok;
}

const Registration registration({
    "geo",
    "geo [--db DATABASE.mmdb] [--json] ADDRESS...|-",
    "Label client addresses with their location from the offline database, one per line.",
    run_geo,
});

}  // namespace
}  // namespace vorlane::cli
