// SPDX-License-Identifier: Apache-2.0
#include "capture/run.h"

#include <cstdlib>

#include "capture/line_loop.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace detail {

namespace {

// The frame number a detail-pass line describes; the frame layer comes first in it.
std::uint64_t detail_frame_number(const std::string& line) {
    static constexpr std::string_view key = "\"frame_frame_number\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

std::optional<std::string> DetailPass::find(std::uint64_t wanted,
                                            const std::function<bool()>& cancelled,
                                            const std::function<void()>& on_cancel) {
    if (!process_ && !done_) {
        process_ = Process::start(argv_);
        // A cancel must also reach a run that waits for a quiet detail pass.
        process_->set_idle_handler([this, cancelled, on_cancel] {
            if (cancelled && cancelled()) {
                process_->terminate();
                if (on_cancel)
                    on_cancel();
            }
        });
    }
    while (!done_) {
        if (line_frame_ == wanted && wanted != 0)
            return line_;
        if (line_frame_ > wanted)
            return std::nullopt;
        line_.clear();
        try {
            if (!process_->read_line(line_))
                done_ = true;
        } catch (const DecodeError&) {
            line_ = text::utf8_lossy(line_);
        }
        line_frame_ = detail_frame_number(line_);
        if (rewrite_)
            rewrite_(line_);
    }
    return std::nullopt;
}

void DetailPass::finish(RunResult& result) {
    if (!process_)
        return;
    // Frames after the last one asked for are not needed: a pass still running is ended, and
    // only a pass that ran to its end reports its exit status.
    if (!done_)
        process_->terminate();
    const int status = process_->wait();
    if (done_ && result.exit_status == 0 && status != 0 && !result.cancelled) {
        result.exit_status = status;
        result.dissector_error = process_->stderr_tail();
    }
}

}  // namespace detail

namespace {

template <typename OnLine>
void consume_process(Process& process, const RunOptions& options, RunResult& result,
                     OnLine&& on_line, const std::function<void()>& on_cancel = {}) {
    detail::consume(process, options, result, on_line, on_cancel);
    result.exit_status = process.wait();
    result.dissector_error = process.stderr_tail();
}

}  // namespace

RunResult consume_field_lines(Process& process, UrlTable& url_count,
                              const SessionListPtr& session_data, const RunOptions& options) {
    RunResult result;
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    consume_process(
        process, options, result, [&](const std::string& line, std::vector<HttpRecord>& out) {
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
    detail::DetailPass details(detail_argv);
    auto cancelled = [&] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };
    DetailSource detail = [&](std::uint64_t wanted) {
        return details.find(wanted, cancelled, [&] { frames->terminate(); });
    };
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    MessageReader reader(url_count, session_data, form, detail);
    RunResult result;
    consume_process(
        *frames, options, result,
        [&](const std::string& line, std::vector<HttpRecord>& out) { reader.read_line(line, out); },
        [&] { details.end_early(); });
    details.finish(result);
    result.messages = reader.counts();
    return result;
}

}  // namespace vorlane::tarvik
