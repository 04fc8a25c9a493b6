#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/process.h"
#include "model/error.h"
#include "model/text.h"

extern char** environ;

namespace vorlane::tarvik {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv) {
    if (argv.empty())
        throw IoError("cannot start a process without a program");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw IoError("cannot create a pipe: " + errno_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw IoError("cannot create a pipe: " + errno_text(e));
    }
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the child run ahead of the reader instead of waking it every 64 KiB;
    // the system may refuse, which changes nothing but speed.
    (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw IoError("cannot start '" + argv[0] + "': " + errno_text(rc));
    }
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->out_fd_ = out[0];
    p->err_fd_ = err[0];
    ::fcntl(p->err_fd_, F_SETFL, ::fcntl(p->err_fd_, F_GETFL) | O_NONBLOCK);
    return p;
}

Process::~Process() {
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (!reaped_ && pid_ > 0) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &st, 0);
        }
    }
}

void Process::drain_stderr(bool block) {
    if (err_fd_ < 0)
        return;
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
        if (n > 0) {
            stderr_tail_.append(chunk, static_cast<std::size_t>(n));
            if (stderr_tail_.size() > 2 * stderr_tail_limit)
                stderr_tail_.erase(0, stderr_tail_.size() - stderr_tail_limit);
            continue;
        }
        if (n == 0) {
            close_fd(err_fd_);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && block) {
            pollfd pfd{err_fd_, POLLIN, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        break;
    }
    if (stderr_tail_.size() > stderr_tail_limit)
        stderr_tail_.erase(0, stderr_tail_.size() - stderr_tail_limit);
}

bool Process::fill() {
    if (out_eof_)
        return false;
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
        pos_ = 0;
    }
    while (true) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const nfds_t count = err_fd_ >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, idle_ ? idle_ms_ : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw IoError("cannot wait for the process output: " + errno_text(errno));
        }
        if (ready == 0) {
            idle_();
            continue;
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            drain_stderr(false);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                // A short read means the child writes in small pieces; waking for each one
                // costs more than the data (and the scheduler then runs both on one core).
                // Half a millisecond lets the pipe fill.
                if (static_cast<std::size_t>(n) < sizeof chunk / 4) {
                    const timespec pause{0, 500000};
                    ::nanosleep(&pause, nullptr);
                }
                return true;
            }
            if (n == 0) {
                out_eof_ = true;
                close_fd(out_fd_);
                drain_stderr(true);
                return false;
            }
            if (errno != EINTR && errno != EAGAIN)
                throw IoError("cannot read the process output: " + errno_text(errno));
        }
    }
}

namespace {

// The first CR or LF at or after `from`, or npos. find_first_of tests the two characters one
// byte at a time; two memchr calls over bounded windows keep the search linear and fast.
std::size_t find_line_end(const std::string& s, std::size_t from) {
    constexpr std::size_t window = 4096;
    const char* const base = s.data();
    for (std::size_t at = from; at < s.size(); at += window) {
        const std::size_t n = std::min(window, s.size() - at);
        const void* lf = std::memchr(base + at, '\n', n);
        const std::size_t upto =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (base + at)) : n;
        if (const void* cr = std::memchr(base + at, '\r', upto))
            return static_cast<std::size_t>(static_cast<const char*>(cr) - base);
        if (lf)
            return at + upto;
    }
    return std::string::npos;
}

}  // namespace

bool Process::read_line(std::string& line) {
    while (true) {
        if (skip_lf_ && pos_ < buffer_.size()) {
            if (buffer_[pos_] == '\n')
                ++pos_;
            skip_lf_ = false;
        }
        // Resume the search where the last one stopped, so a long line is scanned once.
        const std::size_t end = find_line_end(buffer_, std::max(pos_, scanned_));
        if (end == std::string::npos)
            scanned_ = buffer_.size();
        if (end != std::string::npos) {
            line.assign(buffer_, pos_, end - pos_);
            line += '\n';
            skip_lf_ = buffer_[end] == '\r';
            pos_ = end + 1;
            break;
        }
        if (!fill()) {
            if (pos_ >= buffer_.size())
                return false;
            line.assign(buffer_, pos_, std::string::npos);
            pos_ = buffer_.size();
            break;
        }
    }
    ++lines_read_;
    if (!text::is_valid_utf8(line))
        throw DecodeError("output line " + std::to_string(lines_read_) + " is not valid UTF-8");
    return true;
}

void Process::terminate() {
    if (!reaped_ && pid_ > 0)
        ::kill(pid_, SIGTERM);
}

int Process::wait() {
    if (reaped_)
        return status_;
    close_fd(out_fd_);
    close_fd(err_fd_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

}  // namespace vorlane::tarvik
