// SPDX-License-Identifier: Apache-2.0
#pragma once
// Internal to tarvik: the loop every capture road runs over its dissector's lines, whether they
// come from one process or merged from the pieces of a split capture. It takes care of batches,
// progress, failures and cancel, so every road counts and reports alike.
//
// A line source has what Process has for reading:
//   bool read_line(std::string& line);  // false at the end; DecodeError leaves the bytes read
//   void set_idle_handler(std::function<void()> handler);  // called while nothing comes
//   void terminate();                    // ends the source early

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/process.h"
#include "capture/run.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik::detail {

inline std::string snippet_of(const std::string& line) {
    std::string s = line.substr(0, 120);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return text::utf8_lossy(s);
}

// Reads `source` line by line and hands each line to `on_line`, which appends the line's
// records. `on_cancel` runs after the source was ended by a cancel.
template <typename Source, typename OnLine>
void consume(Source& source, const RunOptions& options, RunResult& result, OnLine&& on_line,
             const std::function<void()>& on_cancel = {}) {
    const std::size_t batch_size = std::max<std::size_t>(1, options.batch_size);
    std::vector<HttpRecord> batch, produced;
    RunProgress progress;
    auto fail = [&](std::uint64_t number, std::string message, const std::string& line) {
        ++result.failed_lines;
        if (result.failures.size() < options.failure_samples)
            result.failures.push_back({number, std::move(message), snippet_of(line)});
    };
    auto flush = [&] {
        if (options.on_records && !batch.empty())
            options.on_records(batch);
        batch.clear();
        progress.lines = result.lines;
        progress.records = result.records();
        progress.failed_lines = result.failed_lines;
        if (options.on_progress)
            options.on_progress(progress);
    };
    auto cancelled = [&] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };
    auto stop = [&] {
        source.terminate();
        if (on_cancel)
            on_cancel();
    };
    // A quiet dissector still lets the caller see what was read, and a cancel take effect.
    source.set_idle_handler([&] {
        if (cancelled())
            stop();
        if (options.on_idle)
            options.on_idle();
    });
    // The handler refers to this call's locals: take it back however the call ends.
    struct IdleReset {
        Source& s;
        ~IdleReset() { s.set_idle_handler(nullptr); }
    } idle_reset{source};
    std::string line;
    std::uint64_t since_flush = 0;
    while (true) {
        if (cancelled()) {
            result.cancelled = true;
            stop();
            break;
        }
        line.clear();
        try {
            if (!source.read_line(line))
                break;
        } catch (const DecodeError& e) {
            // The reader leaves the line's bytes in `line`; one odd line must not cost the
            // record, so it is read with U+FFFD in place of what is not UTF-8.
            ++result.undecodable_lines;
            if (line.empty()) {
                ++result.lines;
                if (result.failures.size() < options.failure_samples)
                    result.failures.push_back({result.lines, e.what(), ""});
                continue;
            }
            line = text::utf8_lossy(line);
        }
        ++result.lines;
        produced.clear();
        try {
            on_line(line, produced);
        } catch (const std::exception& e) {
            fail(result.lines, e.what(), line);
        }
        for (HttpRecord& record : produced) {
            (record.http_type == "Request" ? result.requests : result.responses) += 1;
            if (options.on_records)
                batch.push_back(std::move(record));
        }
        if (++since_flush >= batch_size) {
            since_flush = 0;
            flush();
        }
    }
    // A cancel seen while the source was quiet ended it without the loop's own check.
    if (cancelled())
        result.cancelled = true;
    flush();
}

// A detail pass, started when first asked for and read forward: both passes print frames in
// capture order, so the line of a frame is found by reading on to it. `rewrite` changes each
// line once its frame number was read.
class DetailPass {
public:
    DetailPass(std::vector<std::string> argv, std::function<void(std::string&)> rewrite = {})
        : argv_(std::move(argv)), rewrite_(std::move(rewrite)) {}

    // The line of the frame the pass numbers `wanted`; nothing when the pass has none. While
    // the pass is quiet, `cancelled` is asked; when it says yes, the pass is ended and
    // `on_cancel` runs.
    std::optional<std::string> find(std::uint64_t wanted, const std::function<bool()>& cancelled,
                                    const std::function<void()>& on_cancel = {});

    // Ends a pass that is running, as a cancel of the whole run does.
    void end_early() {
        if (process_ && !done_)
            process_->terminate();
    }

    // Ends a pass still running; a pass that ran to its end and failed gives its status and
    // error to `result`, unless something failed or was cancelled before.
    void finish(RunResult& result);

private:
    std::vector<std::string> argv_;
    std::function<void(std::string&)> rewrite_;
    std::unique_ptr<Process> process_;
    bool done_ = false;
    std::string line_;
    std::uint64_t line_frame_ = 0;
};

}  // namespace vorlane::tarvik::detail
