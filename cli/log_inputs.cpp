// SPDX-License-Identifier: Apache-2.0

#include "cli/log_inputs.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "cli/command.h"

namespace vorlane::cli {
namespace {

bool is_stream(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
           !std::filesystem::is_directory(st);
}

void not_recognised(std::string_view command, const std::string& name, const std::string& type) {
    std::cerr << "vorlane-cli " << command << ": " << name
              << ": the log format is not recognised (guessed '" << type
              << "'); name it with --type (" << log_types << ")\n";
}

}  // namespace

void check_log_arguments(const std::vector<std::string>& files, const std::string& type) {
    if (std::count(files.begin(), files.end(), std::string(lumeno::standard_input)) > 1)
        throw UsageError{"standard input (-) can be read only once"};
    if (type != lumeno::auto_log_type && !lumeno::line_parser_for(type))
        throw UsageError{"no parser for log type '" + type + "' (known: " + log_types + ", auto)"};
}

bool add_log_inputs(std::string_view command, const std::vector<std::string>& files,
                    const std::string& type, run::Request& request) {
    for (const std::string& f : files) {
        if (type == lumeno::auto_log_type && f != lumeno::standard_input && !is_stream(f)) {
            const std::string guess = lumeno::guess_log_format(f);
            if (!lumeno::line_parser_for(guess)) {
                not_recognised(command, f, guess);
                return false;
            }
        }
        request.log_inputs.push_back({f, type});
    }
    return true;
}

bool stopped_at_unknown_format(std::string_view command, const lumeno::LogRunReport& report) {
    const auto* last = report.inputs.empty() ? nullptr : &report.inputs.back();
    if (!last || report.completed || !last->guessed || last->log_type == lumeno::auto_log_type ||
        lumeno::line_parser_for(last->log_type))
        return false;
    not_recognised(command, lumeno::input_name(last->file_path), last->log_type);
    return true;
}

}  // namespace vorlane::cli
