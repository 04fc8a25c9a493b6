// SPDX-License-Identifier: Apache-2.0
#pragma once
// The prompts of the prompts command, shared with the review command that sends them.

#include <string>
#include <vector>

#include "cli/command.h"

namespace vorlane::cli {

// The prompts for the positional records file (its requests, with --url, --headers and
// --body choosing the parts) or for the URI list of --log-uris, one URI a line ("-" standard
// input). UsageError for a wrong combination; the readers' errors for unreadable input.
std::vector<std::string> review_prompts(const Args& args);

}  // namespace vorlane::cli
