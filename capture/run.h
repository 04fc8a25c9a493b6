// SPDX-License-Identifier: Apache-2.0
#pragma once
// The loop of one capture analysis: starts the dissector, feeds every field line to
// process_tshark_line and reports progress, records and failures. The command line and the
// window both run captures through it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/messages.h"
#include "capture/tarvik.h"
#include "model/failures.h"

namespace vorlane::tarvik {

// A line that could not be turned into a record.
struct LineFailure {
    std::uint64_t line_number = 0;  // 1-based, in the dissector's output
    std::string message;
    std::string snippet;  // the start of the line
};

struct RunProgress {
    std::uint64_t lines = 0;  // output lines read so far, undecodable ones included
    std::uint64_t records = 0;
    std::uint64_t failed_lines = 0;  // lines that gave no record
};

struct RunOptions {
    // Records are handed over in batches of this size (the last batch may be smaller).
    std::size_t batch_size = 1000;
    // Receives each batch of records; without it records are dropped after counting.
    std::function<void(std::vector<HttpRecord>&)> on_records;
    // Called after every batch and once at the end.
    std::function<void(const RunProgress&)> on_progress;
    // Called about every 100 ms while the dissector writes nothing (a long stretch of packets
    // that are not HTTP), so the caller can show what it holds.
    std::function<void()> on_idle;
    // When set to true from any thread, the dissector is terminated and the run ends.
    const std::atomic<bool>* cancel = nullptr;
    // How many failed lines, and how many ambiguous lines' numbers, are kept as samples.
    std::size_t failure_samples = failure_samples_kept;
    // The dissector's body form; asked from the dissector when unset.
    std::optional<BodyForm> body_form;
};

struct RunResult {
    std::uint64_t lines = 0;
    std::uint64_t requests = 0;
    std::uint64_t responses = 0;
    std::uint64_t failed_lines = 0;  // process_tshark_line raised an error
    // Lines that were not valid UTF-8: analysed with U+FFFD in place of the bad bytes.
    std::uint64_t undecodable_lines = 0;
    std::vector<LineFailure> failures;  // the first failure_samples failures
    // Lines that fit the dissector's structure in more than one way (a field held "|" between
    // quotes): their record follows the first cutting, which may be the wrong one.
    std::uint64_t ambiguous_lines = 0;
    std::vector<std::uint64_t> ambiguous_samples;  // 1-based numbers of the first of them
    bool cancelled = false;
    int exit_status = 0;          // the dissector's; 128 + signal when it was killed
    std::string dissector_error;  // the end of the dissector's standard error
    // What the message road saw besides records (zero on the field road).
    MessageCounts messages;
    // Dissectors that read the capture at once: the pieces of a split capture, else 1.
    unsigned pieces = 1;
    // Set when run_messages_parallel ran one dissector on the whole capture: why it did not split;
    // unsplit_too_small when the only reason was the capture's size.
    std::string unsplit_reason;
    bool unsplit_too_small = false;

    std::uint64_t records() const { return requests + responses; }
    // The dissector ended with an error of its own (not because the run cancelled it).
    bool dissector_failed() const { return !cancelled && exit_status != 0; }
};

// Reads `process` to the end, one line at a time, into the caller's table and session list.
// A line that fails is counted and sampled and the run goes on.
[[gnu::visibility("default")]] RunResult consume_field_lines(Process& process, UrlTable& url_count,
                                                             const SessionListPtr& session_data,
                                                             const RunOptions& options = {});

// Starts the dissector on a capture (based_on_tshark) and consumes its output. Throws IoError
// for an empty capture file (check_capture), an unusable key-log (check_keylog) or a dissector
// that cannot be started; a dissector that fails on the capture is reported through
// RunResult::dissector_failed().
[[gnu::visibility("default")]] RunResult run_capture(const std::string& traffic_file,
                                                     const OptText& sslkeylogfile,
                                                     UrlTable& url_count,
                                                     const SessionListPtr& session_data,
                                                     const RunOptions& options = {});

// The message road: one record per HTTP message, HTTP/2 included (see capture/messages.h).
// Checks the capture and the key-log first (IoError), then runs the frame pass, and the detail
// pass beside it once a frame needs it. Throws IoError when the dissector cannot be started.
[[gnu::visibility("default")]] RunResult run_messages(const std::string& traffic_file,
                                                      const OptText& sslkeylogfile,
                                                      UrlTable& url_count,
                                                      const SessionListPtr& session_data,
                                                      const RunOptions& options = {},
                                                      const MessageRoadOptions& road = {});

}  // namespace vorlane::tarvik
