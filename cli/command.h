// SPDX-License-Identifier: Apache-2.0
#pragma once
// Subcommands of vorlane-cli register themselves; each lives in its own cmd_*.cpp file.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The value of --jobs N, from 1 to `most`; nothing when it is not given. A UsageError for
// anything else.
std::optional<unsigned> jobs_option(const Args& args, unsigned most);
// The value of option `name` as seconds (a fraction allowed, above 0, at most a day), in
// milliseconds; `fallback` when it is not given. A UsageError for anything else.
std::chrono::milliseconds seconds_option(const Args& args, const std::string& name,
                                         std::chrono::milliseconds fallback);
// The most dissectors one capture command runs at once: each is a process of its own.
inline constexpr unsigned max_capture_jobs = 64;

// The zone of --tz ZONE, in which a command writes the times it shows ("local", the default,
// follows TZ); a UsageError for a zone the clock does not know.
std::string time_zone_option(const Args& args);

class CheckedBuffer;
class TerminalEscapes;

// One output of a command. "-" (or no path) is standard output. A regular file or a new path is
// written to a temporary file beside it and renamed into place by close(), so a failed run never
// leaves half a file where a good one was; other targets (/dev/full, /dev/null, a pipe, a
// terminal) are written in place and never replaced. Every write is checked: close() throws
// IoError naming the path and the reason. Without close() (an error on the way) the temporary
// file is removed and the target stays as it was.
class Output {
public:
    // `text` outputs are for people: on a terminal their control characters are shown escaped,
    // so that escape sequences from the traffic cannot drive it. `data` (JSON) goes as it is.
    enum class Form { data, text };

    explicit Output(const std::optional<std::string>& path, Form form = Form::data);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& stream() { return *stream_; }
    bool to_stdout() const { return path_.empty(); }
    // Flushes and checks every write, then renames the temporary file into place.
    void close();

private:
    std::string path_;    // as given; empty for standard output
    std::string target_;  // the file that close() replaces (symbolic links resolved)
    std::string temp_;    // the temporary file beside it, while one is written
    int fd_ = -1;
    std::unique_ptr<CheckedBuffer> file_;
    std::unique_ptr<TerminalEscapes> escapes_;
    std::unique_ptr<std::ostream> own_stream_;
    std::ostream* stream_ = nullptr;
};

// Standard output through a checked buffer for the whole run; main holds one.
class StandardOutput {
public:
    StandardOutput();
    ~StandardOutput();
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;
};
// Flushes standard output; throws IoError with the reason when any write to it failed.
void finish_standard_output();

// Refuses (UsageError) an output that is the same file as an input (same device and inode,
// symbolic links followed) or as another output, before anything is opened for writing. An
// output "-" is standard output, checked when it is redirected to a file. Unset entries and
// inputs that do not exist are passed over.
void refuse_overwriting(const std::vector<std::optional<std::string>>& inputs,
                        const std::vector<std::optional<std::string>>& outputs);

// `text` with its control characters other than tab and line feed shown escaped (\x1b, \u009b),
// as text outputs show on a terminal.
std::string terminal_text(std::string_view text);

// `text` fit for one diagnostic on standard error: control characters escaped (line feeds too
// unless `keep_line_feeds`), and at most about a kilobyte, its start and its end kept.
std::string diagnostic(std::string_view text, bool keep_line_feeds = false);

}  // namespace vorlane::cli
