// SPDX-License-Identifier: Apache-2.0
#pragma once
// The progress line of the commands that read a whole access log (log, report).

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/progress.h"
#include "log_parsing/lumeno.h"

namespace vorlane::cli {

// When `progress` is shown, has the run of `file` with `options` report the bytes read against
// the file's size and the lines read, about four times a second.
inline void show_log_progress(TerminalProgress& progress, const std::string& file,
                              lumeno::ProcessOptions& options) {
    if (!progress.active())
        return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    progress.file(0, ec ? 0 : size, 0);
    options.progress_interval = std::chrono::milliseconds(250);
    options.progress = [&progress](const lumeno::LogProgress& p) {
        progress.file(p.bytes_read, p.file_size, p.lines_read);
    };
}

}  // namespace vorlane::cli
