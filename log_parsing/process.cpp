// SPDX-License-Identifier: Apache-2.0
// Whole log files: dispatch by log type, per-line failures with their place, and the totals.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "log_parsing/line_reader.h"
#include "log_parsing/lumeno.h"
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
    RunControl(const ProcessOptions& options, const std::string& path, unsigned stride)
        : options_(options), stride_(options.progress_interval.count() > 0 ? stride : 1) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        file_size_ = ec ? 0 : static_cast<std::uint64_t>(size);
        next_ = std::chrono::steady_clock::now() + options.progress_interval;
    }
    bool reporting() const { return static_cast<bool>(options_.progress); }
    bool cancelled() const {
        return options_.cancel && options_.cancel->load(std::memory_order_relaxed);
    }
    // After a line or a range: calls the callback when it is due.
    void step(const LogRunReport& r) {
        if (!options_.progress || ++since_ < stride_)
            return;
        since_ = 0;
        if (options_.progress_interval.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now < next_)
                return;
            next_ = now + options_.progress_interval;
        }
        call(r);
    }
    // The end of a completed run: bytes_read reaches file_size.
    void finish(const LogRunReport& r) {
        if (options_.progress && (!called_ || last_ != r.bytes_read || file_size_ < r.bytes_read))
            call(r);
        if (options_.progress && file_size_ > r.bytes_read) {
            // The file shrank while it was read: the run still ends at 100%.
            file_size_ = r.bytes_read;
            call(r);
        }
    }

private:
    void call(const LogRunReport& r) {
        file_size_ = std::max(file_size_, r.bytes_read);
        called_ = true;
        last_ = r.bytes_read;
        options_.progress(LogProgress{r.bytes_read, file_size_, r.lines_read});
    }

    const ProcessOptions& options_;
    unsigned stride_;
    unsigned since_ = 0;
    std::uint64_t file_size_ = 0;
    std::chrono::steady_clock::time_point next_;
    bool called_ = false;
    std::uint64_t last_ = 0;
};

constexpr std::size_t default_chunk_bytes = 1u << 20;
constexpr unsigned max_jobs = 256;

// At most `n` bytes of valid UTF-8 text, not cutting a character.
std::string utf8_prefix(const std::string& s, std::size_t n) {
    if (s.size() <= n)
        return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Folds one raw line into `table`, counting it in `r` as line `n`. Returns false, having counted
// nothing, when the line is not valid UTF-8. A failing parser's error propagates.
bool fold_line(std::string_view raw, std::string& line, LineParser parser, UrlTable& table,
               const std::string& log_type, LogRunReport& r, std::uint64_t n) {
    if (!text::is_valid_utf8(raw))
        return false;
    detail::normalise_line_into(raw, line);
    if (line.empty())
        ++r.blank_lines;
    if (!parser)
        return true;
    bool parsed;
    try {
        parsed = parser(line, table, log_type);
    } catch (const LimitError& e) {
        ++r.lines_refused;
        if (r.refused_samples.size() < LogRunReport::max_samples)
            r.refused_samples.push_back(
                {n, utf8_prefix(line, LogRunReport::max_refused_text), e.what()});
        return true;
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
            r.skipped_samples.push_back({n, line});
    }
    return true;
}

template <class Key>
void merge_counter(Counter<Key>& into, const Counter<Key>& from) {
    for (const auto& [key, n] : from)
        into.add(key, n);
}

void merge_source(SourceEntry& into, SourceEntry&& from) {
    into.count += from.count;
    merge_counter(into.methods, from.methods);
    merge_counter(into.status_codes, from.status_codes);
    merge_counter(into.ua, from.ua);
    merge_counter(into.sizes, from.sizes);
    merge_counter(into.frontend, from.frontend);
    merge_counter(into.request_time, from.request_time);
    merge_counter(into.backend, from.backend);
    if (into.danger.empty())
        into.danger = std::move(from.danger);
    else
        into.danger.insert(into.danger.end(), std::make_move_iterator(from.danger.begin()),
                           std::make_move_iterator(from.danger.end()));
}

// One URL entry of a range, bound for the shard of its key; `pos` is its place among the URL
// keys of the range in first-seen order.
struct PieceItem {
    OptText key;
    UrlEntry entry;
    std::uint32_t pos;
};

// One line-aligned byte range of the file and what its worker made of it: the range's table,
// cut by key into one piece per shard.
struct Range {
    std::string data;
    std::size_t index = 0;
    std::uint64_t bytes = 0;  // data.size() before it is freed
    std::vector<std::vector<PieceItem>> pieces;
    LogRunReport tally;        // line numbers within the range
    std::exception_ptr error;  // the failure of line tally.lines_read
    bool bad_utf8 = false;     // line tally.lines_read is not valid UTF-8
    bool parsed = false;
    unsigned merged = 0;  // shards that have taken their piece
    bool tallied = false;
};

// The URL entries of one shard of keys, merged from the ranges in file order. first[i] is where
// the i-th key first appeared: (range, place within the range).
struct Shard {
    UrlTable table;
    std::vector<std::pair<std::size_t, std::uint32_t>> first;
    std::size_t next = 0;  // the next range to merge
};

void merge_entry(UrlEntry& dst, UrlEntry&& src) {
    dst.count += src.count;
    dst.danger_count += src.danger_count;
    merge_counter(dst.danger, src.danger);
    for (auto s = src.source_ips.begin(); s != src.source_ips.end(); ++s) {
        auto [d, new_source] = dst.source_ips.try_emplace(s->first);
        if (new_source)
            d.value() = std::move(s.value());
        else
            merge_source(d.value(), std::move(s.value()));
    }
}

// Reads a file in blocks cut just after their last complete line break, so every range but the
// last ends with a whole line. A line longer than a block makes the range longer.
class RangeReader {
public:
    RangeReader(const std::string& path, std::size_t block) : path_(path), block_(block) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_)
            throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    }
    ~RangeReader() { close(); }
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;
    void close() {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
    }

    // The next range into `out`; false at the end of the file. Throws IoError.
    bool next(std::string& out) {
        out.swap(carry_);
        carry_.clear();
        while (!eof_) {
            const std::size_t old = out.size();
            out.resize(old + block_);
            const std::size_t n = std::fread(out.data() + old, 1, block_, file_);
            out.resize(old + n);
            if (n < block_) {
                if (std::ferror(file_))
                    throw IoError("cannot read '" + path_ + "': " + std::strerror(errno));
                eof_ = true;
                break;
            }
            // A CR at the very end may be the first half of a CR LF: cut before it. Only the
            // bytes just read (and a CR held back before them) can hold the break: scanning all
            // of `out` again would make a line without breaks cost quadratic time.
            const std::size_t low = old > 0 ? old - 1 : 0;
            std::size_t i = out.size() - (out.back() == '\r' ? 1 : 0);
            while (i > low && out[i - 1] != '\n' && out[i - 1] != '\r')
                --i;
            if (i > low) {
                carry_.assign(out, i, std::string::npos);
                out.resize(i);
                return true;
            }
        }
        return !out.empty();
    }

private:
    std::string path_;
    std::size_t block_;
    std::FILE* file_ = nullptr;
    bool eof_ = false;
    std::string carry_;
};

// Folds the lines of one range, stopping at the first failure or when an earlier range failed.
void fold_lines(Range& range, UrlTable& table, LineParser parser, const std::string& log_type,
                const std::atomic<std::size_t>& first_failed,
                const std::atomic<std::size_t>& fold_end) {
    const char* p = range.data.data();
    const char* const end = p + range.data.size();
    std::string line;
    while (p < end) {
        if (range.index > first_failed.load(std::memory_order_relaxed) ||
            range.index >= fold_end.load(std::memory_order_relaxed))
            return;  // the run ends before this range: its counts would be dropped anyway
        const auto left = static_cast<std::size_t>(end - p);
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
        const char* stop = lf ? lf : end;
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', stop - p));
        const char* brk = cr ? cr : stop;
        const std::string_view raw(p, static_cast<std::size_t>(brk - p));
        p = brk == end ? end
                       : (*brk == '\r' && brk + 1 < end && brk[1] == '\n' ? brk + 2 : brk + 1);
        const std::uint64_t n = ++range.tally.lines_read;
        try {
            if (!fold_line(raw, line, parser, table, log_type, range.tally, n)) {
                range.bad_utf8 = true;
                return;
            }
        } catch (...) {
            range.error = std::current_exception();
            return;
        }
    }
}

void fold_range(Range& range, std::size_t shards, LineParser parser, const std::string& log_type,
                const std::atomic<std::size_t>& first_failed,
                const std::atomic<std::size_t>& fold_end) {
    UrlTable table;
    fold_lines(range, table, parser, log_type, first_failed, fold_end);
    range.data = std::string();  // the text is no longer needed
    // Sized first: a URL entry's move may throw, so a growing vector would copy whole entries.
    std::vector<std::uint32_t> shard_of(table.urls.size());
    std::vector<std::size_t> sizes(shards, 0);
    const std::hash<OptText> hash;
    std::size_t i = 0;
    for (const auto& [key, entry] : table.urls)
        ++sizes[shard_of[i++] = static_cast<std::uint32_t>(hash(key) % shards)];
    range.pieces.resize(shards);
    for (std::size_t s = 0; s < shards; ++s)
        range.pieces[s].reserve(sizes[s]);
    std::uint32_t pos = 0;
    for (auto it = table.urls.begin(); it != table.urls.end(); ++it, ++pos)
        range.pieces[shard_of[pos]].push_back({it->first, std::move(it.value()), pos});
}

void merge_piece(Shard& shard, std::size_t range_index, std::vector<PieceItem>&& piece) {
    for (PieceItem& item : piece) {
        auto [at, fresh] = shard.table.urls.try_emplace(std::move(item.key));
        if (fresh) {
            at.value() = std::move(item.entry);
            shard.first.emplace_back(range_index, item.pos);
        } else {
            merge_entry(at.value(), std::move(item.entry));
        }
    }
    piece = {};  // freed here, in parallel with the other shards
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

void merge_table(UrlTable& into, UrlTable&& from) {
    for (auto it = from.urls.begin(); it != from.urls.end(); ++it) {
        auto [at, fresh] = into.urls.try_emplace(it->first);
        if (fresh)
            at.value() = std::move(it.value());
        else
            merge_entry(at.value(), std::move(it.value()));
    }
    from.urls.clear();
}

void process_log_file(const std::string& file_path, UrlTable& url_count,
                      const std::string& log_type, LogRunReport* report) {
    process_log_file(file_path, url_count, log_type, report, ProcessOptions{});
}

void process_log_file(const std::string& file_path, UrlTable& url_count,
                      const std::string& log_type, LogRunReport* report,
                      const ProcessOptions& options) {
    LogRunReport local;
    LogRunReport& r = report ? *report : local;
    r = LogRunReport{};
    r.file_path = file_path;
    r.log_type = log_type;
    const LineParser parser = line_parser_for(log_type);
    r.dispatched = parser != nullptr;
    auto fail = [&](std::uint64_t line) {
        r.failed_line = line;
        try {
            rethrow_at(file_path + (line ? ":" + std::to_string(line) : std::string()) + ": ");
        } catch (const std::exception& e) {
            r.error = e.what();
            throw;
        }
    };
    auto fail_utf8 = [&](std::uint64_t line) {
        r.failed_line = line;
        r.error = file_path + ":" + std::to_string(line) + ": not valid UTF-8";
        throw DecodeError(r.error);
    };

    try {
        if (parser)
            state();  // the module state must exist before the first line counts
    } catch (...) {
        fail(0);
    }

    // Without a parser there is nothing to share out: the lines are only read and checked.
    const unsigned jobs =
        parser ? std::min(options.jobs ? options.jobs : default_jobs(), max_jobs) : 1;
    r.jobs = jobs;
    RunControl control(options, file_path, jobs <= 1 ? 32 : 1);
    bool stopped = false;
    if (jobs <= 1) {
        std::optional<detail::LineReader> opened;
        try {
            opened.emplace(file_path);
        } catch (const std::exception& e) {
            r.error = e.what();  // names the file already
            throw;
        }
        detail::LineReader& reader = *opened;
        std::string_view raw;
        std::string line;
        while (true) {
            if (control.cancelled()) {
                stopped = true;
                break;
            }
            try {
                if (!reader.next(raw))
                    break;
            } catch (...) {
                fail(r.lines_read + 1);
            }
            const std::uint64_t n = ++r.lines_read;
            bool decoded;
            try {
                decoded = fold_line(raw, line, parser, url_count, log_type, r, n);
            } catch (...) {
                fail(n);
            }
            if (!decoded)
                fail_utf8(n);
            r.bytes_read = reader.consumed();
            try {
                control.step(r);
            } catch (...) {
                fail(0);
            }
        }
        reader.close();
    } else {
        std::optional<RangeReader> opened;
        try {
            opened.emplace(file_path,
                           options.chunk_bytes ? options.chunk_bytes : default_chunk_bytes);
        } catch (const std::exception& e) {
            r.error = e.what();
            throw;
        }
        RangeReader& reader = *opened;

        // `jobs` workers parse ranges into tables cut by key into shards; `jobs` mergers each
        // fold one shard of every range, in range order, into the shard's table. A key's whole
        // history thus meets in one shard in file order, and the shards' tables are joined into
        // url_count by where each key first appeared.
        const std::size_t shard_count = jobs;
        std::vector<Shard> shards(shard_count);
        std::deque<std::unique_ptr<Range>> pending;  // file order, oldest not yet done
        std::size_t pending_base = 0;                // index of pending.front()
        std::deque<Range*> queue;                    // waiting for a worker
        std::mutex mutex;
        std::condition_variable changed;
        bool closing = false;
        std::atomic<std::size_t> first_failed{SIZE_MAX};
        // A run that may stop early merges only ranges already counted in the report, so that
        // the table never runs ahead of it; fold_end lets workers drop ranges after a stop.
        const bool gated = options.cancel || control.reporting();
        std::size_t merge_end = gated ? 0 : SIZE_MAX;  // under the lock
        std::atomic<std::size_t> fold_end{SIZE_MAX};
        std::exception_ptr progress_error;
        std::size_t produced = 0;  // ranges handed out
        const std::size_t max_pending = 3 * static_cast<std::size_t>(jobs);

        // Declared before `join`: its destructor wakes the mergers, which call this.
        auto range_at = [&](std::size_t index) -> Range* {  // under the lock
            return index >= pending_base && index - pending_base < pending.size()
                       ? pending[index - pending_base].get()
                       : nullptr;
        };
        std::vector<std::thread> threads;
        struct Join {  // every exit from here, a throw included, stops and joins the threads
            std::vector<std::thread>& threads;
            std::mutex& mutex;
            std::condition_variable& changed;
            bool& closing;
            std::atomic<std::size_t>& first_failed;
            ~Join() {
                {
                    std::lock_guard lock(mutex);
                    closing = true;
                    first_failed.store(0);
                }
                changed.notify_all();
                for (auto& t : threads)
                    t.join();
            }
        } join{threads, mutex, changed, closing, first_failed};
        for (unsigned i = 0; i < jobs; ++i)
            threads.emplace_back([&] {
                while (true) {
                    Range* range;
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return closing || !queue.empty(); });
                        if (closing)
                            return;
                        range = queue.front();
                        queue.pop_front();
                    }
                    try {
                        fold_range(*range, shard_count, parser, log_type, first_failed, fold_end);
                    } catch (...) {  // out of memory while cutting the table
                        range->error = std::current_exception();
                        range->pieces.assign(shard_count, {});
                    }
                    if (range->error || range->bad_utf8) {
                        std::size_t seen = first_failed.load();
                        while (range->index < seen &&
                               !first_failed.compare_exchange_weak(seen, range->index)) {
                        }
                    }
                    {
                        std::lock_guard lock(mutex);
                        range->parsed = true;
                    }
                    changed.notify_all();
                }
            });
        for (std::size_t s = 0; s < shard_count; ++s)
            threads.emplace_back([&, s] {
                Shard& shard = shards[s];
                while (true) {
                    Range* range;
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] {
                            const Range* next = range_at(shard.next);
                            return closing || (next && next->parsed && shard.next < merge_end &&
                                               shard.next <= first_failed.load());
                        });
                        if (closing)
                            return;
                        range = range_at(shard.next);
                    }
                    merge_piece(shard, range->index, std::move(range->pieces[s]));
                    {
                        std::lock_guard lock(mutex);
                        ++range->merged;
                        ++shard.next;
                    }
                    changed.notify_all();
                }
            });

        // The coordinator reads ranges, adds up the line counts of parsed ranges in order and
        // drops ranges every shard has taken. Returns the first failed range once it and every
        // range before it are merged, or nullptr once all `produced` ranges are.
        std::optional<std::size_t> failed_range;
        auto stop = [&] {  // under the lock
            stopped = true;
            fold_end.store(merge_end);
        };
        auto settle = [&](bool until_done) {
            std::unique_lock lock(mutex);
            while (true) {
                if (!stopped && !failed_range && control.cancelled())
                    stop();
                for (std::size_t i = 0; i < pending.size() && !stopped; ++i) {
                    Range& range = *pending[i];
                    if (!range.parsed || (failed_range && range.index > *failed_range))
                        break;
                    if (range.tallied)
                        continue;
                    range.tallied = true;
                    if (gated)
                        merge_end = range.index + 1;
                    r.bytes_read += range.bytes;
                    const std::uint64_t base = r.lines_read;
                    r.lines_read += range.tally.lines_read;
                    r.lines_parsed += range.tally.lines_parsed;
                    r.lines_skipped += range.tally.lines_skipped;
                    r.blank_lines += range.tally.blank_lines;
                    r.comment_lines += range.tally.comment_lines;
                    for (auto& sample : range.tally.skipped_samples)
                        if (r.skipped_samples.size() < LogRunReport::max_samples)
                            r.skipped_samples.push_back(
                                {base + sample.line_number, std::move(sample.text)});
                    r.lines_refused += range.tally.lines_refused;
                    for (auto& sample : range.tally.refused_samples)
                        if (r.refused_samples.size() < LogRunReport::max_samples)
                            r.refused_samples.push_back({base + sample.line_number,
                                                         std::move(sample.text),
                                                         std::move(sample.reason)});
                    if (range.error || range.bad_utf8) {
                        failed_range = range.index;
                        break;
                    }
                    if (control.reporting()) {
                        lock.unlock();  // only this thread changes `pending`
                        changed.notify_all();
                        try {
                            control.step(r);
                        } catch (...) {
                            progress_error = std::current_exception();
                        }
                        lock.lock();
                        if (progress_error)
                            stop();
                    }
                    if (!stopped && control.cancelled())
                        stop();
                }
                if (gated)
                    changed.notify_all();
                while (!pending.empty() && pending.front()->merged == shard_count &&
                       pending.front()->tallied && pending.front()->index != failed_range) {
                    pending.pop_front();
                    ++pending_base;
                }
                const std::size_t end =
                    failed_range ? *failed_range + 1 : (stopped ? merge_end : produced);
                const bool all_merged = std::all_of(
                    shards.begin(), shards.end(), [&](const Shard& sh) { return sh.next == end; });
                if (all_merged && (failed_range || stopped || until_done))
                    return;
                if (!until_done && !failed_range && !stopped && pending.size() < max_pending)
                    return;
                if (options.cancel)  // a cancel from another thread wakes nobody
                    changed.wait_for(lock, std::chrono::milliseconds(20));
                else
                    changed.wait(lock);
            }
        };

        std::exception_ptr read_error;
        while (true) {
            settle(false);
            if (failed_range || stopped)
                break;
            auto range = std::make_unique<Range>();
            range->index = produced;
            bool more;
            try {
                more = reader.next(range->data);
                range->bytes = range->data.size();
            } catch (...) {
                read_error = std::current_exception();
                break;
            }
            if (!more)
                break;
            {
                std::lock_guard lock(mutex);
                queue.push_back(range.get());
                pending.push_back(std::move(range));
                ++produced;
            }
            changed.notify_all();
        }
        if (!failed_range && !stopped)
            settle(true);
        reader.close();

        // Join the shards into url_count in order of first appearance.
        std::vector<std::size_t> at(shard_count, 0);
        while (true) {
            std::size_t best = shard_count;
            for (std::size_t s = 0; s < shard_count; ++s)
                if (at[s] < shards[s].first.size() &&
                    (best == shard_count || shards[s].first[at[s]] < shards[best].first[at[best]]))
                    best = s;
            if (best == shard_count)
                break;
            auto it = shards[best].table.urls.begin() + static_cast<std::ptrdiff_t>(at[best]++);
            auto [into, fresh] = url_count.urls.try_emplace(it->first);
            if (fresh)
                into.value() = std::move(it.value());
            else
                merge_entry(into.value(), std::move(it.value()));
        }

        if (failed_range) {
            Range& range = *range_at(*failed_range);
            if (range.bad_utf8)
                fail_utf8(r.lines_read);
            try {
                std::rethrow_exception(range.error);
            } catch (...) {
                fail(r.lines_read);
            }
        }
        if (progress_error) {
            try {
                std::rethrow_exception(progress_error);
            } catch (...) {
                fail(0);
            }
        }
        if (read_error && !stopped) {
            try {
                std::rethrow_exception(read_error);
            } catch (...) {
                fail(r.lines_read + 1);
            }
        }
    }

    if (stopped) {
        r.cancelled = true;
        return;
    }
    try {
        control.finish(r);
    } catch (...) {
        fail(0);
    }
    try {
        url_count.global_stats = compute_global_stats(url_count);
    } catch (...) {
        // Totals from an earlier run no longer describe the table: drop them, so that only a
        // completed run leaves "_global_stats" behind.
        url_count.global_stats.reset();
        fail(0);
    }
    r.completed = true;
}

}  // namespace vorlane::lumeno
