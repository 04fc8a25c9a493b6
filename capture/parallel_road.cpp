// SPDX-License-Identifier: Apache-2.0
// The message road over pieces of a capture: per-piece frame passes merged in frame order.

#include "capture/parallel_road.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/line_loop.h"
#include "capture/process.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;

// The private folder of the pieces, removed with everything in it however the run ends.
class PieceFolder {
public:
    explicit PieceFolder(fs::path parent) {
        if (parent.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            parent = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
        }
        std::string pattern = (parent / "vorlane-pieces-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw IoError("cannot make a folder for the capture's pieces in '" + parent.string() +
                          "': " + std::strerror(errno));
        path_ = pattern;
    }
    ~PieceFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PieceFolder(const PieceFolder&) = delete;
    PieceFolder& operator=(const PieceFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Where the frame-pass fields that hold frame or stream numbers stand in its line.
struct FieldPlaces {
    std::size_t frame = 0, stream = 0, request_in = 0;
};

FieldPlaces field_places(const std::vector<std::string>& argv) {
    FieldPlaces at;
    bool frame = false, stream = false, request_in = false;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "-e")
            continue;
        const std::string& f = argv[i + 1];
        if (f == "frame.number")
            at.frame = k, frame = true;
        else if (f == "tcp.stream")
            at.stream = k, stream = true;
        else if (f == "http.request_in")
            at.request_in = k, request_in = true;
        ++k;
    }
    if (!frame || !stream || !request_in)
        throw Error("the frame pass does not print frame.number, tcp.stream and http.request_in");
    return at;
}

bool parse_number(std::string_view s, std::uint64_t& n) {
    if (s.empty() || s.size() > 19)
        return false;
    n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// Replaces every occurrence (form-feed apart) of a field value by what `map` gives; a value it
// does not know stays.
template <typename Map>
void remap_occurrences(std::string_view value, std::string& out, Map&& map) {
    for (std::size_t from = 0; from <= value.size();) {
        std::size_t to = value.find('\f', from);
        if (to == std::string_view::npos)
            to = value.size();
        const std::string_view v = value.substr(from, to - from);
        if (const auto n = map(v))
            out += std::to_string(*n);
        else
            out += v;
        if (to < value.size())
            out += '\f';
        from = to + 1;
    }
}

// The piece's frame-pass line with the whole capture's numbers; `frame` gets the original
// frame number (0 when the line has none).
std::string remap_frame_line(const std::string& line, const PieceMap& map, const FieldPlaces& at,
                             std::uint64_t& frame, std::uint64_t* local = nullptr) {
    frame = 0;
    std::string out;
    out.reserve(line.size() + 16);
    std::size_t start = 0;
    for (std::size_t k = 0;; ++k) {
        std::size_t end = line.find('\t', start);
        const bool last = end == std::string::npos;
        if (last)
            end = line.size();
        std::string_view value(line.data() + start, end - start);
        std::string_view ending;
        if (last && value.ends_with('\n')) {
            value.remove_suffix(1);
            ending = "\n";
        }
        if (k == at.frame) {
            if (const auto n = map.frame(value)) {
                frame = *n;
                if (local)
                    *local = std::strtoull(std::string(value).c_str(), nullptr, 10);
            }
            remap_occurrences(value, out, [&](std::string_view v) { return map.frame(v); });
        } else if (k == at.request_in) {
            remap_occurrences(value, out, [&](std::string_view v) { return map.frame(v); });
        } else if (k == at.stream) {
            remap_occurrences(value, out, [&](std::string_view v) { return map.stream(v); });
        } else {
            out += value;
        }
        out += ending;
        if (last)
            break;
        out += '\t';
        start = end + 1;
    }
    return out;
}

// Rewrites the frame numbers under `key` in a detail-pass (JSON) line: "key":"N" or
// "key":["N",...]. A key is only matched where a key can stand (after "{" or ","), never
// inside a text, where its quotes would be escaped.
void remap_json_frames(std::string& line, std::string_view key, const PieceMap& map) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = line.find(pattern); at != std::string::npos;
         at = line.find(pattern, at + 1)) {
        if (at == 0 || (line[at - 1] != '{' && line[at - 1] != ','))
            continue;
        std::size_t p = at + pattern.size();
        const bool list = p < line.size() && line[p] == '[';
        if (list)
            ++p;
        out.append(line, copied, p - copied);
        copied = p;
        while (p < line.size() && line[p] == '"') {
            const std::size_t close = line.find('"', p + 1);
            if (close == std::string::npos)
                break;
            const std::string_view v(line.data() + p + 1, close - p - 1);
            out += '"';
            if (const auto n = map.frame(v))
                out += std::to_string(*n);
            else
                out += v;
            out += '"';
            p = close + 1;
            copied = p;
            if (!list || p >= line.size() || line[p] != ',')
                break;
            out += ',';
            copied = ++p;
        }
    }
    if (copied == 0)
        return;
    out.append(line, copied, std::string::npos);
    line = std::move(out);
}

// A line of a piece's frame pass, rewritten, with its original frame number.
struct PieceLine {
    std::string line;
    std::uint64_t frame = 0;
    std::uint64_t local = 0;  // the piece's own number of the frame
    bool undecodable = false;
    std::string error;  // the decoder's message when the line's bytes were all lost
};

// One piece's frame pass, read on a thread of its own into a bounded queue.
class PieceRun {
public:
    PieceRun(std::vector<std::string> argv, const PieceMap& map, const FieldPlaces& at)
        : argv_(std::move(argv)), map_(map), at_(at) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Ends the pass early; the queue stops filling.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        space_.notify_all();
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // The next line, or false at the end of the pass. While the pass writes nothing, calls
    // `idle` about every 100 ms; when it returns true, gives up waiting (false).
    template <typename Idle>
    bool next(PieceLine& out, Idle&& idle) {
        std::unique_lock lock(mutex_);
        while (!ready_.wait_for(lock, std::chrono::milliseconds(100),
                                [&] { return !queue_.empty() || finished_; })) {
            lock.unlock();
            const bool give_up = idle();
            lock.lock();
            if (give_up)
                return false;
        }
        if (queue_.empty())
            return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return true;
    }
    // Valid after join.
    int exit_status() const { return exit_status_; }
    const std::string& stderr_tail() const { return stderr_tail_; }
    const std::string& start_error() const { return start_error_; }

private:
    static constexpr std::size_t queue_limit = 4096;

    void push(PieceLine&& line) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < queue_limit || stopped_; });
        if (stopped_)
            return;
        queue_.push_back(std::move(line));
        ready_.notify_one();
    }

    void run() {
        try {
            // Started here: the child is tied to the thread that reads it.
            auto process = Process::start(argv_);
            process->set_idle_handler([&] {
                std::lock_guard lock(mutex_);
                if (stopped_)
                    process->terminate();
            });
            std::string raw;
            std::uint64_t last_frame = 0;
            while (true) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopped_) {
                        process->terminate();
                        break;
                    }
                }
                raw.clear();
                PieceLine item;
                try {
                    if (!process->read_line(raw))
                        break;
                } catch (const DecodeError& e) {
                    item.undecodable = true;
                    if (raw.empty())
                        item.error = e.what();
                    else
                        raw = text::utf8_lossy(raw);
                }
                if (!raw.empty())
                    item.line = remap_frame_line(raw, map_, at_, item.frame, &item.local);
                // A line without a frame number keeps its place after the one before it.
                if (item.frame == 0)
                    item.frame = last_frame;
                last_frame = item.frame;
                push(std::move(item));
            }
            process->set_idle_handler(nullptr);
            exit_status_ = process->wait();
            stderr_tail_ = process->stderr_tail();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    std::vector<std::string> argv_;
    const PieceMap& map_;
    FieldPlaces at_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<PieceLine> queue_;
    bool stopped_ = false, finished_ = false;
    int exit_status_ = 0;
    std::string stderr_tail_, start_error_;
};

// The pieces' frame passes as one line source, in the capture's frame order: each piece
// prints its frames in order, so the smallest head comes next.
class MergedLines {
public:
    explicit MergedLines(std::vector<std::unique_ptr<PieceRun>>& runs)
        : runs_(runs), heads_(runs.size()), live_(runs.size(), false) {}

    bool read_line(std::string& line) {
        if (!primed_) {
            primed_ = true;
            for (std::size_t k = 0; k < runs_.size(); ++k)
                live_[k] = runs_[k]->next(heads_[k], idle());
        }
        std::size_t pick = runs_.size();
        for (std::size_t k = 0; k < runs_.size(); ++k)
            if (live_[k] && (pick == runs_.size() || heads_[k].frame < heads_[pick].frame))
                pick = k;
        if (pick == runs_.size() || terminated_)
            return false;
        PieceLine item = std::move(heads_[pick]);
        live_[pick] = runs_[pick]->next(heads_[pick], idle());
        piece_ = pick;
        frame_ = item.frame;
        local_ = item.local;
        line = std::move(item.line);
        if (item.undecodable)
            throw DecodeError(item.error.empty() ? "a line of the dissector is not UTF-8"
                                                 : item.error);
        return true;
    }
    void set_idle_handler(std::function<void()> handler) { on_idle_ = std::move(handler); }
    void terminate() {
        terminated_ = true;
        for (auto& r : runs_)
            r->stop();
    }

    // The line read last: its piece, its original frame number and the piece's own one.
    std::size_t piece() const { return piece_; }
    std::uint64_t frame() const { return frame_; }
    std::uint64_t local() const { return local_; }

private:
    std::function<bool()> idle() {
        return [this] {
            if (on_idle_)
                on_idle_();
            return terminated_;
        };
    }

    std::vector<std::unique_ptr<PieceRun>>& runs_;
    std::vector<PieceLine> heads_;
    std::vector<bool> live_;
    bool primed_ = false, terminated_ = false;
    std::function<void()> on_idle_;
    std::size_t piece_ = 0;
    std::uint64_t frame_ = 0, local_ = 0;
};

}  // namespace

std::optional<std::uint64_t> PieceMap::frame(std::string_view local) const {
    std::uint64_t n = 0;
    if (!parse_number(local, n) || n == 0 || n > frames.size())
        return std::nullopt;
    return frames[n - 1];
}

std::optional<std::uint64_t> PieceMap::stream(std::string_view local) const {
    std::uint64_t n = 0;
    if (!parse_number(local, n) || n >= streams.size())
        return std::nullopt;
    return streams[n];
}

std::string whole_capture_frame_line(const std::string& line, const PieceMap& map,
                                     std::uint64_t& frame) {
    static const FieldPlaces at =
        field_places(frame_pass_command("tshark", "capture", std::nullopt));
    return remap_frame_line(line, map, at, frame);
}

void whole_capture_detail_line(std::string& line, const PieceMap& map) {
    remap_json_frames(line, "frame_frame_number", map);
    remap_json_frames(line, "http_http_request_in", map);
}

RunResult run_messages_parallel(const std::string& traffic_file, const OptText& sslkeylogfile,
                                UrlTable& url_count, const SessionListPtr& session_data,
                                const RunOptions& options, const MessageRoadOptions& road,
                                const ParallelOptions& parallel) {
    check_capture(traffic_file);
    if (sslkeylogfile && !sslkeylogfile->empty())
        check_keylog(*sslkeylogfile);
    const auto& tshark = state().tshark;
    if (!tshark)
        throw Error("no dissector path is defined for this operating system ('tshark' is unset)");
    // The commands are built first, so a bad option fails before any splitting.
    const FieldPlaces at =
        field_places(frame_pass_command(*tshark, traffic_file, sslkeylogfile, road));
    auto one_process = [&](std::string why) {
        RunResult r =
            run_messages(traffic_file, sslkeylogfile, url_count, session_data, options, road);
        r.unsplit_reason = std::move(why);
        return r;
    };
    if (parallel.jobs < 2)
        return one_process("one job was asked for");

    PieceFolder folder(parallel.temp_folder);
    SplitOptions split_options;
    split_options.pieces = std::min(parallel.jobs, 1024u);
    split_options.force = parallel.force;
    const SplitResult split = split_capture(traffic_file, folder.path(), split_options);
    if (!split.split())
        return one_process(split.reason);
    if (split.stray_frames > 0)
        return one_process("'" + traffic_file + "' has " + std::to_string(split.stray_frames) +
                           " frames whose TCP conversation lies in another piece");

    const std::size_t n = split.pieces.size();
    std::vector<PieceMap> maps(n);
    for (std::size_t k = 0; k < n; ++k) {
        maps[k].streams = split.pieces[k].streams;
        maps[k].frames.reserve(split.pieces[k].packets);
        FrameNumberReader reader(split.pieces[k].frames);
        while (const auto f = reader.next())
            maps[k].frames.push_back(*f);
    }
    std::vector<std::unique_ptr<PieceRun>> runs;
    std::vector<detail::DetailPass> details;
    details.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string piece = split.pieces[k].capture.string();
        runs.push_back(std::make_unique<PieceRun>(
            frame_pass_command(*tshark, piece, sslkeylogfile, road), maps[k], at));
        details.emplace_back(
            detail_pass_command(*tshark, piece, sslkeylogfile, road),
            [&map = maps[k]](std::string& line) { whole_capture_detail_line(line, map); });
    }
    // However the run ends, no reader thread outlives it.
    struct Joiner {
        std::vector<std::unique_ptr<PieceRun>>& runs;
        ~Joiner() {
            for (auto& r : runs)
                r->stop();
            for (auto& r : runs)
                r->join();
        }
    } joiner{runs};
    for (auto& r : runs)
        r->start();

    MergedLines lines(runs);
    auto cancelled = [&] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };
    // The reader asks for the detail of the frame it is reading: the line just merged.
    DetailSource detail = [&](std::uint64_t wanted) -> std::optional<std::string> {
        if (wanted == 0 || wanted != lines.frame() || lines.local() == 0)
            return std::nullopt;
        return details[lines.piece()].find(lines.local(), cancelled);
    };
    const BodyForm form = options.body_form ? *options.body_form : dissector_body_form();
    MessageReader reader(url_count, session_data, form, detail);
    RunResult result;
    detail::consume(
        lines, options, result,
        [&](const std::string& line, std::vector<HttpRecord>& out) { reader.read_line(line, out); },
        [&] {
            for (auto& d : details)
                d.end_early();
        });
    for (auto& r : runs)
        r->stop();
    for (auto& r : runs)
        r->join();
    for (std::size_t k = 0; k < n; ++k) {
        if (!runs[k]->start_error().empty())
            throw IoError("cannot start the dissector on piece " + std::to_string(k) + " of '" +
                          traffic_file + "': " + runs[k]->start_error());
        if (result.exit_status == 0 && runs[k]->exit_status() != 0) {
            result.exit_status = runs[k]->exit_status();
            result.dissector_error = runs[k]->stderr_tail();
        }
    }
    for (auto& d : details)
        d.finish(result);
    result.messages = reader.counts();
    return result;
}

}  // namespace vorlane::tarvik
