// SPDX-License-Identifier: Apache-2.0
// vorlane-cli report: the self-contained HTML report of a capture, a log or a saved analysis
// (a store), as the window exports it.

#include <algorithm>
#include <iostream>

#include "capture/exit_status.h"
#include "cli/command.h"
#include "cli/log_inputs.h"
#include "cli/terminal_run.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/outcome.h"
#include "model/panels.h"
#include "reporting/report.h"
#include "run/run.h"
#include "store/vorlane_store.h"

namespace vorlane::cli {
namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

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
    AttackLog attacks;
    request.attacks = &attacks;
    options.attacks = &attacks;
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
        options.source_detail =
            std::string(report::text(report::Text::tls_key_log, options.language)) + " " + *keylog;
    options.record_counts = report::ReportOptions::RecordCounts{
        static_cast<std::int64_t>(result.requests), static_cast<std::int64_t>(result.responses)};
    write_report(*args.option("--html"), report::render_html(table, nullptr, options));
    return exit_ok;
}

int report_log(const Args& args, const std::vector<std::string>& files,
               report::ReportOptions options) {
    if (args.option("--keylog"))
        throw UsageError{"--keylog is for captures"};
    const std::string type = args.option("--type").value_or(lumeno::auto_log_type);
    check_log_arguments(files, type);
    if (const auto config = args.option("--config"))
        lumeno::initialise(*config);
    else
        lumeno::initialise();
    run::Request request;
    request.road = run::Road::log;
    if (const auto jobs = jobs_option(args, 256))
        request.jobs = *jobs;
    request.input = files.front();
    // --panels: the insight panels of the log, counted in the same pass, before the findings.
    Panels panels;
    if (const auto zone = args.option("--panels-tz"))
        panels.time_zone = *zone;
    if (args.flag("--panels")) {
        request.log_panels = &panels;
        options.panels = &panels;
    }
    AttackLog attacks;
    request.attacks = &attacks;
    options.attacks = &attacks;
    if (!add_log_inputs("report", files, type, request))
        return exit_failure;
    UrlTable table;
    const run::Result result = TerminalRun("vorlane-cli report").run(request, table, nullptr);
    if (stopped_at_unknown_format("report", result.log))
        return exit_failure;
    if (!result.error.empty()) {
        std::cerr << "vorlane-cli report: " << diagnostic(result.error)
                  << "; no report was written\n";
        return exit_failure;
    }
    options.source_kind = "log";
    // Each input's format as the run read it (guessed ones included), once each.
    std::vector<std::string> types;
    const auto& inputs = result.log.inputs;
    for (const auto& in : inputs)
        if (std::find(types.begin(), types.end(), in.log_type) == types.end())
            types.push_back(in.log_type);
    if (types.empty())
        types.push_back(result.log.log_type.empty() ? type : result.log.log_type);
    options.source_detail = join(types, ", ");
    write_report(*args.option("--html"), report::render_html(table, nullptr, options));
    return exit_ok;
}

// A store's own arguments: the value after `option`, if the run was given one.
std::optional<std::string> stored_option(const json::Value& options, const std::string& option) {
    if (!options.is_array())
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i].is_string() && options[i].get<std::string>() == option &&
            options[i + 1].is_string())
            return options[i + 1].get<std::string>();
    return std::nullopt;
}

std::int64_t summary_count(const json::Value& summary, const char* key) {
    if (summary.is_object() && summary.contains(key) && summary[key].is_number_integer())
        return summary[key].get<std::int64_t>();
    return 0;
}

// The report of a saved analysis: its table as the run left it, no dissector, no log reader.
int report_store(const Args& args, const std::string& file, report::ReportOptions options) {
    for (const char* option :
         {"--keylog", "--type", "--config", "--http-port", "--jobs", "--panels-tz"})
        if (args.option(option))
            throw UsageError{std::string(option) +
                             " is for captures and logs; a store holds the "
                             "analysis already"};
    const store::Reader reader(file);
    const store::Meta m = reader.meta();
    if (!m.has_table)
        throw Error(file + ": the run did not finish: no table was written");
    // What the run showed besides the table: the attacks with their answers, a log's panels.
    const std::optional<AttackLog> attacks = reader.outcomes();
    if (attacks && attacks->settled)
        options.attacks = &*attacks;
    std::optional<Panels> panels;
    if (args.flag("--panels")) {
        panels = reader.panels();
        if (!panels)
            throw Error(file + ": the store keeps no insight panels (a log's run counts them)");
        options.panels = &*panels;
    }
    if (!m.complete)
        std::cerr << "vorlane-cli report: " << diagnostic(file)
                  << ": the run did not finish; the report shows what it stored\n";
    std::vector<std::string> names;
    for (const store::Source& s : m.sources)
        names.push_back(s.name);
    if (!names.empty())
        options.source_path = join(names, ", ");
    const json::Value& summary = m.summary;
    if (m.command == "log") {
        options.source_kind = "log";
        std::vector<std::string> types;
        if (summary.is_object() && summary.contains("log_types") &&
            summary["log_types"].is_array()) {
            for (const auto& t : summary["log_types"])
                if (t.is_string())
                    types.push_back(t.get<std::string>());
        } else if (summary.is_object() && summary.contains("log_type") &&
                   summary["log_type"].is_string()) {
            types.push_back(summary["log_type"].get<std::string>());
        }
        if (types.empty())
            types.push_back(stored_option(m.options, "--type").value_or(lumeno::auto_log_type));
        options.source_detail = join(types, ", ");
    } else {
        options.source_kind = "capture";
        if (const auto keylog = stored_option(m.options, "--keylog"))
            options.source_detail =
                std::string(report::text(report::Text::tls_key_log, options.language)) + " " +
                *keylog;
        options.record_counts = report::ReportOptions::RecordCounts{
            summary_count(summary, "requests"), summary_count(summary, "responses")};
    }
    write_report(*args.option("--html"), report::render_html(reader.table(), nullptr, options));
    return exit_ok;
}

int run_report(const std::vector<std::string>& raw) {
    const Args args(raw, {"--panels"},
                    {"--html", "--keylog", "--type", "--config", "--title", "--http-port", "--jobs",
                     "--tz", "--panels-tz", "--lang"});
    const std::string& kind = args.need(0, "capture, log or store");
    args.need(1, "input file");
    const std::vector<std::string> files(args.positional().begin() + 1, args.positional().end());
    if ((kind == "capture" || kind == "store") && files.size() > 1)
        throw UsageError{"unexpected argument '" + files[1] + "'"};
    if (!args.option("--html"))
        throw UsageError{"--html OUT.html is required (\"-\" for standard output)"};
    std::vector<std::optional<std::string>> inputs = {args.option("--keylog"),
                                                      args.option("--config")};
    for (const std::string& f : files)
        if (f != lumeno::standard_input)
            inputs.emplace_back(f);
    refuse_overwriting(inputs, {args.option("--html")});
    report::ReportOptions options;
    if (const auto lang = args.option("--lang")) {
        if (*lang != "zh" && *lang != "en")
            throw UsageError{"--lang is zh or en, not '" + *lang + "'"};
        options.language = report::language_named(*lang);
    }
    std::vector<std::string> names;
    for (const std::string& f : files)
        names.push_back(lumeno::input_name(f));
    options.source_path = join(names, ", ");
    if (const auto title = args.option("--title"))
        options.title = *title;
    options.time_zone = time_zone_option(args);
    if (kind == "capture")
        return report_capture(args, files.front(), options);
    if (kind == "log")
        return report_log(args, files, options);
    if (kind == "store")
        return report_store(args, files.front(), options);
    throw UsageError{"the first argument is 'capture', 'log' or 'store', not '" + kind + "'"};
}

const Registration registration({
    "report",
    "report (capture FILE|log FILE|- [FILE...]|store FILE.vorlane) --html OUT.html "
    "[--keylog KEYLOG] "
    "[--http-port N]... [--type TYPE|auto] [--jobs N] [--title TEXT] [--tz ZONE] "
    "[--lang zh|en] [--panels [--panels-tz ZONE]] [--config config.yaml]",
    "Write a self-contained HTML report (totals, top URLs, findings, charts) of a capture or of "
    "logs (several logs make one report of them in the order given, - is standard input), or of "
    "a saved analysis (store FILE.vorlane, as --store wrote it or the window saved it). "
    "--jobs N: the tsharks run at once on pieces of a capture, or the workers on a log. "
    "--panels: a log's insight panels too. --lang: the language of the page's own texts, zh "
    "(Chinese, the default) or en (English); values from the traffic are shown as they are. "
    "--tz ZONE: the zone of the generation time (local, the "
    "default, follows TZ; UTC; "
    "Asia/Shanghai, ...).",
    run_report,
});

}  // namespace
}  // namespace vorlane::cli
