// SPDX-License-Identifier: Apache-2.0
#pragma once
// vorlane_run: one analysis of a capture or a web log, whichever road it takes, for every face
// of the program (the command line, the window, the report). It drives the roads' own library
// functions (tarvik::run_messages, tarvik::run_capture, tarvik::PacketReader with tarvik(),
// lumeno::process_log_file) and gives their progress, records, failures and outcome one shape.
//
// Every callback runs on the thread that called run(), which is also the thread that starts
// and reads the dissector: keep it alive for the whole run (see Process::start).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/messages.h"
#include "log_parsing/lumeno.h"
#include "model/failures.h"
#include "model/outcome.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::run {

enum class Road {
    messages,  // one record per HTTP message, HTTP/2 included (tarvik::run_messages)
    fields,    // the dissector's fourteen-field lines (tarvik::run_capture)
    packets,   // the dissector's packet details (tarvik::PacketReader, tarvik::tarvik)
    log,       // a web-server log (lumeno::process_log_file)
};

// The road's name as the command line spells it ("messages", "fields", "packets", "log").
[[gnu::visibility("default")]] const char* road_name(Road road);

struct Request {
    Road road = Road::messages;
    std::string input;  // the capture or the log ("-": standard input, for a log)
    OptText keylog;     // captures: TLS key-log; absent or empty for none
    // The message road's dissector options: http_ports are further TCP ports decoded as HTTP.
    // Another road refuses ports (Error).
    tarvik::MessageRoadOptions message_road;
    std::string log_type;  // logs: the format to parse with (lumeno::line_parser_for)
    // Logs: several inputs folded as one log, in order, each with its own log type ("auto":
    // guessed from its first lines); when given, input and log_type are not used.
    std::vector<lumeno::LogInput> log_inputs;
    // Logs: when given, the insight panels filled in the same pass (lumeno::ProcessOptions).
    Panels* log_panels = nullptr;
    // When given, the flagged requests with their answers and the answer sizes of every path
    // (model/outcome.h), settled when the run ends: captures pair each flagged request with its
    // response, logs take a line's own status and size.
    AttackLog* attacks = nullptr;
    // Logs: worker threads (0: lumeno::default_jobs()). The messages and packets roads: pieces
    // of the capture dissected at once (0: tarvik::default_capture_jobs(); 1: one dissector).
    unsigned jobs = 0;
    // Captures: split into `jobs` pieces whatever the size; otherwise a capture too small to
    // gain is read by one dissector.
    bool split_always = false;
    // Captures: records are handed over in batches of this many units (the last may be
    // smaller), and progress is looked at after each batch.
    std::size_t record_batch = 1000;
    // Progress is reported at most this often while the run goes (0: at every chance), and
    // once more when it ends.
    std::chrono::milliseconds progress_interval{100};
};

// Where a run stands. Units are what the road reads: dissector output lines (messages,
// fields), packets, or log lines.
struct Progress {
    std::uint64_t units = 0;
    std::uint64_t records = 0;      // captures: records made; logs: lines parsed (at the end)
    std::uint64_t failures = 0;     // units that gave no record (logs: at the end)
    std::uint64_t bytes_done = 0;   // logs: bytes of the lines counted so far
    std::uint64_t bytes_total = 0;  // logs: the inputs' size as stored; 0 for a capture

    bool operator==(const Progress&) const = default;
};

// One unit that gave no record. Every road counts all of them and keeps the first
// failure_samples_kept with their text and position.
struct Failure {
    std::uint64_t position = 0;  // 1-based: dissector output line, packet number, or log line
    std::string message;         // what went wrong
    std::string text;            // the start of the line (empty for a packet)
};

// A flag any thread may set; the run looks at it between units and, while the dissector is
// quiet, every 100 ms, then ends the dissector itself and returns what it counted.
class [[gnu::visibility("default")]] Cancel {
public:
    Cancel() = default;
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;

    void cancel() noexcept {
        flag_.store(true);
    }
    bool requested() const noexcept {
        return flag_.load(std::memory_order_relaxed);
    }
    const std::atomic<bool>& flag() const noexcept {
        return flag_;
    }

    // A flag nobody sets, for runs that are never cancelled.
    static const Cancel& none();

private:
    std::atomic<bool> flag_{false};
};

// What a run tells its caller while it goes. Every member may stay empty.
struct Reporter {
    // Captures: each batch of records in order (the caller may move from it).
    std::function<void(std::vector<HttpRecord>& batch)> records;
    std::function<void(const Progress&)> progress;
    // Called about every 100 ms while the dissector writes nothing, so the caller can show
    // what it holds.
    std::function<void()> idle;
    // The lines the libraries print on the run's thread (the dissector that cannot start, a
    // frame time that cannot be read, a missing geolocation database), without their line
    // break. Unset, and for lines of a log run's worker threads: they go where the program
    // routed them (tarvik::set_diagnostic_sink, corvane::set_warning_sink).
    std::function<void(std::string_view line)> diagnostic;
};

struct Result {
    Road road = Road::messages;
    std::uint64_t units = 0;        // dissector output lines, packets, or log lines read
    std::uint64_t requests = 0;     // logs: lines parsed
    std::uint64_t responses = 0;    // logs: 0
    std::uint64_t failed = 0;       // units that gave no record (logs: skipped and refused lines)
    std::vector<Failure> failures;  // the first failure_samples_kept of them, in input order
    // Captures: lines that were not valid UTF-8, analysed with U+FFFD for the bad bytes.
    std::uint64_t undecodable_lines = 0;
    // The field road: lines that fit the dissector's structure in more than one way, and the
    // numbers of the first failure_samples_kept of them.
    std::uint64_t ambiguous_lines = 0;
    std::vector<std::uint64_t> ambiguous_samples;
    tarvik::MessageCounts messages;  // what the message road saw besides records
    // The messages and packets roads: the dissectors that read the capture at once (the pieces
    // of a split capture, else 1), and why a capture was not split (jobs > 1 only);
    // unsplit_too_small when its size was the only reason.
    unsigned pieces = 1;
    std::string unsplit_reason;
    bool unsplit_too_small = false;
    lumeno::LogRunReport log;  // the log road's own report
    bool cancelled = false;
    int exit_status = 0;          // messages, fields: the dissector's; 128 + signal when killed
    std::string dissector_error;  // messages, fields: the end of the dissector's standard error
    // Why a run that had started stopped early: the packet dissector failed or wrote something
    // that is not PDML, the log could not be read or a log line failed. What was counted
    // before stays in the table and in this result.
    std::string error;

    std::uint64_t records() const { return requests + responses; }
    // The dissector ended with an error of its own (not because the run cancelled it).
    bool dissector_failed() const { return !cancelled && exit_status != 0; }
    bool ok() const { return error.empty() && !dissector_failed(); }
};

// Runs one analysis into the caller's table and session list (the session list: captures).
// Throws for a run that cannot start, with the roads' own messages: a request that does not
// fit its road (Error), an empty capture file or an unusable key-log (IoError), a dissector
// that cannot be started (IoError; Error when the module has no dissector path). Everything
// after the start ends in the result: failed units are counted and sampled while the run goes
// on, a dissector that fails is dissector_failed() or error, a log that fails is error.
[[gnu::visibility("default")]] Result run(const Request& request, UrlTable& table,
                                          const SessionListPtr& sessions,
                                          const Reporter& reporter = {},
                                          const Cancel& cancel = Cancel::none());

// The field road's dissector output itself, without analysis: each output line, with its line
// feed, goes to `line` as it comes (units and progress count them); a line that is not UTF-8
// is a failure instead. As based_on_tshark, nothing comes back when the dissector cannot be
// started; the reason went to the diagnostics.
[[gnu::visibility("default")]] std::optional<Result> dissector_lines(
    const Request& request, const std::function<void(const std::string& line)>& line,
    const Reporter& reporter = {}, const Cancel& cancel = Cancel::none());

}  // namespace vorlane::run
