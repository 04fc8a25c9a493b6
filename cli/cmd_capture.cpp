// SPDX-License-Identifier: Apache-2.0
// vorlane-cli capture: the whole road of a capture, from the dissector to records and the URL
// statistics table.

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "capture/exit_status.h"
#include "capture/tarvik.h"
#include "cli/capture_output.h"
#include "cli/command.h"
#include "cli/store_output.h"
#include "cli/terminal_run.h"
#include "model/error.h"
#include "model/json.h"
#include "model/json_stream.h"
#include "model/outcome.h"
#include "model/text.h"
#include "model/totals.h"
#include "run/run.h"

namespace vorlane::cli {
namespace {

using run::Road;

struct Totals {
    std::int64_t clients = 0;
    std::int64_t flagged_requests = 0;
    std::int64_t findings = 0;
    std::map<std::string, std::int64_t> by_rule_type;  // sorted, as the summary lists them
};

Totals totals_of(const UrlTable& table) {
    const TableTotals all = table_totals(table);
    Totals t{all.clients, all.flagged_requests(), all.findings + all.flagged_by_summary, {}};
    for (const auto& [type, n] : findings_by_type(table))
        t.by_rule_type[type] += n;
    return t;
}

json::Value summary_value(const std::string& capture, const run::Result& r, const UrlTable& table,
                          Road road, const AttackLog* attacks = nullptr) {
    const Totals t = totals_of(table);
    json::Value v = json::Value::object();
    v["file"] = capture;
    v["field_lines"] = r.units;
    v["requests"] = r.requests;
    v["responses"] = r.responses;
    v["urls"] = table.size();
    v["clients"] = t.clients;
    v["requests_with_findings"] = t.flagged_requests;
    v["findings"] = t.findings;
    json::Value types = json::Value::object();
    for (const auto& [type, n] : t.by_rule_type)
        types[type] = n;
    v["findings_by_rule_type"] = types;
    if (road == Road::messages) {
        const tarvik::MessageCounts& m = r.messages;
        v["frames"] = m.frames;
        v["non_message_lines"] = m.non_message_lines;
        v["detail_frames"] = m.detail_frames;
        v["orphan_responses"] = m.orphan_responses;
        v["undissected_streams"] = m.undissected_streams;
        v["undecrypted_tls_streams"] = m.undecrypted_tls_streams;
    }
    v["road"] = run::road_name(road);
    if (road == Road::messages)
        add_dissectors(v, r);
    v["failed_lines"] = r.failed;
    v["undecodable_lines"] = r.undecodable_lines;
    json::Value samples = json::Value::array();
    for (const auto& f : r.failures)
        samples.push_back({{"line", f.position}, {"error", f.message}, {"text", f.text}});
    v["failures"] = samples;
    v["ambiguous_lines"] = r.ambiguous_lines;
    json::Value ambiguous = json::Value::array();
    for (const auto n : r.ambiguous_samples)
        ambiguous.push_back(n);
    v["ambiguous_line_samples"] = ambiguous;
    if (attacks)
        v["_outcomes"] = outcomes_json(*attacks);
    return v;
}

void write_summary(std::ostream& out, const std::string& capture, const run::Result& r,
                   const UrlTable& table, Road road) {
    const Totals t = totals_of(table);
    if (road == Road::messages)
        out << capture << ": " << r.messages.frames << " frames, " << r.requests << " requests, "
            << r.responses << " responses\n";
    else
        out << capture << ": " << r.units << " field lines, " << r.requests << " requests, "
            << r.responses << " responses\n";
    out << "URLs: " << table.size() << ", clients: " << t.clients << '\n';
    out << "findings: " << t.findings << " in " << t.flagged_requests << " requests";
    if (!t.by_rule_type.empty()) {
        out << " (";
        bool first = true;
        for (const auto& [type, n] : t.by_rule_type) {
            out << (first ? "" : ", ") << type << ": " << n;
            first = false;
        }
        out << ')';
    }
    out << '\n';
    if (road == Road::messages) {
        const tarvik::MessageCounts& m = r.messages;
        if (m.orphan_responses)
            out << "responses whose request is not in the capture: " << m.orphan_responses << '\n';
        if (m.undissected_streams)
            out << "TCP streams with data not read as HTTP: " << m.undissected_streams
                << " (--http-port N decodes another port as HTTP)\n";
        if (m.undecrypted_tls_streams)
            out << "TLS streams not decrypted: " << m.undecrypted_tls_streams
                << " (--keylog KEYLOG gives their secrets)\n";
        if (r.requests + r.responses == 0 && m.non_message_lines)
            out << "frames without an HTTP message: " << m.non_message_lines << '\n';
    }
    if (road == Road::messages)
        write_dissectors_line(out, r);
    if (r.failed)
        out << "lines not analysed: " << r.failed << '\n';
    if (r.undecodable_lines)
        out << "lines not valid UTF-8 (read with U+FFFD): " << r.undecodable_lines << '\n';
    if (r.ambiguous_lines) {
        out << "ambiguous lines: " << r.ambiguous_lines
            << " (a field held \"|\" between quotes; these lines may be cut wrongly)\n";
        out << "ambiguous at output lines:";
        for (const auto n : r.ambiguous_samples)
            out << ' ' << n;
        out << (r.ambiguous_samples.size() < r.ambiguous_lines ? " ...\n" : "\n");
    }
}

// The dissector's own words, without its warning about running as root.
std::string dissector_message(const std::string& stderr_text) {
    std::string out;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string::npos)
            end = stderr_text.size();
        const std::string line = text::trim(stderr_text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.find("This could be dangerous") != std::string::npos)
            continue;
        out += (out.empty() ? "" : "; ") + line;
    }
    return out.empty() ? "no message" : out;
}

int print_lines(const std::string& capture, const std::optional<std::string>& keylog, Output& out) {
    run::Request request;
    request.road = Road::fields;
    request.input = capture;
    request.keylog = keylog;
    const auto result = TerminalRun("vorlane-cli capture", out.to_stdout())
                            .lines(request, [&](const std::string& line) { out.stream() << line; });
    if (!result)
        return exit_failure;  // the reason is already printed
    for (const auto& f : result->failures)
        std::cerr << "vorlane-cli capture: " << diagnostic(capture + ": " + f.message) << '\n';
    out.close();
    if (result->exit_status != 0) {
        std::cerr << "vorlane-cli capture: tshark failed on '" << capture << "' ("
                  << tarvik::describe_exit_status(result->exit_status)
                  << "): " << diagnostic(dissector_message(result->dissector_error)) << '\n';
        return exit_failure;
    }
    return exit_ok;
}

int run_capture(const std::vector<std::string>& raw) {
    // --packets takes the packet-details road, which writes the same outputs.
    if (std::find(raw.begin(), raw.end(), "--packets") != raw.end()) {
        std::vector<std::string> rest;
        for (const auto& a : raw)
            if (a != "--packets")
                rest.push_back(a);
        if (std::find(rest.begin(), rest.end(), "--lines") != rest.end())
            throw UsageError{"--lines and --packets exclude each other"};
        for (const auto& c : registry())
            if (c.name == "packets")
                return c.run(rest);
    }
    const Args args(raw, {"--json", "--lines"},
                    {"--keylog", "-o", "--records", "--stats", "--sessions", "--road",
                     "--http-port", "--jobs", "--store"});
    const std::string& capture = args.need(0, "capture file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    const auto keylog = args.option("--keylog");
    const bool as_json = args.flag("--json");
    refuse_overwriting({capture, keylog},
                       {args.option("-o").value_or("-"), args.option("--records"),
                        args.option("--stats"), args.option("--sessions"), args.option("--store")});
    const auto jobs = jobs_option(args, max_capture_jobs);
    if (args.flag("--lines")) {
        if (jobs)
            throw UsageError{"--jobs works on the messages road, not with --lines"};
        if (as_json)
            throw UsageError{"--lines and --json exclude each other"};
        if (args.option("--store"))
            throw UsageError{"--lines and --store exclude each other"};
        Output out(args.option("-o"), Output::Form::text);
        return print_lines(capture, keylog, out);
    }

    const std::string road_name = args.option("--road").value_or("messages");
    if (road_name != "messages" && road_name != "fields")
        throw UsageError{"--road takes messages or fields, not '" + road_name + "'"};
    const Road road = road_name == "messages" ? Road::messages : Road::fields;
    run::Request request;
    request.road = road;
    request.input = capture;
    request.keylog = keylog;
    request.message_road.http_ports = http_ports(args);
    if (road == Road::fields && !request.message_road.http_ports.empty())
        throw UsageError{"--http-port works on the messages road"};
    if (jobs) {
        if (road == Road::fields)
            throw UsageError{"--jobs works on the messages road; the fields road is one dissector"};
        request.jobs = *jobs;
        request.split_always = *jobs > 1;
    }
    const auto sessions_path = args.option("--sessions");
    std::unique_ptr<Output> sessions_out;
    if (sessions_path)
        sessions_out = std::make_unique<Output>(sessions_path);

    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    // The answers of the flagged requests go with the JSON summary and the store.
    AttackLog attacks;
    CaptureOutput output(args, as_json, capture);
    StoreOutput store(args, "capture", raw, {capture});
    if (as_json || store.active())
        request.attacks = &attacks;
    std::function<void(const HttpRecord&)> on_record;
    if (output.wants_records())
        on_record = [&](const HttpRecord& r) { output.record(r); };
    std::function<void(std::vector<HttpRecord>&)> on_batch;
    if (store.active())
        on_batch = [&](std::vector<HttpRecord>& batch) { store.take(batch); };
    const run::Result result = TerminalRun("vorlane-cli capture", output.records_on_stdout())
                                   .run(request, table, sessions, on_record, on_batch);
    if (store.active())
        store.finish(table, json::Value(), sessions.get(), attacks, nullptr,
                     summary_value(capture, result, table, road));

    output.finish(table, [&] {
        return summary_value(capture, result, table, road, as_json ? &attacks : nullptr);
    });
    if (sessions_out) {
        json::write_sessions(sessions_out->stream(), *sessions);
        sessions_out->stream() << '\n';
    }
    if (!as_json && (!result.dissector_failed() || result.units > 0))
        write_summary(output.summary(), capture, result, table, road);
    output.close();
    if (sessions_out)
        sessions_out->close();
    for (const auto& f : result.failures)
        std::cerr << "vorlane-cli capture: "
                  << diagnostic(capture + ": output line " + std::to_string(f.position) + ": " +
                                f.message + (f.text.empty() ? "" : ": " + f.text))
                  << '\n';
    if (result.dissector_failed()) {
        std::cerr << "vorlane-cli capture: tshark failed on '" << capture << "' ("
                  << tarvik::describe_exit_status(result.exit_status)
                  << "): " << diagnostic(dissector_message(result.dissector_error)) << '\n';
        return exit_failure;
    }
    return exit_ok;
}

const Registration registration({
    "capture",
    "capture FILE [--keylog KEYLOG] [--records OUT.jsonl] [--sessions OUT.json] "
    "[--stats OUT.json] [--json|--lines] [--road messages|fields] [--http-port N]... "
    "[--jobs N] [--packets] [--store FILE.vorlane] [-o OUT]",
    "Analyse a packet capture (with an optional TLS key-log) through tshark: one record per "
    "HTTP message (HTTP/2 included), URL statistics and findings. --road fields reads tshark's "
    "fourteen-field lines instead (several messages of one frame become one record); "
    "--packets reads the packet details, as 'packets' does. --http-port decodes another TCP "
    "port as HTTP; --sessions writes the session list once. --jobs N cuts the capture into N "
    "pieces by connection and runs one tshark on each (default: the cores, at most 8, on a "
    "capture large enough to gain); the outcome is that of one tshark. --store keeps the analysis "
    "in one file ('show', "
    "'export').",
    run_capture,
});

}  // namespace
}  // namespace vorlane::cli
