// SPDX-License-Identifier: Apache-2.0
// vorlane-cli packets: the packet road. Runs the dissector with packet details (PDML) on a
// capture and builds HTTP records and URL statistics from the dissected packets. Its outputs
// have the form of the capture command's.

#include <functional>
#include <iostream>

#include "cli/capture_output.h"
#include "cli/command.h"
#include "cli/store_output.h"
#include "cli/terminal_run.h"
#include "model/error.h"
#include "model/json.h"
#include "model/totals.h"
#include "run/run.h"

namespace vorlane::cli {
namespace {

json::Value summary_value(const std::string& capture, const run::Result& r, const UrlTable& table) {
    const TableTotals all = table_totals(table);
    json::Value v = json::Value::object();
    v["file"] = capture;
    v["packets"] = r.units;
    v["requests"] = r.requests;
    v["responses"] = r.responses;
    v["urls"] = table.size();
    v["clients"] = all.clients;
    v["requests_with_findings"] = all.flagged_requests();
    add_dissectors(v, r);
    v["failed_packets"] = r.failed;
    json::Value samples = json::Value::array();
    for (const auto& f : r.failures)
        samples.push_back({{"packet", f.position}, {"error", f.message}});
    v["failures"] = samples;
    return v;
}

int run_packets(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"},
                    {"--keylog", "-o", "--records", "--stats", "--jobs", "--store"});
    const std::string& capture = args.need(0, "capture file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    const bool as_json = args.flag("--json");
    run::Request request;
    request.road = run::Road::packets;
    request.input = capture;
    request.keylog = args.option("--keylog");
    if (const auto jobs = jobs_option(args, max_capture_jobs)) {
        request.jobs = *jobs;
        request.split_always = *jobs > 1;
    }
    refuse_overwriting({capture, request.keylog},
                       {args.option("-o").value_or("-"), args.option("--records"),
                        args.option("--stats"), args.option("--store")});

    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    CaptureOutput output(args, as_json, capture);
    StoreOutput store(args, "packets", raw, {capture});
    // The answers of the flagged requests are kept in the store.
    AttackLog attacks;
    if (store.active())
        request.attacks = &attacks;
    std::function<void(const HttpRecord&)> on_record;
    if (output.wants_records())
        on_record = [&](const HttpRecord& r) { output.record(r); };
    std::function<void(std::vector<HttpRecord>&)> on_batch;
    if (store.active())
        on_batch = [&](std::vector<HttpRecord>& batch) { store.take(batch); };
    run::Result result;
    result.road = run::Road::packets;
    try {
        result = TerminalRun("vorlane-cli packets", output.records_on_stdout())
                     .run(request, table, sessions, on_record, on_batch);
    } catch (const Error& e) {
        result.error = e.what();  // the dissector could not start
    }
    int status = exit_ok;
    if (!result.error.empty()) {
        std::cerr << "vorlane-cli packets: " << diagnostic(result.error) << '\n';
        status = exit_failure;
    }

    if (store.active())
        store.finish(table, json::Value(), sessions.get(), attacks, nullptr,
                     summary_value(capture, result, table));
    output.finish(table, [&] { return summary_value(capture, result, table); });
    if (!as_json && (status == exit_ok || result.units > 0)) {
        std::ostream& summary_out = output.summary();
        summary_out << capture << ": " << result.units << " HTTP packets, " << result.requests
                    << " requests, " << result.responses << " responses\n";
        const TableTotals all = table_totals(table);
        summary_out << "URLs: " << table.size() << ", clients: " << all.clients << '\n';
        summary_out << "requests with findings: " << all.flagged_requests() << '\n';
        write_dissectors_line(summary_out, result);
        if (result.failed)
            summary_out << "packets not analysed: " << result.failed << '\n';
    }
    output.close();
    for (const auto& f : result.failures)
        std::cerr << "vorlane-cli packets: "
                  << diagnostic(capture + ": packet " + std::to_string(f.position) + ": " +
                                f.message)
                  << '\n';
    return status;
}

const Registration registration({
    "packets",
    "packets FILE [--keylog KEYLOG] [--records OUT.jsonl] [--stats OUT.json] [--json] [--jobs N] "
    "[--store FILE.vorlane] [-o OUT]",
    "Analyse a packet capture like 'capture', from the dissector's packet details (PDML) "
    "instead of its field export. --jobs N runs N tsharks on pieces of the capture, as "
    "'capture' does.",
    run_packets,
});

}  // namespace
}  // namespace vorlane::cli
