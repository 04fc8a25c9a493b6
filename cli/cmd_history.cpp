// SPDX-License-Identifier: Apache-2.0
// vorlane-cli history: lists the operation history of the working directory or appends to it.

#include <charconv>
#include <iostream>

#include "cli/command.h"
#include "model/json.h"
#include "oplog/ledgra_core.h"

namespace vorlane::cli {
namespace {

// One cell on a tab-separated line: tabs, line breaks and backslashes escaped so each row stays
// one line.
std::string cell_text(const json::Value& cell) {
    if (!cell.is_string())
        return json::dump(cell);
    std::string out;
    for (const char c : cell.get_ref<const std::string&>()) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::size_t parse_count(const std::string& s) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        throw UsageError{"-n needs a non-negative whole number, not '" + s + "'"};
    return n;
}

int list_history(const Args& args) {
    refuse_overwriting({ledgra::history_file}, {"-"});
    const ledgra::History history = ledgra::read_history();
    if (history.state == ledgra::FileState::not_json)
        std::cerr << "vorlane-cli history: '" << ledgra::history_file
                  << "' is not valid JSON; the next entry keeps it aside and starts anew\n";
    json::Value rows = ledgra::recent_rows(history);
    if (const auto n = args.option("-n")) {
        const std::size_t keep = parse_count(*n);
        if (rows.size() > keep)
            rows.erase(rows.begin(),
                       rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - keep));
    }
    if (args.flag("--json")) {
        std::cout << json::dump(rows, 2) << '\n';
        return exit_ok;
    }
    Output out(std::nullopt, Output::Form::text);
    for (const auto& row : rows) {
        if (!row.is_array()) {
            out.stream() << cell_text(row) << '\n';
            continue;
        }
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i)
                line += '\t';
            line += cell_text(row[i]);
        }
        out.stream() << line << '\n';
    }
    out.close();
    return exit_ok;
}

int run_history(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"}, {"-n"});
    const auto& pos = args.positional();
    if (pos.empty())
        return list_history(args);
    if (pos[0] != "add")
        throw UsageError{"unknown action '" + pos[0] + "'"};
    if (args.flag("--json") || args.option("-n"))
        throw UsageError{"--json and -n list the history; 'add' takes neither"};
    if (pos.size() != 5)
        throw UsageError{"'add' needs exactly four texts: TIME ACTION FILE STATUS"};
    const ledgra::AppendReport report = ledgra::append_history({pos[1], pos[2], pos[3], pos[4]});
    if (!report.set_aside.empty())
        std::cerr << "vorlane-cli history: warning: '" << ledgra::history_file
                  << "' was not valid JSON; its bytes are kept in '" << report.set_aside.string()
                  << "' and a new history was started\n";
    return exit_ok;
}

const Registration registration({
    "history",
    "history [add TIME ACTION FILE STATUS] [--json] [-n COUNT]",
    "List the operation history in ./history (newest last), or append one operation.",
    run_history,
});

}  // namespace
}  // namespace vorlane::cli
