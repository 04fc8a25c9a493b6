// SPDX-License-Identifier: Apache-2.0
#pragma once
// Watching a program's child processes from a test: the test becomes the reaper of whatever its
// children leave behind, so it can wait for a grandchild and see the signal that ended it.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlane::testing {

// While it lives, orphaned descendants of this process are re-parented to it.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// The body of a fake dissector (sh) that answers the field-list query, writes its process id
// to `pid_file` and then waits for ever, as the same process.
inline std::string sleeping_dissector(const std::filesystem::path& pid_file) {
    const std::string f = pid_file.string();
    return "[ \"$1\" = -G ] && exit 0\necho $$ > '" + f + ".tmp' && mv '" + f + ".tmp' '" + f +
           "'\nexec sleep 600\n";
}

// The process id written to `pid_file`, once it is there; nothing after `limit`.
inline std::optional<pid_t> wait_for_pid_file(
    const std::filesystem::path& pid_file, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(pid_file);
        long pid = 0;
        if (in >> pid && pid > 0)
            return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Reaps `pid` (a child, or an orphan this subreaper inherited) and returns its wait status;
// nothing when it is still running after `limit`.
inline std::optional<int> reap(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// True when no process (not even an unreaped one) has that id.
inline bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace vorlane::testing
