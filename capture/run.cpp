// SPDX-License-Identifier: Apache-2.0
#include "capture/run.h"

#include <cstdlib>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

std::string snippet_of(const std::string& line) {
    std::string s = line.substr(0, 120);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return text::utf8_lossy(s);
}

// The loop both roads share: reads `process` line by line, hands each line to `on_line`, which
// appends the line's records, and takes care of batches, progress, failures and cancel.
template <typename OnLine>
void consume(Process& process, const RunOptions& options, RunResult& result, OnLine&& on_line,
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
    auto stop = [&] {
        process.terminate();
        if (on_cancel)
            on_cancel();
    };
    // A quiet dissector still lets the caller see what was read, and a cancel take effect.
    process.set_idle_handler([&] {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            stop();
        if (options.on_idle)
            options.on_idle();
    });
    // The handler refers to this call's locals: take it back however the call ends.
    struct IdleReset {
        Process& p;
        ~IdleReset() { p.set_idle_handler(nullptr); }
    } idle_reset{process};
    std::string line;
    std::uint64_t since_flush = 0;
    while (true) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            stop();
            break;
        }
        line.clear();
        try {
            if (!process.read_line(line))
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
    flush();
    result.exit_status = process.wait();
    result.dissector_error = process.stderr_tail();
}

// The frame number a detail-pass line describes; the frame layer comes first in it.
std::uint64_t detail_frame_number(const std::string& line) {
    static constexpr std::string_view key = "\"frame_frame_number\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

RunResult consume_field_lines(Process& process, UrlTable& url_count,
                              const SessionListPtr& session_data, const RunOptions& options) {
    RunResult result;
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    consume(process, options, result, [&](const std::string& line, std::vector<HttpRecord>& out) {
        bool ambiguous = false;
        // A line that could be cut in two ways is reported whether or not it gave a record.
        auto note = [&] {
            if (!ambiguous)
                return;
            ++result.ambiguous_lines;
            if (result.ambiguous_samples.size() < options.failure_samples)
                result.ambiguous_samples.push_back(result.lines);
        };
        try {
            out.push_back(process_tshark_line(line, url_count, session_data, form, &ambiguous));
        } catch (...) {
            note();
            throw;
        }
        note();
    });
    return result;
}

RunResult run_capture(const std::string& traffic_file, const OptText& sslkeylogfile,
                      UrlTable& url_count, const SessionListPtr& session_data,
                      const RunOptions& options) {
    check_capture(traffic_file);
    if (sslkeylogfile && !sslkeylogfile->empty())
        check_keylog(*sslkeylogfile);
    auto process = based_on_tshark(traffic_file, sslkeylogfile);
    if (!process)
        throw IoError("cannot start the dissector for '" + traffic_file + "'");
    return consume_field_lines(*process, url_count, session_data, options);
}

RunResult run_messages(const std::string& traffic_file, const OptText& sslkeylogfile,
                       UrlTable& url_count, const SessionListPtr& session_data,
                       const RunOptions& options, const MessageRoadOptions& road) {
    check_capture(traffic_file);
    if (sslkeylogfile && !sslkeylogfile->empty())
        check_keylog(*sslkeylogfile);
    const auto& tshark = state().tshark;
    if (!tshark)
        throw Error("no dissector path is defined for this operating system ('tshark' is unset)");
    const auto frame_argv = frame_pass_command(*tshark, traffic_file, sslkeylogfile, road);
    const auto detail_argv = detail_pass_command(*tshark, traffic_file, sslkeylogfile, road);
    std::unique_ptr<Process> frames = Process::start(frame_argv);
    std::unique_ptr<Process> details;
    bool details_done = false;
    std::string detail_line;
    // Both passes print frames in capture order, so the detail pass is read forward to the
    // frame asked for.
    DetailSource detail = [&](std::uint64_t wanted) -> std::optional<std::string> {
        if (!details && !details_done) {
            details = Process::start(detail_argv);
            // A cancel must also reach a run that waits for a quiet detail pass.
            details->set_idle_handler([&] {
                if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
                    details->terminate();
                    frames->terminate();
                }
            });
        }
        while (!details_done) {
            const std::uint64_t have = detail_frame_number(detail_line);
            if (have == wanted)
                return detail_line;
            if (have > wanted)
                return std::nullopt;
            detail_line.clear();
            try {
                if (!details->read_line(detail_line))
                    details_done = true;
            } catch (const DecodeError&) {
                detail_line = text::utf8_lossy(detail_line);
            }
        }
        return std::nullopt;
    };
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    MessageReader reader(url_count, session_data, form, detail);
    RunResult result;
    consume(
        *frames, options, result,
        [&](const std::string& line, std::vector<HttpRecord>& out) { reader.read_line(line, out); },
        [&] {
            if (details)
                details->terminate();
        });
    if (details) {
        // Frames after the last one asked for are not needed: a pass still running is ended,
        // and only a pass that ran to its end reports its exit status.
        if (!details_done)
            details->terminate();
        const int status = details->wait();
        if (details_done && result.exit_status == 0 && status != 0 && !result.cancelled) {
            result.exit_status = status;
            result.dissector_error = details->stderr_tail();
        }
    }
    result.messages = reader.counts();
    return result;
}

}  // namespace vorlane::tarvik
