// SPDX-License-Identifier: Apache-2.0
// Whole log files: dispatch by log type, per-line failures with their place, and the totals.

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "log_parsing/input_source.h"
#include "log_parsing/line_fields.h"
#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
#include "log_parsing/panel_feed.h"
#include "log_parsing/parallel_fold.h"
#include "log_parsing/range_reader.h"
#include "log_parsing/shard_join.h"
#include "log_parsing/w3c_fields.h"
#include "model/error.h"
#include "model/text.h"
#include "model/totals.h"

namespace vorlane::lumeno {

namespace {

bool access_parser(const std::string& line, UrlTable& t, const std::string& type) {
    return parse_access_line(line, t, type);
}
bool json_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_json_web_log(line, t);
}
bool haproxy_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_haproxy_access_web_log(line, t);
}
bool iis_parser(const std::string& line, UrlTable& t, const std::string&) {
    return parse_iis_web_log(line, t);
}

// Rethrows the current exception with the place in front of its message, keeping its kind.
[[noreturn]] void rethrow_at(const std::string& where) {
    try {
        throw;
    } catch (const DecodeError& e) {
        throw DecodeError(where + e.what());
    } catch (const ParseError& e) {
        throw ParseError(where + e.what());
    } catch (const IoError& e) {
        throw IoError(where + e.what());
    } catch (const ConfigError& e) {
        throw ConfigError(where + e.what());
    } catch (const std::exception& e) {
        throw Error(where + e.what());
    }
}

}  // namespace

LineParser line_parser_for(const std::string& log_type) {
    if (log_type == "apache_access" || log_type == "nginx_access" ||
        log_type == "tomcat_access_log" || log_type == "f5_healthcheck")
        return access_parser;
    if (log_type == "json_log")
        return json_parser;
    if (log_type == "haproxy_access")
        return haproxy_parser;
    if (log_type == "iis_log")
        return iis_parser;
    return nullptr;
}

GlobalStats compute_global_stats(const UrlTable& url_count) {
    return global_stats_of(url_count);
}

namespace {

std::atomic<unsigned> configured_jobs{0};

// The progress callback and the cancel flag of one run, on the calling thread.
class RunControl {
public:
    // Progress counts the bytes of the input as stored: compressed inputs by what the decoder
    // has taken in.
    RunControl(const ProcessOptions& options, const detail::InputSource& source)
        : options_(options),
          source_(source),
          stride_(options.progress_interval.count() > 0 ? 32 : 1),
          gate_(options.progress_interval),
          file_size_(source.raw_size()) {}
    bool cancelled() const {
        return options_.cancel && options_.cancel->load(std::memory_order_relaxed);
    }
    // After a line: calls the callback when it is due (the clock is read every 32 lines).
    void step(const LogRunReport& r) {
        if (!options_.progress || ++since_ < stride_)
            return;
        since_ = 0;
        if (gate_.due())
            report(r);
    }
    // Calls the callback now.
    void report(const LogRunReport& r) {
        const std::uint64_t done = done_of(r);
        file_size_ = std::max(file_size_, done);
        called_ = true;
        last_ = done;
        options_.progress(LogProgress{done, file_size_, r.lines_read});
    }
    // The end of a completed run: bytes_read reaches file_size.
    void finish(const LogRunReport& r) {
        const std::uint64_t done = done_of(r);
        if (options_.progress && (!called_ || last_ != done || file_size_ < done))
            report(r);
        if (options_.progress && file_size_ > done) {
            // The file shrank while it was read: the run still ends at 100%.
            file_size_ = done;
            report(r);
        }
    }

private:
    std::uint64_t done_of(const LogRunReport& r) const {
        return source_.compression() == detail::Compression::none ? r.bytes_read
                                                                  : source_.raw_read();
    }

    const ProcessOptions& options_;
    const detail::InputSource& source_;
    unsigned stride_;
    unsigned since_ = 0;
    detail::ProgressGate gate_;
    std::uint64_t file_size_ = 0;
    bool called_ = false;
    std::uint64_t last_ = 0;
};

constexpr std::size_t default_chunk_bytes = 1u << 20;

// Ranges of a megabyte up to eight workers, smaller beyond, so that the text held by the
// ranges in flight stays about the same however many cores the run has.
std::size_t chunk_bytes_for(unsigned jobs) {
    const std::size_t share = (std::size_t{8} << 20) / std::max(1u, jobs);
    return std::clamp(std::bit_floor(share), std::size_t{256} << 10, default_chunk_bytes);
}
constexpr unsigned max_jobs = 256;

// Enough that the shard of the busiest path is a small part of its lane's work.
constexpr unsigned shards_per_lane = 4;

// At most `n` bytes of valid UTF-8 text, not cutting a character.
std::string utf8_prefix(const std::string& s, std::size_t n) {
    if (s.size() <= n)
        return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Folds one raw line into `table`, counting it in `r` as line `n`. Throws DecodeError, having
// counted nothing, when the line is not valid UTF-8; a failing parser's error propagates.
// An IIS log is read with the W3C directive in force (`w3c`, null for other types).
void fold_line(std::string_view raw, std::string& line, LineParser parser, UrlTable& table,
               const std::string& log_type, LogRunReport& r, std::uint64_t n,
               detail::W3cReader* w3c) {
    if (!detail::checked_line_into(raw, line))
        throw DecodeError("not valid UTF-8");
    if (line.empty())
        ++r.blank_lines;
    if (!parser)
        return;
    if (detail::AttackSink& sink = detail::attack_sink(); sink.log)
        sink.line = n;
    bool parsed;
    try {
        parsed = w3c ? w3c->fold(line, table) : parser(line, table, log_type);
    } catch (const LimitError& e) {
        ++r.lines_refused;
        if (r.refused_samples.size() < LogRunReport::max_samples)
            r.refused_samples.push_back(
                {n, utf8_prefix(line, LogRunReport::max_refused_text), e.what()});
        return;
    }
    if (parsed) {
        ++r.lines_parsed;
    } else if (line.empty()) {
        // counted as blank above
    } else if (line.front() == '#') {
        ++r.comment_lines;
    } else {
        ++r.lines_skipped;
        if (r.skipped_samples.size() < LogRunReport::max_samples)
            r.skipped_samples.push_back(
                {n, line, parser == json_parser ? json_unmapped_reason : std::string()});
    }
}

// What the passes over one file share.
struct FileRun {
    const std::string& path;  // as messages name the input
    const std::string& log_type;
    LineParser parser;
    bool w3c;  // an IIS log: entries follow the "#Fields:" directive in force
    UrlTable& table;
    LogRunReport& report;
    detail::InputSource& source;
    Panels* panels = nullptr;      // the run's panels, when asked for
    AttackLog* attacks = nullptr;  // the run's attacks, when asked for

    // From a catch block: records the current exception in the report and rethrows it with the
    // file and the line (0: none) in front of its message.
    [[noreturn]] void fail(std::uint64_t line) const {
        report.failed_line = line;
        std::string where = path;
        if (line) {
            where += ':';
            where += std::to_string(line);
        }
        where += ": ";
        try {
            rethrow_at(where);
        } catch (const std::exception& e) {
            report.error = e.what();
            throw;
        }
    }
};

// A JSON log most of whose lines name no request field is not read as one: the run fails,
// naming the keys its lines hold and where to map them, instead of counting next to nothing.
// Decided on the whole input's counts, so every worker count gives the same answer.
void check_json_lines(const FileRun& run) {
    const LogRunReport& r = run.report;
    const std::uint64_t json_lines = r.lines_parsed + r.lines_skipped + r.lines_refused;
    if (r.lines_skipped * 2 <= json_lines)
        return;
    std::string message = std::to_string(r.lines_skipped) + " of " + std::to_string(json_lines) +
                          " JSON lines hold no request field (url, client_ip, method, "
                          "status_code) under any key the configuration knows; keys of the "
                          "first such lines:";
    constexpr std::size_t shown = 3;
    for (std::size_t i = 0; i < r.skipped_samples.size() && i < shown; ++i) {
        const SkippedLine& s = r.skipped_samples[i];
        message += i ? "; line " : " line ";
        message += std::to_string(s.line_number) + ": " + detail::json_top_level_keys(s.text);
    }
    message +=
        ". Map this log's keys under \"parsers: json_log: fields:\" in " + state().CONFIG.path;
    try {
        throw ParseError(message);
    } catch (...) {
        run.fail(0);
    }
}

// The lines of fold_one_pass.
bool fold_lines(const FileRun& run, RunControl& control) {
    LogRunReport& r = run.report;
    const detail::PanelSinkScope panels(run.panels);
    const detail::AttackSinkScope attacks(run.attacks);
    detail::LineSource lines(run.source);
    detail::LogLine line;
    std::string text;
    std::optional<detail::W3cReader> w3c;
    if (run.w3c)
        w3c.emplace();
    while (!control.cancelled()) {
        bool more;
        try {
            more = lines.next(line);
        } catch (...) {
            run.fail(r.lines_read + 1);
        }
        if (!more) {
            lines.close();
            return false;
        }
        r.lines_read = line.number;
        try {
            fold_line(line.text, text, run.parser, run.table, run.log_type, r, line.number,
                      w3c ? &*w3c : nullptr);
        } catch (...) {
            run.fail(line.number);
        }
        r.bytes_read = line.end;
        try {
            control.step(r);
        } catch (...) {
            run.fail(0);
        }
    }
    return true;
}

// Every line on the calling thread, in file order, with a cancel check before each. Returns
// true when cancelled. The lines' requests are counted a few at a time; the table holds all of
// them whenever this returns or throws.
bool fold_one_pass(const FileRun& run, RunControl& control) {
    detail::CountBatch batch;
    const detail::CountBatchScope batch_scope(&batch);
    bool cancelled;
    try {
        cancelled = fold_lines(run, control);
    } catch (...) {
        try {
            batch.flush();  // what was counted before the failure stays
        } catch (...) {
            // the failure of the run is the one to report
        }
        throw;
    }
    batch.flush();
    return cancelled;
}

// Storage of folded ranges, handed back for later ranges: a fresh allocation per range would
// page-fault as it fills, and freed on another thread it would take that thread's heap lock.
template <class T>
class Recycler {
public:
    explicit Recycler(std::size_t keep) : keep_(keep) {}
    T take() {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return {};
        T t = std::move(free_.back());
        free_.pop_back();
        return t;
    }
    void give(T&& t) {
        clear(t);
        std::lock_guard lock(mutex_);
        if (free_.size() < keep_)
            free_.push_back(std::move(t));
    }

private:
    static void clear(std::string& s) { s.clear(); }
    static void clear(std::vector<detail::RowBatch>& batches) {
        for (detail::RowBatch& b : batches)
            b.clear();
    }
    std::mutex mutex_;
    std::vector<T> free_;
    std::size_t keep_;
};

// The texts of ranges (read on the caller's thread, freed by the workers).
using RangeBuffers = Recycler<std::string>;
// The rows of ranges, one batch per shard (filled by the workers, emptied by the lanes).
using RowBuffers = Recycler<std::vector<detail::RowBatch>>;

// What a worker makes of one range: its counts, with line numbers within the range, and its
// requests as rows, one batch per shard.
struct RangeFold {
    LogRunReport tally;
    std::vector<detail::RowBatch> batches;
    bool failed = false;                 // the fold failed at line tally.lines_read
    std::unique_ptr<Panels> panels;      // when the run asks for panels
    std::unique_ptr<AttackLog> attacks;  // when the run asks for attacks
    RowBuffers* recycle = nullptr;       // takes the batches back once every lane is done

    RangeFold() = default;
    RangeFold(const RangeFold&) = delete;
    RangeFold& operator=(const RangeFold&) = delete;
    ~RangeFold() {
        if (recycle)
            recycle->give(std::move(batches));
    }
};

// Folds the lines of one range, stopping at the first failure or once the run no longer needs
// the range.
void fold_range(const FileRun& run, const detail::ShardedTable& shards, detail::TextRange& range,
                RangeFold& out, const detail::FoldStop& stop, RangeBuffers& buffers,
                RowBuffers& row_buffers) {
    out.tally.bytes_read = range.data.size();
    UrlTable table;  // stays empty: the parsers hand their rows to the sink
    detail::RowSink rows(shards.shards(), row_buffers.take());
    out.recycle = &row_buffers;
    const detail::RowSinkScope rows_scope(&rows);
    if (run.panels) {
        out.panels = std::make_unique<Panels>();
        out.panels->time_zone = run.panels->time_zone;
    }
    const detail::PanelSinkScope panels(out.panels.get());
    if (run.attacks)
        out.attacks = std::make_unique<AttackLog>();
    const detail::AttackSinkScope attacks(out.attacks.get());
    std::exception_ptr error;
    try {
        detail::LineSource lines(range);
        detail::LogLine line;
        std::string text;
        std::optional<detail::W3cReader> w3c;
        if (run.w3c)
            w3c.emplace(range.context);
        while (!stop.requested() && lines.next(line)) {
            out.tally.lines_read = line.number;
            fold_line(line.text, text, run.parser, table, run.log_type, out.tally, line.number,
                      w3c ? &*w3c : nullptr);
        }
    } catch (...) {
        error = std::current_exception();
    }
    buffers.give(std::move(range.data));  // the text is no longer needed
    out.batches = rows.take();
    if (error) {
        out.failed = true;
        std::rethrow_exception(error);
    }
}

// The ranges of the file on `jobs` workers: `jobs` lanes count the shards of keys of every
// range, each shard in file order, so a key's whole history meets in one shard in file order;
// the shards are then joined into the table. A log's paths are not spread evenly (the busiest
// is often a tenth of the requests), so there are several shards per lane. Returns true when
// cancelled.
bool fold_in_parallel(const FileRun& run, RunControl& control, const ProcessOptions& options,
                      unsigned jobs) {
    LogRunReport& r = run.report;
    detail::RangeSplitter splitter(
        run.source, options.chunk_bytes ? options.chunk_bytes : chunk_bytes_for(jobs));
    detail::FoldPlan plan;
    plan.workers = plan.lanes = jobs;
    plan.parts = shards_per_lane * jobs;
    detail::ShardedTable shards(plan.parts);
    RangeBuffers buffers(jobs);
    RowBuffers row_buffers(plan.max_in_flight);

    plan.max_in_flight = 3 * static_cast<std::size_t>(jobs);
    // A range waiting for a worker only holds its text: a few keep every worker fed.
    plan.max_queued = jobs / 2 + 1;
    plan.cancel = options.cancel;
    if (options.progress)
        plan.progress = [&] { control.report(r); };
    plan.progress_interval = options.progress_interval;

    // A read error ends the ranges; those before it still count, and a failure among them or a
    // cancel comes first.
    std::exception_ptr read_error;
    std::uint64_t failed_line = 0;  // once the failed range is taken; a progress error has none
    // The ranges are read in file order: each gets the directive the ones before it left.
    std::string w3c_directive;
    detail::FoldEnd end;
    try {
        end = detail::parallel_fold<detail::TextRange, RangeFold>(
            plan,
            [&](detail::TextRange& range) {
                try {
                    range.data = buffers.take();
                    if (!splitter.next(range))
                        return false;
                    if (run.w3c) {
                        range.context = w3c_directive;
                        detail::last_w3c_fields_directive(range.data, w3c_directive);
                    }
                    return true;
                } catch (...) {
                    read_error = std::current_exception();
                    return false;
                }
            },
            [&](detail::TextRange& range, RangeFold& out, const detail::FoldStop& stop) {
                fold_range(run, shards, range, out, stop, buffers, row_buffers);
            },
            [&](std::size_t, RangeFold& out) {
                if (out.attacks)
                    run.attacks->merge(std::move(*out.attacks), r.lines_read);
                detail::add_range_report(r, std::move(out.tally));
                if (out.panels)
                    run.panels->merge(std::move(*out.panels));
                if (out.failed)
                    failed_line = r.lines_read;
            },
            [&](unsigned shard, std::size_t index, RangeFold& out) {
                if (shard < out.batches.size())
                    shards.count(shard, index, std::move(out.batches[shard]));
            });
    } catch (...) {
        splitter.close();
        shards.join_into(run.table);  // what was counted before the failure stays
        run.fail(failed_line);
    }
    splitter.close();
    shards.join_into(run.table);
    if (end == detail::FoldEnd::cancelled)
        return true;
    if (read_error) {
        try {
            std::rethrow_exception(read_error);
        } catch (...) {
            run.fail(r.lines_read + 1);
        }
    }
    return false;
}

}  // namespace

unsigned default_jobs() {
    if (const unsigned n = configured_jobs.load())
        return n;
    return std::max(1u, std::thread::hardware_concurrency());
}

void set_default_jobs(unsigned jobs) {
    configured_jobs.store(std::min(jobs, max_jobs));
}

void process_log_file(const std::string& file_path, UrlTable& url_count,
                      const std::string& log_type, LogRunReport* report) {
    process_log_file(file_path, url_count, log_type, report, ProcessOptions{});
}

bool detail::fold_log_input(detail::InputSource& source, UrlTable& url_count,
                            const std::string& log_type, LogRunReport& r,
                            const ProcessOptions& options) {
    r.file_path = source.path();
    r.log_type = log_type;
    r.compression = detail::compression_name(source.compression());
    const LineParser parser = line_parser_for(log_type);
    r.dispatched = parser != nullptr;
    const FileRun run{source.name(),  log_type, parser, parser && log_type == "iis_log",
                      url_count,      r,        source, options.panels,
                      options.attacks};
    try {
        if (parser)
            state();  // the module state must exist before the first line counts
        if (options.panels)
            detail::zone_offset(options.panels->time_zone, 0);  // a zone it cannot use
    } catch (...) {
        run.fail(0);
    }

    // Without a parser there is nothing to share out: the lines are only read and checked.
    const unsigned jobs =
        parser ? std::min(options.jobs ? options.jobs : default_jobs(), max_jobs) : 1;
    r.jobs = jobs;
    RunControl control(options, source);
    if (jobs <= 1 ? fold_one_pass(run, control) : fold_in_parallel(run, control, options, jobs)) {
        r.cancelled = true;
        return true;
    }
    if (parser == json_parser)
        check_json_lines(run);
    try {
        control.finish(r);
    } catch (...) {
        run.fail(0);
    }
    return false;
}

void process_log_file(const std::string& file_path, UrlTable& url_count,
                      const std::string& log_type, LogRunReport* report,
                      const ProcessOptions& options) {
    LogRunReport local;
    LogRunReport& r = report ? *report : local;
    r = LogRunReport{};
    r.file_path = file_path;
    r.log_type = log_type;
    std::optional<detail::InputSource> source;
    try {
        source.emplace(file_path);
    } catch (const std::exception& e) {
        r.error = e.what();  // names the file already
        throw;
    }
    if (detail::fold_log_input(*source, url_count, log_type, r, options))
        return;
    source->close();
    try {
        // On the run's workers: a large table's walk is the serial tail of a parallel run.
        url_count.global_stats = global_stats_of(url_count, std::max(1u, r.jobs));
    } catch (...) {
        // Totals from an earlier run no longer describe the table: drop them, so that only a
        // completed run leaves "_global_stats" behind.
        url_count.global_stats.reset();
        const FileRun run{source->name(), log_type, nullptr, false, url_count, r, *source};
        run.fail(0);
    }
    r.completed = true;
}

}  // namespace vorlane::lumeno
