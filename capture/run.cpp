#include "capture/run.h"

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

}  // namespace

RunResult consume_field_lines(Process& process, UrlTable& url_count,
                              const SessionListPtr& session_data, const RunOptions& options) {
    RunResult result;
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    const std::size_t batch_size = std::max<std::size_t>(1, options.batch_size);
    std::vector<HttpRecord> batch;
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
    // A quiet dissector still lets the caller see what was read, and a cancel take effect.
    process.set_idle_handler([&] {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            process.terminate();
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
            process.terminate();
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
        bool ambiguous = false;
        try {
            HttpRecord record =
                process_tshark_line(line, url_count, session_data, form, &ambiguous);
            (record.http_type == "Request" ? result.requests : result.responses) += 1;
            if (options.on_records)
                batch.push_back(std::move(record));
        } catch (const std::exception& e) {
            fail(result.lines, e.what(), line);
        }
        if (ambiguous) {
            ++result.ambiguous_lines;
            if (result.ambiguous_samples.size() < options.failure_samples)
                result.ambiguous_samples.push_back(result.lines);
        }
        if (++since_flush >= batch_size) {
            since_flush = 0;
            flush();
        }
    }
    flush();
    result.exit_status = process.wait();
    result.dissector_error = process.stderr_tail();
    return result;
}

RunResult run_capture(const std::string& traffic_file, const OptText& sslkeylogfile,
                      UrlTable& url_count, const SessionListPtr& session_data,
                      const RunOptions& options) {
    auto process = based_on_tshark(traffic_file, sslkeylogfile);
    if (!process)
        throw IoError("cannot start the dissector for '" + traffic_file + "'");
    return consume_field_lines(*process, url_count, session_data, options);
}

}  // namespace vorlane::tarvik
