// SPDX-License-Identifier: Apache-2.0
// The message road over pieces of a capture: per-piece frame passes merged in frame order.

#include "capture/parallel_road.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "capture/line_loop.h"
#include "capture/process.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;

// The folders of runs still going, for remove_piece_folders() in a signal handler: fixed slots
// of plain characters, as a handler may neither allocate nor lock.
constexpr std::size_t folder_slots = 32;
constexpr std::size_t folder_path_room = 4096;
struct FolderSlot {
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    char path[folder_path_room] = {};
};
FolderSlot folder_slot[folder_slots];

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
        // A folder whose path does not fit a slot is still removed by this object, only not
        // from a signal handler.
        if (pattern.size() + 32 < folder_path_room)
            for (std::size_t k = 0; k < folder_slots; ++k) {
                bool expected = false;
                if (folder_slot[k].used.compare_exchange_strong(expected, true)) {
                    std::memcpy(folder_slot[k].path, pattern.c_str(), pattern.size() + 1);
                    folder_slot[k].ready.store(true);
                    slot_ = k;
                    break;
                }
            }
    }
    ~PieceFolder() {
        if (slot_ < folder_slots) {
            folder_slot[slot_].ready.store(false);
            folder_slot[slot_].used.store(false);
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PieceFolder(const PieceFolder&) = delete;
    PieceFolder& operator=(const PieceFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::size_t slot_ = folder_slots;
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

// A packet of a piece with the whole capture's numbers, or the error that ended the piece.
struct PiecePacket {
    Packet packet;
    std::uint64_t frame = 0;
    std::exception_ptr error;
};

// One piece's dissector, read on a thread of its own into a bounded queue. `body` runs on that
// thread (a child process is tied to the thread that reads it) and pushes the piece's items.
template <typename Item>
class PieceWorker {
public:
    PieceWorker(std::function<void(PieceWorker&)> body, std::size_t queue_limit)
        : body_(std::move(body)), queue_limit_(queue_limit) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Ends the piece early; the queue stops filling.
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
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // From the body: waits for room in the queue; false once the piece was stopped.
    bool push(Item&& item) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < queue_limit_ || stopped_; });
        if (stopped_)
            return false;
        queue_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // The next item, or false at the end of the piece. While the piece gives nothing, calls
    // `idle` about every 100 ms; when it returns true, gives up waiting (false).
    bool next(Item& out, const std::function<bool()>& idle) {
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
    // Set by the body; read after join.
    int exit_status = 0;
    std::string stderr_tail, start_error;

private:
    void run() {
        try {
            body_(*this);
        } catch (const std::exception& e) {
            start_error = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    std::function<void(PieceWorker&)> body_;
    std::size_t queue_limit_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Item> queue_;
    bool stopped_ = false, finished_ = false;
};

// Starts the workers and, however the run ends, stops and joins them.
template <typename Item>
struct Workers {
    std::vector<std::unique_ptr<PieceWorker<Item>>> all;

    void start() {
        for (auto& w : all)
            w->start();
    }
    void stop_and_join() {
        for (auto& w : all)
            w->stop();
        for (auto& w : all)
            w->join();
    }
    ~Workers() { stop_and_join(); }
};

// The pieces' items in the capture's frame order: each piece gives its frames in order, so
// the smallest head comes next.
template <typename Item>
class Merge {
public:
    explicit Merge(std::vector<std::unique_ptr<PieceWorker<Item>>>& workers)
        : workers_(workers), heads_(workers.size()), live_(workers.size(), false) {}

    // The next item and its piece; false at the end, or when `idle` gave up waiting.
    bool next(Item& out, std::size_t& piece, const std::function<bool()>& idle) {
        const std::size_t n = workers_.size();
        if (!primed_) {
            primed_ = true;
            for (std::size_t k = 0; k < n; ++k)
                live_[k] = workers_[k]->next(heads_[k], idle);
        }
        std::size_t pick = n;
        for (std::size_t k = 0; k < n; ++k)
            if (live_[k] && (pick == n || heads_[k].frame < heads_[pick].frame))
                pick = k;
        if (pick == n)
            return false;
        out = std::move(heads_[pick]);
        live_[pick] = workers_[pick]->next(heads_[pick], idle);
        piece = pick;
        return true;
    }

private:
    std::vector<std::unique_ptr<PieceWorker<Item>>>& workers_;
    std::vector<Item> heads_;
    std::vector<bool> live_;
    bool primed_ = false;
};

// The pieces' frame passes as one line source for the road's loop.
class MergedLines {
public:
    explicit MergedLines(std::vector<std::unique_ptr<PieceWorker<PieceLine>>>& workers)
        : workers_(workers), merge_(workers) {}

    bool read_line(std::string& line) {
        PieceLine item;
        if (terminated_ || !merge_.next(item, piece_, [this] {
                if (on_idle_)
                    on_idle_();
                return terminated_;
            }))
            return false;
        if (terminated_)
            return false;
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
        for (auto& w : workers_)
            w->stop();
    }

    // The line read last: its piece, its original frame number and the piece's own one.
    std::size_t piece() const { return piece_; }
    std::uint64_t frame() const { return frame_; }
    std::uint64_t local() const { return local_; }

private:
    std::vector<std::unique_ptr<PieceWorker<PieceLine>>>& workers_;
    Merge<PieceLine> merge_;
    bool terminated_ = false;
    std::function<void()> on_idle_;
    std::size_t piece_ = 0;
    std::uint64_t frame_ = 0, local_ = 0;
};

// A capture split into pieces in a private folder, with each piece's numbers read back; no
// pieces when the capture cannot be split soundly (`reason` says why).
struct SplitPieces {
    std::optional<PieceFolder> folder;
    std::vector<SplitPiece> pieces;
    std::vector<PieceMap> maps;
    std::string reason;
    bool too_small = false;

    SplitPieces(const std::string& traffic_file, const ParallelOptions& parallel) {
        SplitResult split;
        // A capture the splitter cannot open, or pieces it cannot write, leave the capture to
        // one dissector, which says for itself what it makes of the file.
        try {
            folder.emplace(parallel.temp_folder);
            SplitOptions options;
            options.pieces = std::min(parallel.jobs, 1024u);
            options.force = parallel.force;
            split = split_capture(traffic_file, folder->path(), options);
        } catch (const IoError& e) {
            reason = e.what();
            folder.reset();
            return;
        }
        if (!split.split()) {
            reason = split.reason;
            too_small = split.refusal == SplitRefusal::too_small;
            return;
        }
        if (split.stray_frames > 0) {
            reason = "'" + traffic_file + "' has " + std::to_string(split.stray_frames) +
                     " frames whose TCP conversation lies in another piece";
            return;
        }
        pieces = std::move(split.pieces);
        maps.resize(pieces.size());
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            maps[k].streams = pieces[k].streams;
            maps[k].frames.reserve(pieces[k].packets);
            FrameNumberReader reader(pieces[k].frames);
            while (const auto f = reader.next())
                maps[k].frames.push_back(*f);
        }
    }
    bool split() const { return !pieces.empty(); }
};

// The body of a frame-pass worker: the piece's lines, rewritten, into the queue.
std::function<void(PieceWorker<PieceLine>&)> frame_pass_body(std::vector<std::string> argv,
                                                             const PieceMap& map,
                                                             const FieldPlaces& at) {
    return [argv = std::move(argv), &map, at](PieceWorker<PieceLine>& worker) {
        auto process = Process::start(argv);
        process->set_idle_handler([&] {
            if (worker.stopped())
                process->terminate();
        });
        std::string raw;
        std::uint64_t last_frame = 0;
        while (!worker.stopped()) {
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
                item.line = remap_frame_line(raw, map, at, item.frame, &item.local);
            // A line without a frame number keeps its place after the one before it.
            if (item.frame == 0)
                item.frame = last_frame;
            last_frame = item.frame;
            if (!worker.push(std::move(item)))
                break;
        }
        if (worker.stopped())
            process->terminate();
        process->set_idle_handler(nullptr);
        worker.exit_status = process->wait();
        worker.stderr_tail = process->stderr_tail();
    };
}

// Gives a piece's packet the whole capture's frame and TCP stream numbers.
void whole_capture_packet(Packet& packet, const PieceMap& map) {
    if (packet.number > 0 && packet.number <= map.frames.size())
        packet.number = map.frames[packet.number - 1];
    for (PacketLayer& layer : packet.layers)
        for (PacketField& field : layer.fields)
            if (field.name == "tcp.stream")
                if (const auto n = map.stream(field.show))
                    field.show = std::to_string(*n);
}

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
    auto one_process = [&](std::string why, bool too_small = false) {
        RunResult r =
            run_messages(traffic_file, sslkeylogfile, url_count, session_data, options, road);
        r.unsplit_reason = std::move(why);
        r.unsplit_too_small = too_small;
        return r;
    };
    if (parallel.jobs < 2)
        return one_process("one job was asked for");

    SplitPieces split(traffic_file, parallel);
    if (!split.split())
        return one_process(split.reason, split.too_small);
    const std::size_t n = split.pieces.size();
    const std::vector<PieceMap>& maps = split.maps;
    Workers<PieceLine> runs;
    std::vector<detail::DetailPass> details;
    details.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string piece = split.pieces[k].capture.string();
        runs.all.push_back(std::make_unique<PieceWorker<PieceLine>>(
            frame_pass_body(frame_pass_command(*tshark, piece, sslkeylogfile, road), maps[k], at),
            4096));
        details.emplace_back(
            detail_pass_command(*tshark, piece, sslkeylogfile, road),
            [&map = maps[k]](std::string& line) { whole_capture_detail_line(line, map); });
    }
    runs.start();

    MergedLines lines(runs.all);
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
    runs.stop_and_join();
    for (std::size_t k = 0; k < n; ++k) {
        const auto& run = *runs.all[k];
        if (!run.start_error.empty())
            throw IoError("cannot start the dissector on piece " + std::to_string(k) + " of '" +
                          traffic_file + "': " + run.start_error);
        if (result.exit_status == 0 && run.exit_status != 0) {
            result.exit_status = run.exit_status;
            result.dissector_error = run.stderr_tail;
        }
    }
    for (auto& d : details)
        d.finish(result);
    result.messages = reader.counts();
    result.pieces = static_cast<unsigned>(n);
    return result;
}

struct ParallelPacketReader::Impl {
    std::optional<PacketReader> single;
    std::optional<SplitPieces> split;
    Workers<PiecePacket> workers;
    std::optional<Merge<PiecePacket>> merge;
    std::function<void()> on_idle;
    bool terminated = false;
    std::string unsplit_reason;
    bool unsplit_too_small = false;
};

ParallelPacketReader::ParallelPacketReader(const std::string& traffic_file,
                                           const PacketReaderOptions& options,
                                           const ParallelOptions& parallel)
    : impl_(std::make_unique<Impl>()) {
    check_capture(traffic_file);
    // Built first, so a module without a dissector fails before any splitting.
    (void)pdml_command(state().tshark, traffic_file, options);
    Impl& m = *impl_;
    if (parallel.jobs < 2) {
        m.unsplit_reason = "one job was asked for";
    } else {
        m.split.emplace(traffic_file, parallel);
        if (!m.split->split()) {
            m.unsplit_reason = m.split->reason;
            m.unsplit_too_small = m.split->too_small;
        }
    }
    if (!m.unsplit_reason.empty()) {
        m.split.reset();
        m.single.emplace(traffic_file, options);
        return;
    }
    for (std::size_t k = 0; k < m.split->pieces.size(); ++k) {
        auto body = [argv =
                         pdml_command(state().tshark, m.split->pieces[k].capture.string(), options),
                     &map = m.split->maps[k], traffic_file,
                     selection = options.selection](PieceWorker<PiecePacket>& worker) {
            PacketReader reader(Process::start(argv), traffic_file, selection);
            reader.set_idle_handler([&] {
                if (worker.stopped())
                    reader.terminate();
            });
            std::uint64_t last_frame = 0;
            try {
                while (!worker.stopped()) {
                    PiecePacket item;
                    if (!reader.next(item.packet))
                        break;
                    whole_capture_packet(item.packet, map);
                    item.frame = last_frame = item.packet.number;
                    if (!worker.push(std::move(item)))
                        break;
                }
            } catch (const std::exception&) {
                // The error takes the place after the piece's last packet.
                PiecePacket item;
                item.frame = last_frame;
                item.error = std::current_exception();
                worker.push(std::move(item));
            }
            if (worker.stopped())
                reader.terminate();
            reader.set_idle_handler(nullptr);
        };
        // A packet object is far larger than a line: fewer wait in each queue.
        m.workers.all.push_back(std::make_unique<PieceWorker<PiecePacket>>(std::move(body), 256));
    }
    m.merge.emplace(m.workers.all);
    m.workers.start();
}

ParallelPacketReader::~ParallelPacketReader() = default;

bool ParallelPacketReader::next(Packet& out) {
    Impl& m = *impl_;
    if (m.single)
        return m.single->next(out);
    if (m.terminated)
        return false;
    PiecePacket item;
    std::size_t piece = 0;
    const bool got = m.merge->next(item, piece, [&m] {
        if (m.on_idle)
            m.on_idle();
        return m.terminated;
    });
    if (!got || m.terminated) {
        if (!m.terminated)
            for (std::size_t k = 0; k < m.workers.all.size(); ++k)
                if (!m.workers.all[k]->start_error.empty())
                    throw IoError("cannot start the dissector on piece " + std::to_string(k) +
                                  ": " + m.workers.all[k]->start_error);
        return false;
    }
    if (item.error)
        std::rethrow_exception(item.error);
    out = std::move(item.packet);
    return true;
}

void ParallelPacketReader::set_idle_handler(std::function<void()> handler) {
    if (impl_->single)
        impl_->single->set_idle_handler(std::move(handler));
    else
        impl_->on_idle = std::move(handler);
}

void ParallelPacketReader::terminate() {
    Impl& m = *impl_;
    if (m.single) {
        m.single->terminate();
        return;
    }
    m.terminated = true;
    for (auto& w : m.workers.all)
        w->stop();
}

const std::string& ParallelPacketReader::unsplit_reason() const {
    return impl_->unsplit_reason;
}

bool ParallelPacketReader::unsplit_too_small() const {
    return impl_->unsplit_too_small;
}

unsigned ParallelPacketReader::pieces() const {
    return impl_->single ? 1u : static_cast<unsigned>(impl_->workers.all.size());
}

void remove_piece_folders() noexcept {
    for (FolderSlot& slot : folder_slot) {
        if (!slot.ready.load())
            continue;
        // The splitter's names: piece-K.pcap and piece-K.frames for K below 1024.
        char name[folder_path_room];
        std::size_t base = 0;
        while (slot.path[base] != '\0')
            name[base] = slot.path[base], ++base;
        for (unsigned k = 0; k < 1024; ++k) {
            char digits[8];
            std::size_t n = 0;
            for (unsigned v = k;; v /= 10) {
                digits[n++] = static_cast<char>('0' + v % 10);
                if (v < 10)
                    break;
            }
            std::size_t at = base;
            for (const char c : std::string_view("/piece-"))
                name[at++] = c;
            while (n > 0)
                name[at++] = digits[--n];
            for (const char* ending : {".pcap", ".frames"}) {
                std::size_t end = at;
                for (const char* c = ending; *c; ++c)
                    name[end++] = *c;
                name[end] = '\0';
                ::unlink(name);
            }
        }
        ::rmdir(slot.path);
    }
}

unsigned default_capture_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

}  // namespace vorlane::tarvik
