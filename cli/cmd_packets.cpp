// SPDX-License-Identifier: Apache-2.0
// vorlane-cli packets: the packet road. Runs the dissector with packet details (PDML) on a
// capture and builds HTTP records and URL statistics from the dissected packets. Its outputs
// have the form of the capture command's.

#include <iostream>

#include "capture/tarvik.h"
#include "cli/capture_output.h"
#include "cli/command.h"
#include "cli/progress.h"
#include "model/error.h"
#include "model/failures.h"
#include "model/json.h"
#include "model/totals.h"

namespace vorlane::cli {
namespace {

struct PacketTotals {
    std::uint64_t packets = 0, requests = 0, responses = 0, failed = 0;
    std::vector<std::pair<std::uint64_t, std::string>> failures;  // the first few
};

json::Value summary_value(const std::string& capture, const PacketTotals& t,
                          const UrlTable& table) {
    const TableTotals all = table_totals(table);
    json::Value v = json::Value::object();
    v["file"] = capture;
    v["packets"] = t.packets;
    v["requests"] = t.requests;
    v["responses"] = t.responses;
    v["urls"] = table.size();
    v["clients"] = all.clients;
    v["requests_with_findings"] = all.flagged_requests();
    v["failed_packets"] = t.failed;
    json::Value samples = json::Value::array();
    for (const auto& [number, message] : t.failures)
        samples.push_back({{"packet", number}, {"error", message}});
    v["failures"] = samples;
    return v;
}

int run_packets(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"}, {"--keylog", "-o", "--records", "--stats"});
    const std::string& capture = args.need(0, "capture file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    const bool as_json = args.flag("--json");
    tarvik::PacketReaderOptions options;
    options.keylog = args.option("--keylog");
    refuse_overwriting(
        {capture, options.keylog},
        {args.option("-o").value_or("-"), args.option("--records"), args.option("--stats")});

    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    PacketTotals totals;
    CaptureOutput output(args, as_json, capture);
    int status = exit_ok;
    TerminalProgress progress("vorlane-cli packets", output.records_on_stdout());
    try {
        tarvik::PacketReader reader(capture, options);
        tarvik::Packet packet;
        progress.stream(0, "packets", 0, "records");
        while (reader.next(packet)) {
            ++totals.packets;
            progress.stream(totals.packets, "packets", totals.requests + totals.responses,
                            "records");
            // One record per HTTP message of the frame; a frame without one still gives its
            // (empty) record.
            std::vector<const tarvik::PacketLayer*> messages = tarvik::http_messages(packet);
            if (messages.empty())
                messages.push_back(packet.layer("http"));
            bool failed = false;
            for (const tarvik::PacketLayer* http : messages) {
                HttpRecord record;
                try {
                    record = tarvik::tarvik(packet, http, table, sessions);
                } catch (const Error& e) {
                    // One odd message must not end the run; what it counted before failing
                    // stays.
                    totals.failed += failed ? 0 : 1;
                    failed = true;
                    if (totals.failures.size() < failure_samples_kept)
                        totals.failures.emplace_back(packet.number, e.what());
                    continue;
                }
                if (record.http_type == "Request")
                    ++totals.requests;
                if (record.http_type == "Response")
                    ++totals.responses;
                output.record(record);
            }
        }
    } catch (const Error& e) {
        progress.clear();
        std::cerr << "vorlane-cli packets: " << diagnostic(e.what()) << '\n';
        status = exit_failure;
    }
    progress.clear();

    output.finish(table, [&] { return summary_value(capture, totals, table); });
    if (!as_json && (status == exit_ok || totals.packets > 0)) {
        std::ostream& summary_out = output.summary();
        summary_out << capture << ": " << totals.packets << " HTTP packets, " << totals.requests
                    << " requests, " << totals.responses << " responses\n";
        const TableTotals all = table_totals(table);
        summary_out << "URLs: " << table.size() << ", clients: " << all.clients << '\n';
        summary_out << "requests with findings: " << all.flagged_requests() << '\n';
        if (totals.failed)
            summary_out << "packets not analysed: " << totals.failed << '\n';
    }
    output.close();
    for (const auto& [number, message] : totals.failures)
        std::cerr << "vorlane-cli packets: "
                  << diagnostic(capture + ": packet " + std::to_string(number) + ": " + message)
                  << '\n';
    return status;
}

const Registration registration({
    "packets",
    "packets FILE [--keylog KEYLOG] [--records OUT.jsonl] [--stats OUT.json] [--json] [-o OUT]",
    "Analyse a packet capture like 'capture', from the dissector's packet details (PDML) "
    "instead of its field export.",
    run_packets,
});

}  // namespace
}  // namespace vorlane::cli
