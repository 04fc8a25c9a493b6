// SPDX-License-Identifier: Apache-2.0
// vorlane-cli attackers: the clients that sent flagged requests, with what answered them
// (docs/outcomes.md).

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "capture/exit_status.h"
#include "cli/command.h"
#include "cli/log_inputs.h"
#include "cli/terminal_run.h"
#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "model/outcome.h"
#include "run/run.h"
#include "store/vorlane_store.h"

namespace vorlane::cli {
namespace {

std::string column(std::int64_t n, int width) {
    std::string s = std::to_string(n);
    return std::string(
               static_cast<std::size_t>(std::max<int>(0, width - static_cast<int>(s.size()))),
               ' ') +
           s;
}

std::string join_rows(const std::vector<Attacker::TypeRow>& types) {
    std::string out;
    for (const auto& t : types)
        out += (out.empty() ? "" : ", ") + t.type + ' ' + std::to_string(t.counts.total());
    return out;
}

void write_text(std::ostream& out, const AttackLog& log, const std::vector<Attacker>& attackers) {
    const OutcomeCounts all = count_outcomes(log.attacks);
    out << "attacks: " << all.total() << ", possibly successful: " << all.possibly_successful;
    for (std::size_t i = 0; i < outcome_kinds; ++i) {
        std::string name = outcome_name(static_cast<Outcome>(i));
        std::replace(name.begin(), name.end(), '_', ' ');
        out << ", " << name << ": " << all.by_outcome[i];
    }
    out << '\n';
    if (attackers.empty())
        return;
    out << "\n SUCCESS ANSWERED BLOCKED FAILED NO_ANSWER ATTACKS  FIRST_SEEN        "
           "LAST_SEEN         CLIENT\n";
    for (const Attacker& a : attackers) {
        const auto& by = a.counts.by_outcome;
        const auto at = [&](Outcome o) { return by[static_cast<std::size_t>(o)]; };
        out << column(a.counts.possibly_successful, 8) << column(at(Outcome::answered), 9)
            << column(at(Outcome::blocked), 8) << column(at(Outcome::failed), 7)
            << column(at(Outcome::no_answer), 10) << column(a.counts.total(), 8) << "  "
            << a.first_seen
            << (a.first_seen.size() < 16 ? std::string(16 - a.first_seen.size(), ' ') : "") << "  "
            << a.last_seen
            << (a.last_seen.size() < 16 ? std::string(16 - a.last_seen.size(), ' ') : "") << "  "
            << a.client << '\n';
        out << "    types: " << join_rows(a.types) << '\n';
        out << "    user agents:";
        for (const auto& [agent, n] : a.user_agents)
            out << ' ' << agent << " (" << n << ')';
        out << '\n';
    }
    out << "\n POSITION  OUTCOME    STATUS     SIZE  TARGET\n";
    for (const Attack& a : log.attacks) {
        std::string outcome = outcome_name(a.outcome);
        outcome.resize(std::max<std::size_t>(outcome.size(), 9), ' ');
        std::string status = a.status.empty() ? std::string("-") : a.status;
        status.resize(std::max<std::size_t>(status.size(), 6), ' ');
        out << column(static_cast<std::int64_t>(a.position), 9) << "  " << outcome << "  " << status
            << (a.size ? column(*a.size, 8) : std::string("       -")) << "  " << a.method << ' '
            << a.target;
        std::string types;
        for (const std::string& t : a.types)
            types += (types.empty() ? "" : ",") + t;
        out << "  [" << types << ']';
        if (a.possibly_successful)
            out << "  POSSIBLY SUCCESSFUL: "
                << (a.telltale.empty() ? "size" : "telltale " + a.telltale);
        else if (!a.block_marker.empty())
            out << "  blocked by " << a.block_marker;
        out << '\n';
    }
}

int run_attackers(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"},
                    {"--keylog", "--type", "--config", "--http-port", "--jobs", "-o"});
    const std::string& kind = args.need(0, "capture, log or store");
    args.need(1, "input file");
    std::vector<std::string> files(args.positional().begin() + 1, args.positional().end());
    if (kind != "capture" && kind != "log" && kind != "store")
        throw UsageError{"the first argument is 'capture', 'log' or 'store', not '" + kind + "'"};
    if ((kind == "capture" || kind == "store") && files.size() > 1)
        throw UsageError{"unexpected argument '" + files[1] + "'"};
    std::vector<std::optional<std::string>> inputs = {args.option("--keylog"),
                                                      args.option("--config")};
    for (const std::string& f : files)
        if (f != lumeno::standard_input)
            inputs.emplace_back(f);
    refuse_overwriting(inputs, {args.option("-o").value_or("-")});

    AttackLog log;
    run::Request request;
    request.attacks = &log;
    UrlTable table;
    run::Result result;
    if (kind == "store") {
        for (const char* option : {"--keylog", "--type", "--config", "--http-port", "--jobs"})
            if (args.option(option))
                throw UsageError{std::string(option) +
                                 " is for captures and logs; a store holds the analysis already"};
        const store::Reader reader(files.front());
        std::optional<AttackLog> kept = reader.outcomes();
        if (!kept || !kept->settled)
            throw Error(files.front() + ": the store keeps no attacks (the run did not finish)");
        log = std::move(*kept);
        // The inputs of the run, as its own output names them.
        files.clear();
        for (const store::Source& s : reader.meta().sources)
            files.push_back(s.name);
    } else if (kind == "capture") {
        if (args.option("--type") || args.option("--config"))
            throw UsageError{"--type and --config are for logs; a capture is read by tshark"};
        request.road = run::Road::messages;
        request.input = files.front();
        request.keylog = args.option("--keylog");
        request.message_road.http_ports = http_ports(args);
        if (const auto jobs = jobs_option(args, max_capture_jobs)) {
            request.jobs = *jobs;
            request.split_always = *jobs > 1;
        }
        auto sessions = std::make_shared<SessionList>();
        result = TerminalRun("vorlane-cli attackers").run(request, table, sessions);
        if (result.dissector_failed()) {
            std::cerr << "vorlane-cli attackers: tshark failed on '" << files.front() << "' ("
                      << tarvik::describe_exit_status(result.exit_status) << ")\n";
            return exit_failure;
        }
    } else {
        if (args.option("--keylog") || !args.options("--http-port").empty())
            throw UsageError{"--keylog and --http-port are for captures"};
        const std::string type = args.option("--type").value_or(lumeno::auto_log_type);
        check_log_arguments(files, type);
        if (const auto config = args.option("--config"))
            lumeno::initialise(*config);
        else
            lumeno::initialise();
        request.road = run::Road::log;
        request.input = files.front();
        if (const auto jobs = jobs_option(args, 256))
            request.jobs = *jobs;
        if (!add_log_inputs("attackers", files, type, request))
            return exit_failure;
        result = TerminalRun("vorlane-cli attackers").run(request, table, nullptr);
        if (stopped_at_unknown_format("attackers", result.log))
            return exit_failure;
        if (!result.error.empty()) {
            std::cerr << "vorlane-cli attackers: " << diagnostic(result.error) << '\n';
            return exit_failure;
        }
    }
    const std::vector<Attacker> attackers = attackers_of(log.attacks);
    if (args.flag("--json")) {
        Output out(args.option("-o"));
        json::Value v = json::Value::object();
        json::Value names = json::Value::array();
        for (const std::string& f : files)
            names.push_back(f);
        v["files"] = std::move(names);
        v["counts"] = counts_json(count_outcomes(log.attacks));
        v["attackers"] = attackers_json(attackers);
        v["attacks"] = outcomes_json(log)["attacks"];
        out.stream() << json::dump(v, 2) << '\n';
        out.close();
    } else {
        Output out(args.option("-o"), Output::Form::text);
        write_text(out.stream(), log, attackers);
        out.close();
    }
    return exit_ok;
}

const Registration registration({
    "attackers",
    "attackers (capture FILE|log FILE|- [FILE...]|store FILE.vorlane) [--json] [--keylog KEYLOG] "
    "[--http-port N]... "
    "[--type TYPE|auto] [--jobs N] [--config config.yaml] [-o OUT]",
    "List the clients that sent requests with findings: what answered each attack (blocked, "
    "failed, answered, no answer), the answered ones that possibly succeeded (a telltale in the "
    "body, or a size far from the path's usual answer), first and last seen, types, user agents. "
    "Most possibly successful first; store: those a saved analysis kept. --json for scripts.",
    run_attackers,
});

}  // namespace
}  // namespace vorlane::cli
