// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command line's face of a run (run/run.h): the progress line on standard error while it
// is a terminal, the libraries' own lines on standard error, records to the command's outputs.
// An interrupt ends the command and its dissector (main's signal handlers), as shells expect.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/progress.h"
#include "model/json.h"
#include "run/run.h"

namespace vorlane::cli {

// One line of a library on standard error, escaped and cut to a readable length, below a
// progress line when standard error is a terminal.
void write_diagnostic_line(std::string_view line);

// How the capture was dissected, for a text summary: a line when it was cut into pieces, or
// when it was not although it could have gained; nothing for a capture too small to gain.
void write_dissectors_line(std::ostream& out, const run::Result& result);
// The same for a JSON summary: "dissectors" and "unsplit_reason" (null when it was split or
// only one job was asked for).
void add_dissectors(json::Value& summary, const run::Result& result);

class TerminalRun {
public:
    // `label` starts the progress line ("vorlane-cli capture"); `streams_to_stdout` keeps the
    // line off while records stream to the same terminal (see TerminalProgress).
    explicit TerminalRun(std::string label, bool streams_to_stdout = false)
        : progress_(std::move(label), streams_to_stdout) {}

    // Runs `request`, handing each record to `on_record` when one is given, then each batch of
    // them to `on_batch` (which may move from it). Throws what run::run throws. The progress
    // line is wiped however it returns.
    run::Result run(const run::Request& request, UrlTable& table, const SessionListPtr& sessions,
                    const std::function<void(const HttpRecord&)>& on_record = {},
                    const std::function<void(std::vector<HttpRecord>&)>& on_batch = {});
    // The dissector's field lines without analysis (run::dissector_lines).
    std::optional<run::Result> lines(const run::Request& request,
                                     const std::function<void(const std::string&)>& line);

private:
    run::Reporter reporter(run::Road road);

    TerminalProgress progress_;
};

}  // namespace vorlane::cli
