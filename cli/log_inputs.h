// SPDX-License-Identifier: Apache-2.0
#pragma once
// The logs named on a command line (FILE... with "-" for standard input), as `log` and
// `report log` take them.

#include <string>
#include <string_view>
#include <vector>

#include "log_parsing/lumeno.h"
#include "run/run.h"

namespace vorlane::cli {

// The log types --type accepts, besides "auto".
inline constexpr const char* log_types =
    "apache_access, nginx_access, tomcat_access_log, f5_healthcheck, json_log, haproxy_access, "
    "iis_log";

// Throws UsageError when --type names no parser or "-" is given more than once.
void check_log_arguments(const std::vector<std::string>& files, const std::string& type);

// Adds the files to request.log_inputs, in order, with `type` ("auto": guessed). Regular files
// are guessed now, so that one of an unknown format stops the command before anything is read:
// it is named on standard error and false is returned. Standard input and pipes cannot be read
// twice and are guessed from their first lines as the run reads them.
bool add_log_inputs(std::string_view command, const std::vector<std::string>& files,
                    const std::string& type, run::Request& request);

// After the run: whether it stopped at an input guessed as it was read whose format is not
// recognised (nothing of it was read); that input is then named on standard error.
bool stopped_at_unknown_format(std::string_view command, const lumeno::LogRunReport& report);

}  // namespace vorlane::cli
