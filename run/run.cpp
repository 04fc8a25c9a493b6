// SPDX-License-Identifier: Apache-2.0
#include "run/run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "capture/outcomes.h"
#include "capture/parallel_road.h"
#include "capture/run.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"

namespace vorlane::run {
namespace {

using Clock = std::chrono::steady_clock;

// Hands progress to the reporter at most once per interval, and the last state once more at
// the end unless the reporter has seen it already.
class ProgressPacer {
public:
    ProgressPacer(const Reporter& reporter, std::chrono::milliseconds interval)
        : reporter_(reporter), interval_(interval) {}

    void update(const Progress& p) {
        if (!reporter_.progress)
            return;
        const auto now = Clock::now();
        if (sent_ && now - last_time_ < interval_)
            return;
        last_time_ = now;
        send(p);
    }
    // From a road that paces its reports itself.
    void forward(const Progress& p) {
        if (reporter_.progress)
            send(p);
    }
    void finish(const Progress& p) {
        if (reporter_.progress && !(sent_ && last_ == p))
            send(p);
    }

private:
    void send(const Progress& p) {
        sent_ = true;
        last_ = p;
        reporter_.progress(p);
    }

    const Reporter& reporter_;
    std::chrono::milliseconds interval_;
    Clock::time_point last_time_{};
    bool sent_ = false;
    Progress last_;
};

// While a run goes, the lines the libraries print on its thread reach its reporter. (The
// geolocation database opens on first use; on a worker thread of a log run its warning goes to
// the program's sink. It is not opened here ahead of time: a run that looks no address up
// must stay silent as before.)
class DiagnosticRoute {
public:
    explicit DiagnosticRoute(const Reporter& reporter) {
        if (!reporter.diagnostic)
            return;
        auto to_reporter = [&reporter](std::string_view line) { reporter.diagnostic(line); };
        capture_.emplace(to_reporter);
        geolocation_.emplace(to_reporter);
    }

private:
    std::optional<tarvik::ThreadDiagnosticSink> capture_;
    std::optional<corvane::ThreadWarningSink> geolocation_;
};

void keep_failure(Result& r, std::uint64_t position, std::string message, std::string text) {
    if (r.failures.size() < failure_samples_kept)
        r.failures.push_back({position, std::move(message), std::move(text)});
}

Progress progress_of(const Result& r) {
    Progress p;
    p.units = r.units;
    p.records = r.records();
    p.failures = r.failed;
    return p;
}

tarvik::ParallelOptions parallel_options(const Request& request) {
    tarvik::ParallelOptions p;
    p.jobs = request.jobs == 0 ? tarvik::default_capture_jobs() : request.jobs;
    p.force = request.split_always;
    return p;
}

void unsplit_of(const Request& request, unsigned pieces, const std::string& reason, bool too_small,
                Result& r) {
    r.pieces = pieces;
    // One job asked for is no reason to report.
    if (parallel_options(request).jobs > 1) {
        r.unsplit_reason = reason;
        r.unsplit_too_small = too_small;
    }
}

// ---- messages, fields ----------------------------------------------------------------------

Result run_dissector_road(const Request& request, UrlTable& table, const SessionListPtr& sessions,
                          const Reporter& reporter, const Cancel& cancel, ProgressPacer& pacer) {
    tarvik::RunOptions options;
    options.batch_size = request.record_batch;
    if (reporter.records)
        options.on_records = reporter.records;
    options.on_progress = [&pacer](const tarvik::RunProgress& p) {
        pacer.update({p.lines, p.records, p.failed_lines, 0, 0});
    };
    if (reporter.idle)
        options.on_idle = reporter.idle;
    options.cancel = &cancel.flag();
    const tarvik::RunResult t =
        request.road == Road::messages
            ? tarvik::run_messages_parallel(request.input, request.keylog, table, sessions, options,
                                            request.message_road, parallel_options(request))
            : tarvik::run_capture(request.input, request.keylog, table, sessions, options);
    Result r;
    r.road = request.road;
    r.units = t.lines;
    r.requests = t.requests;
    r.responses = t.responses;
    r.failed = t.failed_lines;
    for (const tarvik::LineFailure& f : t.failures)
        r.failures.push_back({f.line_number, f.message, f.snippet});
    r.undecodable_lines = t.undecodable_lines;
    r.ambiguous_lines = t.ambiguous_lines;
    r.ambiguous_samples = t.ambiguous_samples;
    r.messages = t.messages;
    if (request.road == Road::messages)
        unsplit_of(request, t.pieces, t.unsplit_reason, t.unsplit_too_small, r);
    // A cancel that ended a quiet dissector shows as the end of its output, not in the loop.
    r.cancelled = t.cancelled || cancel.requested();
    r.exit_status = t.exit_status;
    r.dissector_error = t.dissector_error;
    return r;
}

// ---- packets -------------------------------------------------------------------------------

Result run_packet_road(const Request& request, UrlTable& table, const SessionListPtr& sessions,
                       const Reporter& reporter, const Cancel& cancel, ProgressPacer& pacer) {
    Result r;
    r.road = Road::packets;
    tarvik::PacketReaderOptions options;
    options.keylog = request.keylog;
    // As on the other capture roads: a key-log the dissector would silently ignore is refused.
    if (options.keylog && !options.keylog->empty())
        tarvik::check_keylog(*options.keylog);
    tarvik::ParallelPacketReader reader(request.input, options, parallel_options(request));
    unsplit_of(request, reader.pieces(), reader.unsplit_reason(), reader.unsplit_too_small(), r);
    // A cancel must also reach a run that waits for a quiet dissector.
    reader.set_idle_handler([&] {
        if (cancel.requested())
            reader.terminate();
        if (reporter.idle)
            reporter.idle();
    });
    const std::size_t batch_size = std::max<std::size_t>(1, request.record_batch);
    std::vector<HttpRecord> batch;
    std::size_t since_flush = 0;
    auto flush = [&] {
        if (reporter.records && !batch.empty())
            reporter.records(batch);
        batch.clear();
        pacer.update(progress_of(r));
    };
    try {
        tarvik::Packet packet;
        while (!cancel.requested() && reader.next(packet)) {
            ++r.units;
            // One record per HTTP message of the frame; a frame without one still gives its
            // (empty) record.
            std::vector<const tarvik::PacketLayer*> messages = tarvik::http_messages(packet);
            if (messages.empty())
                messages.push_back(packet.layer("http"));
            bool failed = false;
            for (const tarvik::PacketLayer* http : messages) {
                HttpRecord record;
                try {
                    record = tarvik::tarvik(packet, http, table, sessions);
                } catch (const Error& e) {
                    // One odd message must not end the run; what it counted before failing
                    // stays.
                    r.failed += failed ? 0 : 1;
                    failed = true;
                    keep_failure(r, packet.number, e.what(), {});
                    continue;
                }
                if (record.http_type == "Request")
                    ++r.requests;
                if (record.http_type == "Response")
                    ++r.responses;
                if (reporter.records)
                    batch.push_back(std::move(record));
            }
            if (++since_flush >= batch_size) {
                since_flush = 0;
                flush();
            } else {
                pacer.update(progress_of(r));
            }
        }
    } catch (const Error& e) {
        // A cancelled dissector leaves its document cut short: that is the cancel, not an error.
        if (!cancel.requested())
            r.error = e.what();
    }
    flush();
    r.cancelled = cancel.requested();
    return r;
}

// ---- logs ----------------------------------------------------------------------------------

Result run_log_road(const Request& request, UrlTable& table, const Reporter& reporter,
                    const Cancel& cancel, ProgressPacer& pacer) {
    Result r;
    r.road = Road::log;
    lumeno::ProcessOptions options;
    options.jobs = request.jobs;
    options.cancel = &cancel.flag();
    options.progress_interval = request.progress_interval;
    options.panels = request.log_panels;
    options.attacks = request.attacks;
    std::uint64_t file_size = 0;
    if (reporter.progress)
        options.progress = [&](const lumeno::LogProgress& p) {
            file_size = p.file_size;
            Progress progress;
            progress.units = p.lines_read;
            progress.bytes_done = p.bytes_read;
            progress.bytes_total = p.file_size;
            pacer.forward(progress);  // lumeno paces its reports itself
        };
    lumeno::LogRunReport& report = r.log;
    const std::vector<lumeno::LogInput> inputs =
        request.log_inputs.empty()
            ? std::vector<lumeno::LogInput>{{request.input, request.log_type}}
            : request.log_inputs;
    try {
        lumeno::process_log_inputs(inputs, table, &report, options);
    } catch (const std::exception& e) {
        r.error = e.what();
        if (report.error.empty())
            report.error = r.error;
    }
    r.units = report.lines_read;
    r.requests = report.lines_parsed;
    r.failed = report.lines_skipped + report.lines_refused;
    // Both kinds of lines in file order, input by input; the first of them are among the
    // first of each kind. With several inputs a line's position is within its own input, which
    // its message names.
    for (const lumeno::LogRunReport& in : report.inputs) {
        const std::string from =
            report.inputs.size() > 1 ? lumeno::input_name(in.file_path) + ": " : std::string();
        const std::string skipped = from + "not matched by the " + in.log_type + " pattern";
        auto s = in.skipped_samples.begin();
        auto f = in.refused_samples.begin();
        while (r.failures.size() < failure_samples_kept &&
               (s != in.skipped_samples.end() || f != in.refused_samples.end())) {
            if (f == in.refused_samples.end() ||
                (s != in.skipped_samples.end() && s->line_number < f->line_number)) {
                r.failures.push_back(
                    {s->line_number, s->reason.empty() ? skipped : from + s->reason, s->text});
                ++s;
            } else {
                r.failures.push_back({f->line_number, from + f->reason, f->text});
                ++f;
            }
        }
    }
    r.cancelled = report.cancelled;
    Progress last = progress_of(r);
    last.bytes_done = report.bytes_read;
    last.bytes_total = file_size;  // as the reader last saw it; 0 before its first report
    pacer.finish(last);
    return r;
}

}  // namespace

const char* road_name(Road road) {
    switch (road) {
        case Road::messages:
            return "messages";
        case Road::fields:
            return "fields";
        case Road::packets:
            return "packets";
        case Road::log:
            return "log";
    }
    return "?";
}

const Cancel& Cancel::none() {
    static const Cancel never;
    return never;
}

Result run(const Request& request, UrlTable& table, const SessionListPtr& sessions,
           const Reporter& reporter, const Cancel& cancel) {
    if (request.road != Road::messages && !request.message_road.http_ports.empty())
        throw Error(std::string("further HTTP ports are decoded on the messages road, not the ") +
                    road_name(request.road) + " road");
    const DiagnosticRoute route(reporter);
    ProgressPacer pacer(reporter, request.progress_interval);
    if (request.road == Road::log) {
        Result r = run_log_road(request, table, reporter, cancel, pacer);
        if (request.attacks)
            settle(*request.attacks);
        return r;
    }
    // The attacks of a capture come from its records, on their way to the caller.
    std::optional<tarvik::AttackCollector> collector;
    Reporter feeding = reporter;
    if (request.attacks) {
        collector.emplace(*request.attacks);
        feeding.records = [&](std::vector<HttpRecord>& batch) {
            for (const HttpRecord& record : batch)
                collector->add(record);
            if (reporter.records)
                reporter.records(batch);
        };
    }
    Result r = request.road == Road::packets
                   ? run_packet_road(request, table, sessions, feeding, cancel, pacer)
                   : run_dissector_road(request, table, sessions, feeding, cancel, pacer);
    pacer.finish(progress_of(r));
    if (request.attacks)
        settle(*request.attacks);
    return r;
}

std::optional<Result> dissector_lines(const Request& request,
                                      const std::function<void(const std::string& line)>& line,
                                      const Reporter& reporter, const Cancel& cancel) {
    if (request.road != Road::fields)
        throw Error(std::string("the dissector's lines are those of the fields road, not the ") +
                    road_name(request.road) + " road");
    const DiagnosticRoute route(reporter);
    ProgressPacer pacer(reporter, request.progress_interval);
    std::unique_ptr<tarvik::Process> process =
        tarvik::based_on_tshark(request.input, request.keylog);
    if (!process)
        return std::nullopt;
    Result r;
    r.road = Road::fields;
    process->set_idle_handler([&] {
        if (cancel.requested())
            process->terminate();
        if (reporter.idle)
            reporter.idle();
    });
    std::string text;
    std::uint64_t position = 0;
    while (!cancel.requested()) {
        try {
            if (!process->read_line(text))
                break;
        } catch (const DecodeError& e) {
            ++r.failed;
            keep_failure(r, ++position, e.what(), {});
            continue;
        }
        ++position;
        ++r.units;
        line(text);
        pacer.update(progress_of(r));
    }
    r.cancelled = cancel.requested();
    if (r.cancelled)
        process->terminate();
    r.exit_status = process->wait();
    r.dissector_error = process->stderr_tail();
    pacer.finish(progress_of(r));
    return r;
}

}  // namespace vorlane::run
