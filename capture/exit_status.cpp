// SPDX-License-Identifier: Apache-2.0
#include "capture/exit_status.h"

#include <csignal>
#include <string_view>

namespace vorlane::tarvik {
namespace {

// The signals a dissector is seen to die of; their numbers differ between systems.
std::string_view signal_name(int number) {
    struct Named {
        int number;
        std::string_view name;
    };
    static constexpr Named names[] = {
#ifndef _WIN32
        {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
#endif
        {SIGINT, "SIGINT"},   {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
        {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"},
    };
    for (const auto& n : names)
        if (n.number == number)
            return n.name;
    return {};
}

}  // namespace

std::string describe_exit_status(int status) {
#ifndef _WIN32
    // Process::wait gives 128 + N for a child ended by signal N; signal numbers end at 64.
    if (status > 128 && status <= 128 + 64) {
        const int number = status - 128;
        const std::string_view name = signal_name(number);
        std::string text = "killed by signal " + std::to_string(number);
        if (!name.empty())
            text += " (" + std::string(name) + ")";
        return text;
    }
#endif
    return "exit status " + std::to_string(status);
}

}  // namespace vorlane::tarvik
