// SPDX-License-Identifier: Apache-2.0
// vorlane-cli report: the self-contained HTML report of a capture or a log, as the window
// exports it.

#include <iostream>

#include "capture/exit_status.h"
#include "cli/command.h"
#include "cli/terminal_run.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "reporting/report.h"
#include "run/run.h"

namespace vorlane::cli {
namespace {

void write_report(const std::string& path, const std::string& html) {
    Output out(path);
    out.stream() << html;
    out.close();
}

int report_capture(const Args& args, const std::string& file, report::ReportOptions options) {
    if (args.flag("--panels") || args.option("--panels-tz"))
        throw UsageError{"--panels and --panels-tz are for logs"};
    if (args.option("--type"))
        throw UsageError{"--type is for logs; a capture is read by tshark"};
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    const auto keylog = args.option("--keylog");
    run::Request request;
    request.road = run::Road::messages;
    request.input = file;
    request.keylog = keylog;
    request.message_road.http_ports = http_ports(args);
    if (const auto jobs = jobs_option(args, max_capture_jobs)) {
        request.jobs = *jobs;
        request.split_always = *jobs > 1;
    }
    const run::Result result = TerminalRun("vorlane-cli report").run(request, table, sessions);
    if (result.dissector_failed()) {
        std::cerr << "vorlane-cli report: tshark failed on '" << file << "' ("
                  << tarvik::describe_exit_status(result.exit_status)
                  << "); no report was written\n";
        return exit_failure;
    }
    if (result.failed)
        std::cerr << "vorlane-cli report: " << file << ": " << result.failed
                  << " dissector lines could not be analysed and are missing from the report\n";
    options.source_kind = "capture";
    if (keylog)
        options.source_detail = "TLS key log " + *keylog;
    options.record_counts = report::ReportOptions::RecordCounts{
        static_cast<std::int64_t>(result.requests), static_cast<std::int64_t>(result.responses)};
    write_report(*args.option("--html"), report::render_html(table, nullptr, options));
    return exit_ok;
}

int report_log(const Args& args, const std::string& file, report::ReportOptions options) {
    if (args.option("--keylog"))
        throw UsageError{"--keylog is for captures"};
    std::string type = args.option("--type").value_or("auto");
    if (type != "auto" && !lumeno::line_parser_for(type))
        throw UsageError{"no parser for log type '" + type + "'"};
    if (const auto config = args.option("--config"))
        lumeno::initialise(*config);
    else
        lumeno::initialise();
    if (type == "auto") {
        type = lumeno::guess_log_format(file);
        if (!lumeno::line_parser_for(type)) {
            std::cerr << "vorlane-cli report: " << file
                      << ": the log format is not recognised; name it with --type\n";
            return exit_failure;
        }
    }
    UrlTable table;
    run::Request request;
    request.road = run::Road::log;
    if (const auto jobs = jobs_option(args, 256))
        request.jobs = *jobs;
    request.input = file;
    request.log_type = type;
    // --panels: the insight panels of the log, counted in the same pass, before the findings.
    Panels panels;
    if (const auto zone = args.option("--panels-tz"))
        panels.time_zone = *zone;
    if (args.flag("--panels")) {
        request.log_panels = &panels;
        options.panels = &panels;
    }
    const run::Result result = TerminalRun("vorlane-cli report").run(request, table, nullptr);
    if (!result.error.empty()) {
        std::cerr << "vorlane-cli report: " << diagnostic(result.error)
                  << "; no report was written\n";
        return exit_failure;
    }
    options.source_kind = "log";
    options.source_detail = type;
    write_report(*args.option("--html"), report::render_html(table, nullptr, options));
    return exit_ok;
}

int run_report(const std::vector<std::string>& raw) {
    const Args args(raw, {"--panels"},
                    {"--html", "--keylog", "--type", "--config", "--title", "--http-port", "--jobs",
                     "--panels-tz"});
    const std::string& kind = args.need(0, "capture or log");
    const std::string& file = args.need(1, "input file");
    if (args.positional().size() > 2)
        throw UsageError{"unexpected argument '" + args.positional()[2] + "'"};
    if (!args.option("--html"))
        throw UsageError{"--html OUT.html is required (\"-\" for standard output)"};
    refuse_overwriting({file, args.option("--keylog"), args.option("--config")},
                       {args.option("--html")});
    report::ReportOptions options;
    options.source_path = file;
    if (const auto title = args.option("--title"))
        options.title = *title;
    if (kind == "capture")
        return report_capture(args, file, options);
    if (kind == "log")
        return report_log(args, file, options);
    throw UsageError{"the first argument is 'capture' or 'log', not '" + kind + "'"};
}

const Registration registration({
    "report",
    "report (capture|log) FILE --html OUT.html [--keylog KEYLOG] [--http-port N]... "
    "[--type TYPE|auto] [--jobs N] [--title TEXT] [--config config.yaml]",
    "Write a self-contained HTML report (totals, top URLs, findings, charts) of a capture or a "
    "log. --jobs N: the tsharks run at once on pieces of a capture, or the workers on a log.",
    run_report,
});

}  // namespace
}  // namespace vorlane::cli
