// SPDX-License-Identifier: Apache-2.0
// vorlane-cli log / guess: web-server access logs through lumeno.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "cli/command.h"
#include "cli/log_inputs.h"
#include "cli/store_output.h"
#include "cli/terminal_run.h"
#include "log_parsing/lumeno.h"
#include "log_parsing/panel_feed.h"
#include "model/error.h"
#include "model/json.h"
#include "model/json_stream.h"
#include "model/outcome.h"
#include "model/text.h"
#include "model/totals.h"
#include "run/run.h"

namespace vorlane::cli {
namespace {

// Items per panel list in "_panels" unless --panels-max says otherwise.
constexpr std::size_t default_panel_items = 50;

void initialise_lumeno(const Args& args) {
    if (const auto config = args.option("--config"))
        lumeno::initialise(*config);
    else
        lumeno::initialise();
}

int whole_number(const std::string& text, const char* option) {
    try {
        std::size_t used = 0;
        const int n = std::stoi(text, &used);
        if (used != text.size())
            throw std::invalid_argument(text);
        return n;
    } catch (const std::exception&) {
        throw UsageError{std::string(option) + " needs a whole number, not '" + text + "'"};
    }
}

// The catalogue the run used, as a path that still means something outside the working folder.
std::string config_used() {
    std::error_code ec;
    const auto path = std::filesystem::absolute(lumeno::state().CONFIG.path, ec);
    return ec ? lumeno::state().CONFIG.path : path.lexically_normal().string();
}

std::string clipped(const std::string& s, std::size_t n = 160) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

// What follows the table's own members: for a run that failed, where and why it stopped.
json::Value after_table(const lumeno::LogRunReport& report) {
    json::Value v;
    if (!report.completed) {
        json::Value inc = json::Value::object();
        inc["error"] = report.error;
        inc["line"] = report.failed_line;
        inc["lines_read"] = report.lines_read;
        v["_incomplete"] = std::move(inc);
    }
    return v;
}

// The inputs of a run: its one file, or each of several.
std::vector<const lumeno::LogRunReport*> inputs_of(const lumeno::LogRunReport& r) {
    std::vector<const lumeno::LogRunReport*> out;
    for (const auto& in : r.inputs)
        out.push_back(&in);
    if (out.empty())
        out.push_back(&r);
    return out;
}

json::Value counts_json(const lumeno::LogRunReport& r) {
    json::Value v = json::Value::object();
    v["lines_read"] = r.lines_read;
    v["lines_parsed"] = r.lines_parsed;
    v["lines_skipped"] = r.lines_skipped;
    v["comment_lines"] = r.comment_lines;
    v["blank_lines"] = r.blank_lines;
    v["lines_refused"] = r.lines_refused;
    return v;
}

// How the table came about: the inputs with their formats, the line counts and the first
// lines that were not counted, each with its input and line.
json::Value run_json(const lumeno::LogRunReport& r) {
    json::Value v = counts_json(r);
    json::Value inputs = json::Value::array(), types = json::Value::array();
    json::Value skipped = json::Value::array(), refused = json::Value::array();
    for (const lumeno::LogRunReport* in : inputs_of(r)) {
        json::Value i = json::Value::object();
        i["file"] = in->file_path;
        i["log_type"] = in->log_type;
        i["guessed"] = in->guessed;
        i["compression"] = in->compression.empty() ? json::Value() : json::Value(in->compression);
        i.update(counts_json(*in));
        inputs.push_back(std::move(i));
        if (std::find(types.begin(), types.end(), in->log_type) == types.end())
            types.push_back(in->log_type);
        for (const auto& s : in->skipped_samples)
            if (skipped.size() < lumeno::LogRunReport::max_samples) {
                skipped.push_back(
                    {{"file", in->file_path}, {"line", s.line_number}, {"text", s.text}});
                if (!s.reason.empty())
                    skipped.back()["reason"] = s.reason;
            }
        for (const auto& s : in->refused_samples)
            if (refused.size() < lumeno::LogRunReport::max_samples)
                refused.push_back({{"file", in->file_path},
                                   {"line", s.line_number},
                                   {"text", s.text},
                                   {"reason", s.reason}});
    }
    v["skipped_samples"] = std::move(skipped);
    v["refused_samples"] = std::move(refused);
    v["log_types"] = std::move(types);
    v["config"] = config_used();
    v["inputs"] = std::move(inputs);
    v["completed"] = r.completed;
    return v;
}

// Streamed: a document of the table would take several times the table's memory. `with_run`
// adds how the run went under "_run".
void write_table_json(Output& out, const UrlTable& table, const lumeno::LogRunReport& report,
                      bool with_run = false, const Panels* panels = nullptr,
                      std::size_t panel_items = 0, const AttackLog* attacks = nullptr) {
    json::Value after = after_table(report);
    if (with_run)
        after["_run"] = run_json(report);
    if (panels)
        after["_panels"] = panels_json(*panels, panel_items);
    if (attacks)
        after["_outcomes"] = outcomes_json(*attacks);
    json::write_table(out.stream(), table, 2, after);
    out.stream() << '\n';
    out.close();
}

void print_summary(std::ostream& out, const UrlTable& table, const lumeno::LogRunReport& r) {
    auto row = [&](const std::string& label, auto value) {
        out << "  " << std::left << std::setw(26) << label << value << '\n';
    };
    const auto inputs = inputs_of(r);
    const bool several = inputs.size() > 1;
    // With several inputs a sample line names its input.
    const auto where = [&](const lumeno::LogRunReport& in, std::uint64_t line) {
        return several ? lumeno::input_name(in.file_path) + ":" + std::to_string(line)
                       : "line " + std::to_string(line);
    };
    bool access = false;
    for (const lumeno::LogRunReport* in : inputs) {
        out << lumeno::input_name(in->file_path) << ": " << in->log_type
            << (in->guessed ? " (guessed)" : "") << '\n';
        access = access ||
                 lumeno::line_parser_for(in->log_type) == lumeno::line_parser_for("nginx_access");
    }
    row("log formats from", config_used());
    row("lines read", r.lines_read);
    row("lines parsed", r.lines_parsed);
    row("blank lines", r.blank_lines);
    if (r.comment_lines)
        row("comment lines (#)", r.comment_lines);
    row("lines skipped", r.lines_skipped);
    if (r.lines_skipped) {
        if (several)
            out << "    the patterns did not match these lines (wrong or incomplete format?):\n";
        else if (lumeno::line_parser_for(r.log_type) == lumeno::line_parser_for("json_log"))
            out << "    these JSON lines were not counted:\n";
        else
            out << "    the " << r.log_type
                << " pattern did not match these lines (wrong or incomplete format?):\n";
        std::size_t shown_lines = 0;
        for (const lumeno::LogRunReport* in : inputs)
            for (const auto& s : in->skipped_samples)
                if (shown_lines++ < lumeno::LogRunReport::max_samples) {
                    out << "    " << where(*in, s.line_number) << ": " << clipped(s.text) << '\n';
                    if (!s.reason.empty())
                        out << "      (" << s.reason << ")\n";
                }
        if (r.lines_skipped > r.skipped_samples.size())
            out << "    ... and " << (r.lines_skipped - r.skipped_samples.size()) << " more\n";
    }
    if (r.lines_refused) {
        row("lines refused", r.lines_refused);
        out << "    these lines go past a limit of the program and are not counted:\n";
        std::size_t shown_lines = 0;
        for (const lumeno::LogRunReport* in : inputs)
            for (const auto& s : in->refused_samples)
                if (shown_lines++ < lumeno::LogRunReport::max_samples)
                    out << "    " << where(*in, s.line_number) << ": " << clipped(s.reason) << '\n';
        if (r.lines_refused > r.refused_samples.size())
            out << "    ... and " << (r.lines_refused - r.refused_samples.size()) << " more\n";
    }
    if (table.global_stats) {
        const GlobalStats& g = *table.global_stats;
        out << "Totals\n";
        row("requests", g.request_total);
        row("dangerous paths", g.danger_total ? std::to_string(*g.danger_total) : "");
        if (access)
            out << "    (access lines file their findings per client: see Findings)\n";
        row("distinct clients", g.total_unique_ips);
        row("distinct paths", g.total_unique_uris);
        row("distinct status codes", g.total_unique_status_code);
    }

    // Findings: access lines file them per client, the other kinds count summary texts.
    const auto paths = flagged_paths(table);
    std::int64_t flagged = 0;
    for (const auto& [path, n] : paths)
        flagged += n;
    out << "Findings\n";
    row("requests with findings", flagged);
    row("paths with findings", paths.size());
    for (const auto& [type, n] : findings_by_type(table, std::max(1u, r.jobs)))
        row("  " + clipped(type, 22), n);
    if (!paths.empty())
        out << "  most flagged paths:\n";
    for (std::size_t i = 0; i < paths.size() && i < 5; ++i)
        out << "    " << std::setw(6) << std::right << paths[i].second << "  "
            << clipped(text::display_key(paths[i].first), 100) << '\n';
}

// A pipe, a terminal or another input that gives its bytes only once.
int run_log(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"},
                    {"--type", "--stats", "-o", "--config", "--jobs", "--store", "--panels-tz",
                     "--panels-max"});
    args.need(0, "log file");
    const std::vector<std::string>& files = args.positional();
    const std::string type = args.option("--type").value_or(lumeno::auto_log_type);
    check_log_arguments(files, type);
    run::Request request;
    request.road = run::Road::log;
    request.input = files.front();
    if (const auto jobs = jobs_option(args, 256))
        request.jobs = *jobs;
    const auto stats = args.option("--stats");
    const auto out_path = args.option("-o");
    // With the table on standard output, the text summary moves to standard error.
    const bool stats_on_stdout = stats == "-";
    const bool main_on_stdout = !out_path || *out_path == "-";
    if (stats_on_stdout && main_on_stdout && args.flag("--json"))
        throw UsageError{"--stats - and --json would both write standard output; give -o OUT"};
    std::vector<std::optional<std::string>> inputs = {args.option("--config")};
    for (const std::string& f : files)
        if (f != lumeno::standard_input)
            inputs.emplace_back(f);
    // The panels go with the JSON table and the store; without either nothing asks for them.
    Panels panels;
    std::size_t panel_items = default_panel_items;
    if (const auto zone = args.option("--panels-tz"))
        panels.time_zone = *zone;
    if (const auto n = args.option("--panels-max")) {
        const int items = whole_number(*n, "--panels-max");
        if (items < 0)
            throw UsageError{"--panels-max needs 0 (all) or more"};
        panel_items = static_cast<std::size_t>(items);
    }
    try {
        lumeno::detail::zone_offset(panels.time_zone, 0);
    } catch (const std::exception& e) {
        throw UsageError{std::string("--panels-tz: ") + e.what()};
    }
    // The same for the answers of the flagged lines.
    AttackLog attacks;
    if (args.flag("--json") || args.option("--store")) {
        request.log_panels = &panels;
        request.attacks = &attacks;
    }
    refuse_overwriting(inputs, {stats, out_path.value_or("-"), args.option("--store")});
    initialise_lumeno(args);

    if (!add_log_inputs("log", files, type, request))
        return exit_failure;

    StoreOutput store(args, "log", raw, files);
    // Never freed: the process ends right after this command, and freeing a large log's
    // millions of counter items one by one would be a serial tail of every run.
    static UrlTable* kept = nullptr;
    delete kept;
    kept = new UrlTable;
    UrlTable& table = *kept;
    const run::Result result = TerminalRun("vorlane-cli log").run(request, table, nullptr);
    const lumeno::LogRunReport& report = result.log;
    if (stopped_at_unknown_format("log", report))
        return exit_failure;
    if (store.active())
        store.finish(table, after_table(report), nullptr, attacks, &panels, run_json(report));
    if (args.flag("--json"))  // the summary, which names it, is not printed
        std::cerr << "vorlane-cli log: log formats from " << config_used() << '\n';
    for (const lumeno::LogRunReport* in : inputs_of(report)) {
        for (const auto& s : in->refused_samples)
            std::cerr << "vorlane-cli log: " << lumeno::input_name(in->file_path) << ":"
                      << s.line_number << ": line skipped: " << diagnostic(s.reason) << '\n';
        if (in->lines_refused > in->refused_samples.size())
            std::cerr << "vorlane-cli log: " << (in->lines_refused - in->refused_samples.size())
                      << " more lines skipped past a limit\n";
    }
    if (stats) {
        Output out(*stats);
        write_table_json(out, table, report);
    }
    if (args.flag("--json")) {
        Output out(out_path);
        write_table_json(out, table, report, true, &panels, panel_items, &attacks);
    } else if (stats_on_stdout && main_on_stdout) {
        std::ostringstream summary;
        print_summary(summary, table, report);
        std::cerr << (::isatty(STDERR_FILENO) == 1 ? terminal_text(summary.str()) : summary.str());
    } else {
        Output out(out_path, Output::Form::text);
        print_summary(out.stream(), table, report);
        out.close();
    }
    if (!report.completed) {
        std::cerr << "vorlane-cli log: " << diagnostic(report.error) << '\n';
        if (report.lines_read)
            std::cerr << "vorlane-cli log: the run stopped after " << report.lines_read
                      << " lines; no totals were written\n";
        return exit_failure;
    }
    return exit_ok;
}

int run_guess(const std::vector<std::string>& raw) {
    const Args args(raw, {}, {"--max-lines", "--config"});
    const std::string& file = args.need(0, "log file");
    int max_lines = 10;
    if (const auto n = args.option("--max-lines"))
        max_lines = whole_number(*n, "--max-lines");
    refuse_overwriting({file, args.option("--config")}, {"-"});
    initialise_lumeno(args);
    std::cout << lumeno::guess_log_format(file, max_lines) << '\n';
    return exit_ok;
}

const Registration log_registration({
    "log",
    "log FILE|- [FILE...] [--type TYPE|auto] [--jobs N] [--json [--panels-tz ZONE] "
    "[--panels-max N]] [--stats OUT.json] [-o OUT] [--config config.yaml] [--store FILE.vorlane]",
    "Analyse a web-server access log: per-path, per-client statistics, findings and totals. "
    "--json adds the insight panels (_panels): hours and days in --panels-tz (UTC, the "
    "default; local; +0800), at most --panels-max items per list (50; 0: all).",
    run_log,
});

const Registration guess_registration({
    "guess",
    "guess FILE [--max-lines N] [--config config.yaml]",
    "Name the format of a web-server log from its first lines (or \"unknown\").",
    run_guess,
});

}  // namespace
}  // namespace vorlane::cli
