// SPDX-License-Identifier: Apache-2.0
#include "cli/terminal_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "cli/command.h"

namespace vorlane::cli {

void write_dissectors_line(std::ostream& out, const run::Result& result) {
    if (result.pieces > 1)
        out << "dissectors: " << result.pieces << " at once, on pieces cut by connection\n";
    else if (!result.unsplit_reason.empty() && !result.unsplit_too_small)
        out << "one dissector: " << result.unsplit_reason << '\n';
}

void add_dissectors(json::Value& summary, const run::Result& result) {
    summary["dissectors"] = result.pieces;
    if (result.unsplit_reason.empty())
        summary["unsplit_reason"] = nullptr;
    else
        summary["unsplit_reason"] = result.unsplit_reason;
}
namespace {

// The progress line redraws at most four times a second; asking more often costs the run.
constexpr std::chrono::milliseconds progress_interval{250};

// Wipes the progress line however the run ends.
struct Wipe {
    TerminalProgress& progress;
    ~Wipe() { progress.clear(); }
};

}  // namespace

void write_diagnostic_line(std::string_view line) {
    std::string text = diagnostic(line) + '\n';
    if (::isatty(STDERR_FILENO) == 1)
        text.insert(0, "\r\x1b[K");  // below a progress line, not after it
    std::fwrite(text.data(), 1, text.size(), stderr);
}

run::Reporter TerminalRun::reporter(run::Road road) {
    run::Reporter r;
    r.diagnostic = write_diagnostic_line;
    if (!progress_.active())
        return r;
    switch (road) {
        case run::Road::messages:
        case run::Road::fields:
            r.progress = [this](const run::Progress& p) {
                progress_.stream(p.units, "lines", p.records, "records");
            };
            break;
        case run::Road::packets:
            r.progress = [this](const run::Progress& p) {
                progress_.stream(p.units, "packets", p.records, "records");
            };
            break;
        case run::Road::log:
            r.progress = [this](const run::Progress& p) {
                progress_.file(p.bytes_done, p.bytes_total, p.units);
            };
            break;
    }
    return r;
}

run::Result TerminalRun::run(const run::Request& request, UrlTable& table,
                             const SessionListPtr& sessions,
                             const std::function<void(const HttpRecord&)>& on_record,
                             const std::function<void(std::vector<HttpRecord>&)>& on_batch) {
    run::Request paced = request;
    paced.progress_interval = progress_interval;
    run::Reporter reporter = this->reporter(request.road);
    if (on_record || on_batch)
        reporter.records = [&on_record, &on_batch](std::vector<HttpRecord>& batch) {
            if (on_record)
                for (const HttpRecord& record : batch)
                    on_record(record);
            if (on_batch)
                on_batch(batch);
        };
    const Wipe wipe{progress_};
    // The line shows at once, before the dissector's first output.
    if (request.road == run::Road::log) {
        if (progress_.active()) {
            std::uint64_t size = 0;
            const auto add = [&size](const std::string& path) {
                std::error_code ec;
                const auto n = std::filesystem::file_size(path, ec);
                size += ec ? 0 : n;
            };
            if (request.log_inputs.empty())
                add(request.input);
            for (const auto& in : request.log_inputs)
                add(in.path);
            progress_.file(0, size, 0);
        }
    } else if (progress_.active()) {
        progress_.stream(0, request.road == run::Road::packets ? "packets" : "lines", 0, "records");
    }
    return run::run(paced, table, sessions, reporter);
}

std::optional<run::Result> TerminalRun::lines(const run::Request& request,
                                              const std::function<void(const std::string&)>& line) {
    run::Request paced = request;
    paced.progress_interval = progress_interval;
    run::Reporter reporter;
    reporter.diagnostic = write_diagnostic_line;
    if (progress_.active())
        reporter.progress = [this](const run::Progress& p) { progress_.stream(p.units, "lines"); };
    const Wipe wipe{progress_};
    return run::dissector_lines(paced, line, reporter);
}

}  // namespace vorlane::cli
