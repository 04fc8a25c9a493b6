#pragma once
// Subcommands of vorlane-cli register themselves; each lives in its own cmd_*.cpp file.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::cli {

struct Command {
    std::string name;
    std::string synopsis;  // "capture FILE [--keylog FILE] [--json]"
    std::string summary;   // one line for --help
    std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Command>& registry();

struct Registration {
    explicit Registration(Command c) { registry().push_back(std::move(c)); }
};

// Exit statuses, as Unix tools use them.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // the analysis failed (bad input, missing file)
inline constexpr int exit_usage = 2;    // the command line is wrong

// A usage error: main prints it with the subcommand's synopsis and exits with exit_usage.
struct UsageError {
    std::string message;
};

// Small option reader: flags ("--json"), options with a value ("--keylog F" or "--keylog=F")
// and positional arguments, in any order. "--" ends the options.
class Args {
public:
    Args(const std::vector<std::string>& args, const std::vector<std::string>& flags,
         const std::vector<std::string>& options);
    bool flag(const std::string& name) const;
    std::optional<std::string> option(const std::string& name) const;
    // Every value of an option that may be given more than once, in order.
    std::vector<std::string> options(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }
    // The positional argument at `index`, or a UsageError naming `what`.
    const std::string& need(std::size_t index, const std::string& what) const;

private:
    std::vector<std::string> flags_set_;
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> positional_;
};

// The values of every --http-port option; a UsageError for one that is not a port 1..65535.
std::vector<int> http_ports(const Args& args);

// Opens `path` for writing; "-" is standard output.
class Output {
public:
    explicit Output(const std::optional<std::string>& path);
    ~Output();
    std::ostream& stream();

private:
    std::ostream* out_;
    std::unique_ptr<std::ostream> file_;
};

}  // namespace vorlane::cli
