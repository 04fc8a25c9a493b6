// SPDX-License-Identifier: Apache-2.0
#pragma once
// A child process with piped standard output and standard error, read line by line.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vorlane::tarvik {

class [[gnu::visibility("default")]] Process {
public:
    // Starts argv[0] (looked up on PATH when it has no "/") with argv exactly as given: no
    // shell, nothing quoted. Standard input is inherited. Throws IoError when it cannot start.
    // The child gets SIGTERM when the thread that started it ends (the whole program included),
    // so start it from the thread that reads it and lives as long as the run.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv);

    ~Process();  // closes the pipes and reaps the child (ending it first if still running)
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Next line of standard output with its ending (CR LF, CR or LF) given as one "\n"; the
    // last line keeps no ending when the output has none. False at the end of the output.
    // While waiting, standard error is drained into a bounded tail so a chatty child never
    // blocks. Throws DecodeError for a line that is not valid UTF-8; the line is consumed
    // and the next call goes on with the line after it.
    bool read_line(std::string & line);

    // The last bytes the child wrote to standard error (at most stderr_tail_limit), drained so
    // far. After read_line has returned false, everything up to the child's exit.
    const std::string& stderr_tail() const {
        return stderr_tail_;
    }
    static constexpr std::size_t stderr_tail_limit = 64 * 1024;

    // Lines delivered so far.
    std::uint64_t lines_read() const {
        return lines_read_;
    }

    // Asks the child to stop (SIGTERM); the output then ends.
    void terminate();

    // While the child writes nothing, read_line calls `handler` every `interval_ms`, so a
    // reader can hand on what it holds or notice a cancel instead of waiting unseen.
    void set_idle_handler(std::function<void()> handler, int interval_ms = 100) {
        idle_ = std::move(handler);
        idle_ms_ = interval_ms;
    }
    // Waits for the child and returns its exit status (128 + signal when killed by one).
    int wait();
    pid_t pid() const {
        return pid_;
    }

private:
    Process() = default;
    bool fill();  // reads more output; false at the end of standard output
    void drain_stderr(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t scanned_ = 0;  // buffer_ before this holds no line ending past pos_
    bool skip_lf_ = false;
    bool out_eof_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::uint64_t lines_read_ = 0;
    std::string stderr_tail_;
    std::function<void()> idle_;
    int idle_ms_ = 100;
};

// Sends SIGTERM to every child started by Process::start and not reaped yet, waits for them
// (SIGKILL after two seconds) and reaps them. Async-signal-safe: for a program's handler of
// SIGTERM or SIGINT that ends the program right after.
[[gnu::visibility("default")]] void terminate_running_children() noexcept;

}  // namespace vorlane::tarvik
