// SPDX-License-Identifier: Apache-2.0
#pragma once
// The message road over a split capture: one frame pass per piece, all running at once, their
// lines merged back into the capture's frame order with the whole capture's frame and TCP
// stream numbers, and read by one MessageReader, so the outcome is that of run_messages.

#include <filesystem>
#include <string>

#include "capture/run.h"
#include "capture/splitter.h"

namespace vorlane::tarvik {

struct ParallelOptions {
    unsigned jobs = 4;   // pieces, and frame passes at once; 1 runs run_messages
    bool force = false;  // split whatever the capture's size (SplitOptions::force)
    // Where the private folder of the pieces is made; TMPDIR (else /tmp) when empty.
    std::filesystem::path temp_folder;
};

// As run_messages, over options.jobs pieces of the capture. When the splitter refuses (or the
// split holds frames dissected in two pieces), runs run_messages instead and says why in
// RunResult::unsplit_reason. The pieces live in a folder of their own, removed however the run
// ends. Throws as run_messages does, and IoError when the folder cannot be made.
[[gnu::visibility("default")]] RunResult run_messages_parallel(
    const std::string& traffic_file, const OptText& sslkeylogfile, UrlTable& url_count,
    const SessionListPtr& session_data, const RunOptions& options = {},
    const MessageRoadOptions& road = {}, const ParallelOptions& parallel = {});

}  // namespace vorlane::tarvik
