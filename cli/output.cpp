// SPDX-License-Identifier: Apache-2.0
// The outputs of vorlane-cli: checked writes, temporary files renamed into place, outputs that
// would overwrite an input, escapes for terminals and diagnostics.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command.h"
#include "model/error.h"

namespace vorlane::cli {

// A buffer over a file descriptor that keeps the errno of the first failed write; after it,
// every write fails, so the stream turns bad and close() can say why.
//
// With `write_back` (a new file that close() will fsync), the writes go to a thread of their
// own, a few megabytes ahead of the caller: a large table is made while the system takes the
// part before it, instead of one after the other. That thread also hands the written pages to
// the disk every few megabytes, so the fsync waits for the last stretch only.
class CheckedBuffer : public std::streambuf {
public:
    explicit CheckedBuffer(int fd, bool write_back = false)
        : fd_(fd), buffer_(write_back ? async_size : 64 * 1024), write_back_(write_back) {
        reset();
        if (write_back_)
            writer_ = std::thread([this] { write_queued(); });
    }
    CheckedBuffer(const CheckedBuffer&) = delete;
    CheckedBuffer& operator=(const CheckedBuffer&) = delete;
    ~CheckedBuffer() override { stop(); }

    // Every write handed over is done (or has failed).
    int error() {
        wait_idle();
        return error_;
    }
    // Ends the writing thread; what it has not written yet is dropped.
    void stop() {
        if (!writer_.joinable())
            return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        writer_.join();
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n > epptr() - pptr()) {
            if (!drain())
                return 0;
            if (n >= static_cast<std::streamsize>(buffer_.size())) {
                if (!write_back_)
                    return write_all(s, static_cast<std::size_t>(n)) ? n : 0;
                // Through the buffer a piece at a time, so the queue keeps its size.
                for (std::streamsize done = 0; done < n;) {
                    const std::streamsize piece =
                        std::min<std::streamsize>(n - done, epptr() - pptr());
                    std::memcpy(pptr(), s + done, static_cast<std::size_t>(piece));
                    pbump(static_cast<int>(piece));
                    done += piece;
                    if (pptr() == epptr() && !drain())
                        return 0;
                }
                return n;
            }
        }
        std::memcpy(pptr(), s, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    int sync() override {
        if (!drain())
            return -1;
        wait_idle();
        return failed() ? -1 : 0;
    }

private:
    void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    bool drain() {
        const auto n = static_cast<std::size_t>(pptr() - pbase());
        if (!write_back_) {
            const bool ok = write_all(pbase(), n);
            reset();
            return ok;
        }
        if (failed())
            return false;
        if (n > 0) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return queue_.size() < max_queued || stopping_; });
            buffer_.resize(n);
            queue_.push_back(std::move(buffer_));
            if (spare_.empty()) {
                buffer_.assign(async_size, '\0');
            } else {
                buffer_ = std::move(spare_.back());
                spare_.pop_back();
                buffer_.resize(async_size);
            }
            lock.unlock();
            changed_.notify_all();
        }
        reset();
        return true;
    }
    void wait_idle() {
        if (!writer_.joinable())
            return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
    }
    // The writing thread: the queued buffers in order, until stop().
    void write_queued() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (stopping_)
                return;
            std::vector<char> piece = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            if (!failed() && !write_all(piece.data(), piece.size()))
                failed_.store(true, std::memory_order_release);
            lock.lock();
            busy_ = false;
            spare_.push_back(std::move(piece));
            changed_.notify_all();
        }
    }
    bool write_all(const char* p, std::size_t n) {
        if (error_)
            return false;
        while (n > 0) {
            const ssize_t written = ::write(fd_, p, n);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                error_ = errno;
                return false;
            }
            p += written;
            n -= static_cast<std::size_t>(written);
            offset_ += static_cast<std::uint64_t>(written);
        }
        if (write_back_ && offset_ - handed_ >= write_back_step) {
            // Only a hint: where it is refused, the fsync at the end does all of it.
            ::sync_file_range(fd_, static_cast<off_t>(handed_),
                              static_cast<off_t>(offset_ - handed_), SYNC_FILE_RANGE_WRITE);
            handed_ = offset_;
        }
        return true;
    }

    static constexpr std::uint64_t write_back_step = 8u << 20;
    static constexpr std::size_t async_size = 1u << 20;
    static constexpr std::size_t max_queued = 4;
    int fd_;
    std::vector<char> buffer_;
    // Written by the writing thread while it runs; read once it is idle.
    int error_ = 0;
    bool write_back_;
    std::uint64_t offset_ = 0;  // bytes written
    std::uint64_t handed_ = 0;  // bytes handed to the disk
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

namespace {

bool is_control(unsigned char c, bool keep_line_feeds) {
    if (c == '\t' || (c == '\n' && keep_line_feeds))
        return false;
    return c < 0x20 || c == 0x7f;
}

void append_escape(std::string& out, const char* form, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

// Appends `in` to `out` with C0 controls and DEL as \xNN, C1 controls (U+0080..U+009F) as
// \uNNNN and bytes that are not UTF-8 as \xNN. Returns how many bytes it used: unless `final`,
// a sequence cut at the end is left for the next call.
std::size_t escape_controls(std::string_view in, std::string& out, bool keep_line_feeds,
                            bool final) {
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            if (is_control(c, keep_line_feeds))
                append_escape(out, "\\x%02x", c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                                   : c >= 0xe0 && c <= 0xef ? 3
                                   : c >= 0xf0 && c <= 0xf4 ? 4
                                                            : 0;
        if (length == 0) {
            append_escape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        std::size_t have = 1;
        while (have < length && i + have < in.size() &&
               (static_cast<unsigned char>(in[i + have]) & 0xc0) == 0x80)
            ++have;
        if (have < length && i + have == in.size() && !final)
            break;  // the rest of this sequence comes with the next write
        if (have < length) {
            append_escape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(in[i + 1]);
        if (c == 0xc2 && second < 0xa0)
            append_escape(out, "\\u%04x", second);
        else
            out.append(in.substr(i, length));
        i += length;
    }
    return i;
}

}  // namespace

// Shows the control characters of what passes through escaped, for a terminal.
class TerminalEscapes : public std::streambuf {
public:
    explicit TerminalEscapes(std::streambuf* target) : target_(target) {}
    // Writes a sequence that the text left unfinished.
    void finish() { feed({}, true); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return feed(std::string_view(&ch, 1), false) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return feed(std::string_view(s, static_cast<std::size_t>(n)), false) ? n : 0;
    }
    int sync() override { return target_->pubsync(); }

private:
    bool feed(std::string_view in, bool final) {
        pending_.append(in);
        std::string out;
        const std::size_t used = escape_controls(pending_, out, true, final);
        pending_.erase(0, used);
        return target_->sputn(out.data(), static_cast<std::streamsize>(out.size())) ==
               static_cast<std::streamsize>(out.size());
    }

    std::streambuf* target_;
    std::string pending_;
};

namespace {

CheckedBuffer* standard_buffer = nullptr;
std::streambuf* saved_standard_buffer = nullptr;

std::string reason(int error) {
    return std::strerror(error);
}

// Where standard output goes, for a message: "standard output (/dev/full)".
std::string standard_output_name() {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    if (n > 0 && target[0] == '/')
        return "standard output (" + std::string(target, static_cast<std::size_t>(n)) + ")";
    return "standard output";
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

Output::Output(const std::optional<std::string>& path, Form form) {
    std::streambuf* target = std::cout.rdbuf();
    int fd = STDOUT_FILENO;
    if (path && *path != "-") {
        path_ = *path;
        if (path_.empty())
            throw IoError("cannot write '': " + reason(ENOENT));
        auto fail = [&](int error) {
            throw IoError("cannot write '" + path_ + "': " + reason(error));
        };
        struct stat st {};
        mode_t mode = 0;
        if (::stat(path_.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                fail(EISDIR);
            if (!S_ISREG(st.st_mode)) {
                // A device, a pipe or a terminal: written in place.
                fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
                if (fd_ < 0)
                    fail(errno);
            } else {
                // A file the user may not write stays refused, though its folder would let a
                // rename replace it.
                if (::access(path_.c_str(), W_OK) != 0)
                    fail(errno);
                mode = st.st_mode & 07777;
                // The file a symbolic link names is replaced, not the link.
                std::error_code ec;
                const auto resolved = std::filesystem::canonical(path_, ec);
                target_ = ec ? path_ : resolved.string();
            }
        } else if (errno == ENOENT) {
            mode = new_file_mode();
            target_ = path_;
        } else {
            fail(errno);
        }
        if (fd_ < 0) {
            const std::filesystem::path p(target_);
            const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
            std::string temp = (dir / ("." + p.filename().string() + ".XXXXXX")).string();
            const int fd_temp = ::mkostemp(temp.data(), O_CLOEXEC);
            if (fd_temp < 0)
                fail(errno);
            // The destructor does not run for a constructor that throws: clean up here.
            if (::fchmod(fd_temp, mode) != 0) {
                const int error = errno;
                ::close(fd_temp);
                ::unlink(temp.c_str());
                fail(error);
            }
            fd_ = fd_temp;
            temp_ = temp;
        }
        file_ = std::make_unique<CheckedBuffer>(fd_, !temp_.empty());
        target = file_.get();
        fd = fd_;
    }
    if (form == Form::text && ::isatty(fd) == 1) {
        escapes_ = std::make_unique<TerminalEscapes>(target);
        target = escapes_.get();
    }
    if (target == std::cout.rdbuf()) {
        stream_ = &std::cout;
    } else {
        own_stream_ = std::make_unique<std::ostream>(target);
        stream_ = own_stream_.get();
    }
}

Output::~Output() {
    if (file_)
        file_->stop();  // nothing may reach the descriptor once it is closed
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

void Output::close() {
    if (escapes_)
        escapes_->finish();
    stream_->flush();
    if (to_stdout()) {
        finish_standard_output();
        return;
    }
    auto fail = [&](int error) { throw IoError("cannot write '" + path_ + "': " + reason(error)); };
    if (file_->error())
        fail(file_->error());
    if (!*stream_)
        fail(EIO);
    // The new file must be whole on the disk before it takes the old one's place.
    if (!temp_.empty() && ::fsync(fd_) != 0)
        fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail(errno);
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            fail(errno);
        temp_.clear();
    }
}

StandardOutput::StandardOutput() {
    static CheckedBuffer buffer(STDOUT_FILENO);
    standard_buffer = &buffer;
    saved_standard_buffer = std::cout.rdbuf(&buffer);
}

StandardOutput::~StandardOutput() {
    std::cout.flush();
    std::cout.rdbuf(saved_standard_buffer);
    standard_buffer = nullptr;
}

void finish_standard_output() {
    std::cout.flush();
    if (standard_buffer && standard_buffer->error())
        throw IoError("cannot write " + standard_output_name() + ": " +
                      reason(standard_buffer->error()));
    if (!std::cout)
        throw IoError("cannot write " + standard_output_name());
}

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

// The regular file `path` names ("-": the standard stream `fd`), links followed.
std::optional<FileId> regular_file(const std::string& path, int fd) {
    struct stat st {};
    const int rc = path == "-" ? ::fstat(fd, &st) : ::stat(path.c_str(), &st);
    if (rc != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::string input_name(const std::string& path) {
    return path == "-" ? "standard input" : "'" + path + "'";
}

std::string output_name(const std::string& path) {
    return path == "-" ? "standard output" : "the output '" + path + "'";
}

// Two outputs that are not written yet are the same file when their paths are.
std::string normal_path(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

}  // namespace

void refuse_overwriting(const std::vector<std::optional<std::string>>& inputs,
                        const std::vector<std::optional<std::string>>& outputs) {
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (!outputs[o])
            continue;
        const std::string& out = *outputs[o];
        const auto out_id = regular_file(out, STDOUT_FILENO);
        if (out_id)
            for (const auto& in : inputs)
                if (in && regular_file(*in, STDIN_FILENO) == out_id)
                    throw UsageError{output_name(out) + " is the same file as the input " +
                                     input_name(*in) + "; nothing was written"};
        for (std::size_t p = 0; p < o; ++p) {
            if (!outputs[p] || out == "-" || *outputs[p] == "-")
                continue;
            const auto other_id = regular_file(*outputs[p], STDOUT_FILENO);
            std::error_code ec;
            const bool both_new =
                !std::filesystem::exists(out, ec) && !std::filesystem::exists(*outputs[p], ec);
            const bool same = both_new ? normal_path(out) == normal_path(*outputs[p])
                                       : out_id && out_id == other_id;
            if (same)
                throw UsageError{"the outputs '" + *outputs[p] + "' and '" + out +
                                 "' are the same file"};
        }
    }
}

std::string terminal_text(std::string_view text) {
    std::string out;
    escape_controls(text, out, true, true);
    return out;
}

std::string diagnostic(std::string_view text, bool keep_line_feeds) {
    std::string escaped;
    escape_controls(text, escaped, keep_line_feeds, true);
    constexpr std::size_t limit = 1024, head = 700, tail = 300;
    if (escaped.size() <= limit)
        return escaped;
    // Cut on character boundaries, keeping the start (what failed) and the end (why).
    std::size_t head_end = head;
    while (head_end > 0 && (static_cast<unsigned char>(escaped[head_end]) & 0xc0) == 0x80)
        --head_end;
    std::size_t tail_start = escaped.size() - tail;
    while (tail_start < escaped.size() &&
           (static_cast<unsigned char>(escaped[tail_start]) & 0xc0) == 0x80)
        ++tail_start;
    return escaped.substr(0, head_end) + " [... " + std::to_string(tail_start - head_end) +
           " bytes left out ...] " + escaped.substr(tail_start);
}

}  // namespace vorlane::cli
