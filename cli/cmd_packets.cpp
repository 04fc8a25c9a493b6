// vorlane-cli packets: the packet road. Runs the dissector with packet details on a capture and
// builds HTTP records and statistics from the dissected packets.

#include <iostream>

#include "capture/tarvik.h"
#include "cli/command.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::cli {
namespace {

int run_packets(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json", "--records"}, {"--keylog", "-o"});
    const std::string& capture = args.need(0, "capture file");
    if (args.flag("--json") && args.flag("--records"))
        throw UsageError{"--json and --records exclude each other"};
    tarvik::PacketReaderOptions options;
    options.keylog = args.option("--keylog");
    Output out(args.option("-o"));

    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    std::uint64_t packets = 0, requests = 0, responses = 0, failed = 0;
    try {
        tarvik::PacketReader reader(capture, options);
        tarvik::Packet packet;
        while (reader.next(packet)) {
            ++packets;
            HttpRecord record;
            try {
                record = tarvik::tarvik(packet, table, sessions);
            } catch (const Error& e) {
                // One odd packet must not end the run; its earlier counts stay.
                ++failed;
                std::cerr << "vorlane-cli packets: " << capture << ": packet " << packet.number
                          << ": " << e.what() << '\n';
                continue;
            }
            if (record.http_type == "Request")
                ++requests;
            if (record.http_type == "Response")
                ++responses;
            if (args.flag("--records")) {
                record.session_data = nullptr;  // the shared list would repeat on every line
                out.stream() << json::dump(json::to_value(record)) << '\n';
            }
        }
    } catch (const Error& e) {
        std::cerr << "vorlane-cli packets: " << e.what() << '\n';
        return exit_failure;
    }
    if (args.flag("--records"))
        return exit_ok;
    if (args.flag("--json")) {
        json::Value v = json::Value::object();
        v["file"] = capture;
        v["packets"] = packets;
        v["requests"] = requests;
        v["responses"] = responses;
        v["failed_packets"] = failed;
        v["url_count"] = json::to_value(table);
        v["session_data"] = json::to_value(*sessions);
        out.stream() << json::dump(v, 2) << '\n';
    } else {
        out.stream() << capture << ": " << packets << " HTTP packets, " << requests << " requests, "
                     << responses << " responses, " << table.size() << " URLs";
        if (failed)
            out.stream() << ", " << failed << " packets failed";
        out.stream() << '\n';
        for (const auto& [url, entry] : table.urls) {
            std::int64_t statuses = 0;
            for (const auto& [label, source] : entry.source_ips)
                for (const auto& [code, n] : source.status_codes)
                    statuses += n;
            out.stream() << "  " << entry.count << " requests, " << statuses << " responses  "
                         << json::key_text(url) << '\n';
        }
    }
    return exit_ok;
}

const Registration registration({
    "packets",
    "packets FILE [--keylog KEYLOG] [--json|--records] [-o OUT]",
    "Analyse a packet capture from the dissector's packet details (PDML).",
    run_packets,
});

}  // namespace
}  // namespace vorlane::cli
