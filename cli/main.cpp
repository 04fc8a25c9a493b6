// vorlane-cli: the analyses without a window, for scripts and checks.

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>

#include <signal.h>
#include <unistd.h>

#include "capture/process.h"
#include "cli/command.h"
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

const std::string& Args::need(std::size_t index, const std::string& what) const {
    if (index >= positional_.size())
        throw UsageError{"missing " + what};
    return positional_[index];
}

Output::Output(const std::optional<std::string>& path) : out_(&std::cout) {
    if (path && *path != "-") {
        file_ = std::make_unique<std::ofstream>(*path, std::ios::binary | std::ios::trunc);
        if (!*file_)
            throw IoError("cannot write '" + *path + "'");
        out_ = file_.get();
    }
}

Output::~Output() {
    if (out_)
        out_->flush();
}

std::ostream& Output::stream() {
    return *out_;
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

int main(int argc, char* argv[]) {
    using namespace vorlane::cli;
    handle_termination_signals();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_help(std::cerr);
        return exit_usage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(std::cout);
        return exit_ok;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "vorlane-cli " << VORLANE_VERSION << '\n';
        return exit_ok;
    }
    const auto& commands = registry();
    const auto it = std::find_if(commands.begin(), commands.end(),
                                 [&](const Command& c) { return c.name == args[0]; });
    if (it == commands.end()) {
        std::cerr << "vorlane-cli: unknown command '" << args[0] << "' (see --help)\n";
        return exit_usage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::cout << "Usage: vorlane-cli " << it->synopsis << "\n\n" << it->summary << '\n';
        return exit_ok;
    }
    try {
        return it->run(rest);
    } catch (const UsageError& e) {
        std::cerr << "vorlane-cli " << it->name << ": " << e.message << "\nUsage: vorlane-cli "
                  << it->synopsis << '\n';
        return exit_usage;
    } catch (const std::exception& e) {
        std::cerr << "vorlane-cli " << it->name << ": " << e.what() << '\n';
        return exit_failure;
    }
}
