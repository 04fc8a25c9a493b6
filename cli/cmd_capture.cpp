// vorlane-cli capture: runs the dissector on a capture and reports what it delivered.

#include <iostream>

#include "capture/tarvik.h"
#include "cli/command.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::cli {
namespace {

int run_capture(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json", "--lines"}, {"--keylog", "-o"});
    const std::string& capture = args.need(0, "capture file");
    const auto keylog = args.option("--keylog");
    Output out(args.option("-o"));

    auto process = tarvik::based_on_tshark(capture, keylog);
    if (!process) return exit_failure;  // the reason is already printed
    std::uint64_t lines = 0, undecodable = 0;
    std::string line;
    while (true) {
        try {
            if (!process->read_line(line)) break;
        } catch (const DecodeError& e) {
            ++undecodable;
            std::cerr << "vorlane-cli capture: " << capture << ": " << e.what() << '\n';
            continue;
        }
        ++lines;
        if (args.flag("--lines")) out.stream() << line;
    }
    const int status = process->wait();
    if (status != 0) {
        std::cerr << "vorlane-cli capture: tshark failed on '" << capture << "' (exit status "
                  << status << "): " << process->stderr_tail();
        return exit_failure;
    }
    if (args.flag("--lines")) return exit_ok;
    if (args.flag("--json")) {
        json::Value v = json::Value::object();
        v["file"] = capture;
        v["field_lines"] = lines;
        v["undecodable_lines"] = undecodable;
        out.stream() << json::dump(v, 2) << '\n';
    } else {
        out.stream() << capture << ": " << lines << " HTTP field lines from the dissector\n";
    }
    return exit_ok;
}

const Registration registration({
    "capture",
    "capture FILE [--keylog KEYLOG] [--json|--lines] [-o OUT]",
    "Analyse a packet capture (with an optional TLS key-log) through tshark.",
    run_capture,
});

}  // namespace
}  // namespace vorlane::cli
