// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Children started here and not reaped yet, for terminate_running_children(), which runs in a
// signal handler: a fixed table of atomics, no allocation, no lock.
constexpr std::size_t child_slots = 256;
std::atomic<pid_t> live_children[child_slots];

void remember_child(pid_t pid) {
    for (auto& slot : live_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            return;
    }
    // A full table only loses the explicit end on a signal; the death signal still comes.
}

void forget_child(pid_t pid) {
    for (auto& slot : live_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

// Waits until the child has ended but leaves it unreaped, so that its pid cannot pass to
// another process while the table still lists it.
void wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

// The files execvp would try for `program`, listed here because the forked child of a
// multithreaded parent may only make async-signal-safe calls.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return {program};
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

[[noreturn]] void report_failure(int report, int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The forked child up to exec: async-signal-safe calls only. A failed start is reported to the
// parent as an errno value on `report`.
[[noreturn]] void exec_child(pid_t parent, const sigset_t& old_mask, int out_fd, int err_fd,
                             int report, const std::vector<const char*>& candidates,
                             char* const* args) {
    auto give_up = [report](int err) { report_failure(report, err); };
    // The parent's handlers must not run here, on the parent's behalf; ignored signals stay
    // ignored, as they do across exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0)
            continue;
        if (!(sa.sa_flags & SA_SIGINFO) && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN))
            continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    // The child must not outlive the program: the kernel ends it when the thread that started
    // it ends. A parent that was gone before this call is caught by the check after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        give_up(errno);
    if (::getppid() != parent)
        ::_exit(127);
    auto place = [&](int fd, int target) {
        if (fd == target) {  // dup2 would leave close-on-exec set
            if (::fcntl(fd, F_SETFD, 0) != 0)
                give_up(errno);
        } else if (::dup2(fd, target) < 0) {
            give_up(errno);
        }
    };
    place(out_fd, STDOUT_FILENO);
    place(err_fd, STDERR_FILENO);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // As execvp: a folder without permission is the answer only when no later folder works.
    int last = ENOENT;
    bool denied = false;
    for (const char* file : candidates) {
        ::execve(file, args, environ);
        last = errno;
        if (last == EACCES)
            denied = true;
        else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
                 last != ETIMEDOUT)
            give_up(last);
    }
    report_failure(report, denied ? EACCES : last);
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv) {
    if (argv.empty())
        throw IoError("cannot start a process without a program");
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw IoError("cannot create a pipe: " + errno_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw IoError("cannot create a pipe: " + errno_text(e));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        for (const int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        throw IoError("cannot create a pipe: " + errno_text(e));
    }
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the child run ahead of the reader instead of waking it every 64 KiB;
    // the system may refuse, which changes nothing but speed.
    (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
#endif
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> files =
        argv[0].empty() ? std::vector<std::string>{} : exec_candidates(argv[0]);
    std::vector<const char*> candidates;
    for (const auto& f : files)
        candidates.push_back(f.c_str());

    // fork rather than posix_spawn: only the child itself can ask for a death signal. Signals
    // stay blocked until the child has dropped the parent's handlers.
    const pid_t parent = ::getpid();
    sigset_t all, old_mask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(parent, old_mask, out[1], err[1], report[1], candidates, args.data());
    int failure = pid < 0 ? errno : 0;
    if (pid > 0)
        remember_child(pid);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    if (pid > 0) {
        // Nothing arrives when exec worked: the pipe closes with it.
        int reported = 0;
        ssize_t n;
        while ((n = ::read(report[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof reported)) {
            failure = reported;
            wait_unreaped(pid);
            forget_child(pid);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
    ::close(report[0]);
    if (failure != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw IoError("cannot start '" + argv[0] + "': " + errno_text(failure));
    }
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->out_fd_ = out[0];
    p->err_fd_ = err[0];
    ::fcntl(p->err_fd_, F_SETFL, ::fcntl(p->err_fd_, F_GETFL) | O_NONBLOCK);
    return p;
}

void terminate_running_children() noexcept {
    const int saved = errno;
    for (auto& slot : live_children) {
        const pid_t pid = slot.load();
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    // Two seconds to go, then a child is killed; either way none is left behind.
    for (auto& slot : live_children) {
        const pid_t pid = slot.load();
        if (pid <= 0)
            continue;
        int st;
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            const pid_t r = ::waitpid(pid, &st, WNOHANG);
            gone = r == pid || (r < 0 && errno != EINTR);
            if (!gone) {
                const timespec pause{0, 10'000'000};
                ::nanosleep(&pause, nullptr);
            }
        }
        if (!gone) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        slot.store(0);
    }
    errno = saved;
}

Process::~Process() {
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (!reaped_ && pid_ > 0) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0)
            ::kill(pid_, SIGTERM);
        wait_unreaped(pid_);
        forget_child(pid_);
        int st;
        ::waitpid(pid_, &st, 0);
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
    wait_unreaped(pid_);
    forget_child(pid_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

}  // namespace vorlane::tarvik
