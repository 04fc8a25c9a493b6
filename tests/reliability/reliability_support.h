// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers of the bad-input tests: the outcome of a call as text, and a way to run a call as an
// unprivileged user so that an unreadable file is unreadable even when the tests run as root.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/error.h"

namespace vorlane::testing {

// "ok", or the kind of error and its message ("IoError: cannot open ...").
inline std::string outcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const DecodeError& e) {
        return std::string("DecodeError: ") + e.what();
    } catch (const ParseError& e) {
        return std::string("ParseError: ") + e.what();
    } catch (const IoError& e) {
        return std::string("IoError: ") + e.what();
    } catch (const ConfigError& e) {
        return std::string("ConfigError: ") + e.what();
    } catch (const Error& e) {
        return std::string("Error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    }
}

// Runs `child` in a forked child and returns the text it produced, as the parent read it
// through a pipe. The child ends with _Exit, so no test state of the parent runs down twice.
inline std::string text_from_child(const std::function<std::string()>& child) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0)
        return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fd[0]);
        const std::string text = child();
        (void)!::write(pipe_fd[1], text.data(), text.size());
        ::close(pipe_fd[1]);
        std::_Exit(0);
    }
    ::close(pipe_fd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// Makes `file` unreadable (mode 000) and returns the outcome of `call` for a user who cannot
// read it: this process when it is not root, else a child that drops to "nobody" first (root
// reads every file). `dir`, which holds the file, is opened to everyone.
inline std::string outcome_unreadable(const std::filesystem::path& dir,
                                      const std::filesystem::path& file,
                                      const std::function<std::string()>& call) {
    namespace fs = std::filesystem;
    fs::permissions(file, fs::perms::none);
    if (::geteuid() != 0)
        return call();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return text_from_child([&] {
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            return call();
        return std::string("cannot drop privileges");
    });
}

}  // namespace vorlane::testing
