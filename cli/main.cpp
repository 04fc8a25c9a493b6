// SPDX-License-Identifier: Apache-2.0
// vorlane-cli: the analyses without a window, for scripts and checks.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "capture/parallel_road.h"
#include "capture/process.h"
#include "capture/tarvik.h"
#include "cli/command.h"
#include "cli/terminal_run.h"
#include "collab/corvane.h"
#include "model/clock.h"
#include "model/error.h"

namespace vorlane::cli {

std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

Args::Args(const std::vector<std::string>& args, const std::vector<std::string>& flags,
           const std::vector<std::string>& options) {
    auto known = [](const std::vector<std::string>& list, const std::string& s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_done || a.size() < 2 || a[0] != '-' || a == "-") {
            positional_.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const auto eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (known(flags, name) && eq == std::string::npos) {
            flags_set_.push_back(name);
        } else if (known(options, name)) {
            if (eq != std::string::npos) {
                options_.emplace_back(name, a.substr(eq + 1));
            } else if (i + 1 < args.size()) {
                options_.emplace_back(name, args[++i]);
            } else {
                throw UsageError{"option " + name + " needs a value"};
            }
        } else {
            throw UsageError{"unknown option " + a};
        }
    }
}

bool Args::flag(const std::string& name) const {
    return std::find(flags_set_.begin(), flags_set_.end(), name) != flags_set_.end();
}

std::optional<std::string> Args::option(const std::string& name) const {
    std::optional<std::string> value;
    for (const auto& [n, v] : options_)
        if (n == name)
            value = v;
    return value;
}

std::vector<std::string> Args::options(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : options_)
        if (n == name)
            values.push_back(v);
    return values;
}

std::vector<int> http_ports(const Args& args) {
    std::vector<int> ports;
    for (const std::string& text : args.options("--http-port")) {
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
            throw UsageError{"--http-port takes a port from 1 to 65535, not '" + text + "'"};
        ports.push_back(value);
    }
    return ports;
}

std::optional<unsigned> jobs_option(const Args& args, unsigned most) {
    const auto text = args.option("--jobs");
    if (!text)
        return std::nullopt;
    int value = 0;
    try {
        std::size_t used = 0;
        value = std::stoi(*text, &used);
        if (used != text->size())
            throw std::invalid_argument(*text);
    } catch (const std::exception&) {
        throw UsageError{"--jobs needs a whole number, not '" + *text + "'"};
    }
    if (value < 1 || static_cast<unsigned>(value) > most)
        throw UsageError{"--jobs needs a number of workers from 1 to " + std::to_string(most) +
                         ", not '" + *text + "'"};
    return static_cast<unsigned>(value);
}

std::chrono::milliseconds seconds_option(const Args& args, const std::string& name,
                                         std::chrono::milliseconds fallback) {
    const auto value = args.option(name);
    if (!value)
        return fallback;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec != std::errc() || end != value->data() + value->size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86400)
        throw UsageError{name + " needs a number of seconds above 0, not '" + *value + "'"};
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

std::string time_zone_option(const Args& args) {
    std::string zone = args.option("--tz").value_or(std::string(clock::local_zone));
    if (!clock::known_zone(zone))
        throw UsageError{
            "--tz needs a time zone (local, UTC or a name such as Asia/Shanghai), "
            "not '" +
            zone + "'"};
    return zone;
}

const std::string& Args::need(std::size_t index, const std::string& what) const {
    if (index >= positional_.size())
        throw UsageError{"missing " + what};
    return positional_[index];
}

namespace {

void print_help(std::ostream& out) {
    auto commands = registry();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    out << "Usage: vorlane-cli COMMAND [ARGS...]\n"
           "       vorlane-cli --help | --version\n\n"
           "Security review of captured web traffic and web-server logs, without a window.\n\n"
           "Commands:\n";
    std::size_t width = 0;
    for (const auto& c : commands)
        width = std::max(width, c.name.size());
    for (const auto& c : commands)
        out << "  " << c.name << std::string(width - c.name.size() + 2, ' ') << c.summary << '\n';
    out << "\n'vorlane-cli COMMAND --help' shows the options of one command.\n"
           "Exit status: 0 success, 1 the analysis failed, 2 bad command line.\n";
}

// An interrupted command ends the dissector it started before it goes, and says how it ended
// as shells do: 128 + the signal.
void end_on_signal(int sig) {
    vorlane::tarvik::terminate_running_children();
    vorlane::tarvik::remove_piece_folders();
    ::_exit(128 + sig);
}

void handle_termination_signals() {
    struct sigaction sa {};
    sa.sa_handler = end_on_signal;
    ::sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaddset(&sa.sa_mask, sig);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace
}  // namespace vorlane::cli

namespace {

using namespace vorlane::cli;

// Checks what went to standard output by a path that has no command to name.
int finished(int status) {
    try {
        finish_standard_output();
    } catch (const std::exception& e) {
        std::cerr << "vorlane-cli: " << e.what() << '\n';
        return exit_failure;
    }
    return status;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        print_help(std::cerr);
        return exit_usage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(std::cout);
        return finished(exit_ok);
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "vorlane-cli " << VORLANE_VERSION << '\n';
        return finished(exit_ok);
    }
    const auto& commands = registry();
    const auto it = std::find_if(commands.begin(), commands.end(),
                                 [&](const Command& c) { return c.name == args[0]; });
    if (it == commands.end()) {
        std::cerr << "vorlane-cli: unknown command '" << diagnostic(args[0]) << "' (see --help)\n";
        return exit_usage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::cout << "Usage: vorlane-cli " << it->synopsis << "\n\n" << it->summary << '\n';
        return finished(exit_ok);
    }
    try {
        const int status = it->run(rest);
        finish_standard_output();
        return status;
    } catch (const UsageError& e) {
        std::cerr << "vorlane-cli " << it->name << ": " << diagnostic(e.message, true)
                  << "\nUsage: vorlane-cli " << it->synopsis << '\n';
        return exit_usage;
    } catch (const std::exception& e) {
        std::cerr << "vorlane-cli " << it->name << ": " << diagnostic(e.what(), true) << '\n';
        return exit_failure;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    handle_termination_signals();
    // Past a file-size limit a write then fails with EFBIG and is reported, as on a full disk,
    // instead of the kernel ending the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // Standard output holds data only: the libraries' own lines go to standard error, escaped
    // and cut to a readable length (runs hand theirs to the same place, cli/terminal_run.h).
    vorlane::tarvik::set_diagnostic_sink(write_diagnostic_line);
    vorlane::corvane::set_warning_sink(write_diagnostic_line);
    const StandardOutput standard_output;
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
