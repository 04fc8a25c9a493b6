// SPDX-License-Identifier: Apache-2.0
#pragma once
// lumeno: web-log analysis. Loads the log format catalogue (config.yaml), guesses a log's
// format, folds log lines into the URL statistics table and totals a whole file.
//
// Module state (scanner, CONFIG, ip_cache) is created by initialise(), which start-up calls
// before any analysis; every other entry point calls it on first use.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_map.h>

#include "collab/sentrel.h"
#include "model/failures.h"
#include "model/outcome.h"
#include "model/panels.h"
#include "model/stats.h"

namespace vorlane::lumeno {

// ---------------------------------------------------------------------------------------------
// Patterns

class Pattern;

// A named group resolved to its number(s) once, so that a line parser reads groups by number.
// With duplicate names it holds every group of the name, and the first that took part wins.
class [[gnu::visibility("default")]] GroupRef {
public:
    // True when the pattern has a group of that name.
    bool known() const {
        return !numbers_.empty();
    }
    const std::string& name() const {
        return name_;
    }

private:
    friend class Pattern;
    friend class MatchResult;
    std::string name_;
    std::vector<std::uint32_t> numbers_;
};

// The groups of one successful match. Valid while the subject text lives.
class [[gnu::visibility("default")]] MatchResult {
public:
    // The text of a named group, or absent when the group did not take part in the match.
    // Throws ConfigError when the pattern has no group of that name.
    OptText group(std::string_view name) const;
    // The same into `out`, reusing its storage (the per-line hot path).
    void group_into(std::string_view name, OptText & out) const;
    bool has_group(std::string_view name) const;
    // A resolved group of the matched pattern: true and its text in `out` when it took part,
    // false when it did not. Throws ConfigError when the pattern has no group of that name.
    bool group_view(const GroupRef& group, std::string_view& out) const;

private:
    friend class Pattern;
    const Pattern* pattern_ = nullptr;
    std::string_view subject_;
    std::vector<std::size_t> ovector_;
};

// A compiled PCRE2 pattern (UTF, JIT when available, bounded match effort). Matching is
// anchored at the start of the subject and safe from several threads at once. Both
// (?<name>...) and Python's (?P<name>...) groups work.
class [[gnu::visibility("default")]] Pattern {
public:
    // Throws ConfigError with the compiler's message and the offset of the fault.
    explicit Pattern(std::string source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    const std::string& source() const {
        return source_;
    }
    // True when the pattern matches at the first character of `subject`. A subject that would
    // exceed the match limit (a pathological line) counts as not matching.
    bool matches(std::string_view subject) const;
    // The same with the groups. A line parser must not skip such a line silently: this throws
    // ParseError naming the pattern when the match limit is hit, and LimitError when the line
    // is too long for the memory a match may take.
    bool match(std::string_view subject, MatchResult & out) const;
    bool has_group(std::string_view name) const;
    // The group numbers of a name, resolved from the name table once per parser.
    GroupRef group_ref(std::string_view name) const;

private:
    friend class MatchResult;
    std::string source_;
    void* code_ = nullptr;  // pcre2_code_8
    std::uint32_t capture_count_ = 0;
};

using PatternPtr = std::shared_ptr<const Pattern>;

// ---------------------------------------------------------------------------------------------
// Configuration

// The five fields a JSON log line is read from, in their fixed order.
inline constexpr std::array<const char*, 5> json_field_names = {"url", "client_ip", "method",
                                                                "status_code", "user_agent"};

// Where each JSON field is read from: a key or a dotted path ("request.uri": nested objects
// first, else a top-level key written with the dots). Without a mapping each field is read from
// the key of its own name, else from the alternatives of Config::json_field_keys.
struct JsonFieldMap {
    std::array<std::string, 5> source = {"url", "client_ip", "method", "status_code", "user_agent"};
};

// One entry of "parsers": its pattern text and compiled form. "fields" (JSON parsers only)
// maps the five JSON fields to other keys.
struct ParserEntry {
    std::string pattern;
    PatternPtr compiled_pattern;
    std::optional<JsonFieldMap> fields;
};

// The loaded config.yaml. Read-only after loading.
struct [[gnu::visibility("default")]] Config {
    std::string path;  // the file it was read from
    // Format name -> compiled pattern, in the order of "log_formats" in the file.
    tsl::ordered_map<std::string, PatternPtr> compiled_log_formats;
    tsl::ordered_map<std::string, ParserEntry> parsers;
    // Top-level keys of the file (the ones read and the ones kept for others).
    std::vector<std::string> keys;
    // "json_field_keys": for each JSON field (json_field_names order), the keys or dotted paths
    // tried in order when a line lacks the field's own key. Unused with a "fields" mapping.
    std::array<std::vector<std::string>, 5> json_field_keys;

    const ParserEntry* parser(const std::string& name) const;
};

// The default configuration file: "config.yaml" in the working directory when it exists, else
// the file named by VORLANE_CONFIG, else the copy shipped with the program.
[[gnu::visibility("default")]] std::string default_config_path();

// Reads and compiles a configuration. Throws IoError (cannot open), DecodeError (not UTF-8) or
// ConfigError (bad YAML, wrong shape, a pattern that does not compile), naming the file and the
// entry; nothing partial is ever returned.
[[gnu::visibility("default")]] Config load_config(const std::string& config_path = "config.yaml");

// ---------------------------------------------------------------------------------------------
// Module state

// Process-wide geolocation cache: address as passed -> label. Grows, never evicts. The lock
// guards look-up and store separately; a duplicate geolocation call is harmless. find_into
// answers the addresses a thread met recently from a copy of its own, so the workers of a run
// do not meet at the lock on every line (a label never changes once stored).
class [[gnu::visibility("default")]] IpCache {
public:
    IpCache();
    std::optional<std::string> find(const OptText& ip) const;
    // The label into `out`, reusing its storage; false when the address is not cached.
    bool find_into(const OptText& ip, std::string& out) const;
    // The label's text-pool id, or text_pool::no_id when the address is not cached.
    std::uint32_t find_id(const OptText& ip) const;
    void store(const OptText& ip, const std::string& label);
    std::size_t size() const;

private:
    // Locked by address hash: every worker misses its recent copy for new addresses, and with
    // one lock they would queue behind each other for addresses they do not share.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::unordered_map<OptText, std::string> labels;
    };
    static constexpr std::size_t stripe_count = 64;
    Stripe& stripe(const OptText& ip) const;

    std::unique_ptr<Stripe[]> stripes_;
    std::uint64_t id_;  // names this cache in the threads' copies
};

struct ModuleState {
    sentrel::SecurityScanner scanner;
    Config CONFIG;
    mutable IpCache ip_cache;  // the one part that changes after loading
};

// Creates the scanner, loads CONFIG from default_config_path() and creates ip_cache, in this
// order, once. Throws (and creates nothing) when the scanner or the configuration fails; a later
// call tries again.
[[gnu::visibility("default")]] void initialise();
// The same with an explicit configuration file (for tools that take a --config option). Does
// nothing when the state already exists.
[[gnu::visibility("default")]] void initialise(const std::string& config_path);
[[gnu::visibility("default")]] const ModuleState& state();

// ---------------------------------------------------------------------------------------------
// Format guessing

// The catalogue format that most of the first `max_lines` non-blank lines match (ties go to the
// earlier format), or "unknown" when none reaches half of the kept lines. Throws IoError when
// the file cannot be opened and Error when lines were kept but the catalogue is empty.
[[gnu::visibility("default")]] std::string guess_log_format(const std::string& file_path,
                                                            int max_lines = 10);
[[gnu::visibility("default")]] std::string guess_log_format(const std::string& file_path,
                                                            int max_lines, const Config& config);
// The same guess over lines already read (as they were read: not yet trimmed), for a stream
// that cannot be read twice; the caller takes the first max_lines of them.
[[gnu::visibility("default")]] std::string guess_log_format_of_lines(
    const std::vector<std::string_view>& lines, const Config& config, const std::string& name);

// Files are read as servers keep them: plain, or compressed with gzip or zstd (told by their
// first bytes, whatever their names). "-" is standard input.
inline constexpr const char* standard_input = "-";
// An input as messages name it: its path, or "(standard input)".
[[gnu::visibility("default")]] std::string input_name(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Line parsers. Each folds one (trimmed) line into `url_count` and returns true, or returns
// false when its pattern does not match (nothing changed). Failures throw; what was counted
// before the failure stays.

[[gnu::visibility("default")]] bool parse_access_line(const std::string& log_line,
                                                      UrlTable& url_count,
                                                      const std::string& log_type);
[[gnu::visibility("default")]] bool parse_json_web_log(const std::string& log_line,
                                                       UrlTable& url_count);
[[gnu::visibility("default")]] bool parse_haproxy_access_web_log(const std::string& log_line,
                                                                 UrlTable& url_count);
[[gnu::visibility("default")]] bool parse_iis_web_log(const std::string& log_line,
                                                      UrlTable& url_count);

// The display time "%Y-%m-%d %H:%M" of a log time stamp: "%Y-%m-%d %H:%M:%S%z", then
// "%d/%b/%Y:%H:%M:%S %z", then a lenient free-form reading (missing date parts from today).
// The offset is read, never applied. Independent of the process locale. Throws ParseError when
// the text holds no date or time, or is absent.
[[gnu::visibility("default")]] std::string format_time_str(const OptText& timestr);

// The geolocation label of an address through ip_cache; a failed look-up stores nothing.
[[gnu::visibility("default")]] std::string cached_ip_query(const OptText& ip);

// ---------------------------------------------------------------------------------------------
// Whole files

// What a file run saw besides the table: how many lines were read, parsed and skipped (their
// pattern did not match), the first skipped lines, and how the run ended.
struct SkippedLine {
    std::uint64_t line_number = 0;
    std::string text;
    std::string reason;  // empty: the pattern did not match; else why the line was not counted
};

// A line skipped for a limit of the program, with the first max_refused_text bytes of its text.
struct RefusedLine {
    std::uint64_t line_number = 0;
    std::string text;
    std::string reason;
};

struct LogRunReport {
    static constexpr std::size_t max_samples = failure_samples_kept;
    std::string file_path;
    std::string log_type;
    bool dispatched = false;  // the log type has a line parser
    unsigned jobs = 0;        // worker threads the run used (1: one pass on the caller)
    std::uint64_t lines_read = 0;
    std::uint64_t lines_parsed = 0;
    // Non-blank lines the parser's pattern did not match, and JSON lines that name no request
    // field (json_unmapped_reason).
    std::uint64_t lines_skipped = 0;
    std::uint64_t blank_lines = 0;
    std::uint64_t comment_lines = 0;  // unparsed lines beginning with "#" (W3C directives)
    std::vector<SkippedLine> skipped_samples;
    // Lines past a limit of the program (LimitError: JSON nested too deep, a number out of
    // range, a line too long for its pattern's match): skipped with their reason while the
    // run goes on. Nothing of them is counted in the table.
    static constexpr std::size_t max_refused_text = 200;
    std::uint64_t lines_refused = 0;
    std::vector<RefusedLine> refused_samples;
    std::uint64_t bytes_read = 0;   // bytes of the file whose lines are counted
    bool completed = false;         // true once "_global_stats" is written
    bool cancelled = false;         // stopped by ProcessOptions::cancel: no totals, no error
    std::uint64_t failed_line = 0;  // the line a failing parser stopped at (0: none)
    std::string error;              // the failure's message
    std::string compression;        // "gzip" or "zstd" as the input was stored; "" for plain
    bool guessed = false;           // log_type came from the guesser (process_log_inputs)
    // process_log_inputs: the report of each input begun, in order, with its own line numbers;
    // the members above add them up as one log, line numbers counted through all of them.
    std::vector<LogRunReport> inputs;
};

// The reason of a skipped JSON line that holds none of url, client_ip, method and status_code
// under any key the configuration names. A JSON log of more such lines than others fails.
inline constexpr const char* json_unmapped_reason =
    "no request field (url, client_ip, method, status_code) under any known key";

// The line parser of a log type, or nullptr when no parser serves it ("unknown" included).
using LineParser = bool (*)(const std::string& line, UrlTable& url_count,
                            const std::string& log_type);
[[gnu::visibility("default")]] LineParser line_parser_for(const std::string& log_type);

// Where a file run stands. bytes_read counts the bytes of the lines already folded into the
// table, in file order (with several workers: of the ranges taken in order), so it never goes
// back and equals file_size at the end of a completed run (file_size grows with it when the
// file grows while it is read).
struct LogProgress {
    std::uint64_t bytes_read = 0;
    std::uint64_t file_size = 0;
    std::uint64_t lines_read = 0;
};

// How a file run uses the machine, reports and stops. The answer never depends on jobs and
// chunk_bytes.
struct ProcessOptions {
    unsigned jobs = 0;            // worker threads; 0: default_jobs(); 1: one pass on the caller
    std::size_t chunk_bytes = 0;  // bytes per range handed to a worker; 0: 1 MiB
    // Called on the thread that called process_log_file, at most once per progress_interval
    // (0: after every line of a one-pass run, after every range of a parallel one) and once
    // more at the end of a completed run with bytes_read == file_size. It may set *cancel.
    // An exception from it ends the run as a failure.
    std::function<void(const LogProgress&)> progress;
    std::chrono::milliseconds progress_interval{100};
    // When it becomes true (from any thread, the progress callback included) the run stops
    // between two lines (one pass) or two ranges (several workers): what was counted before
    // the stop stays, in file order without gaps, no totals are written, nothing is thrown and
    // the report says cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // When given, the parsed access lines also fill these panels in the same pass, in its
    // time_zone (an unknown zone fails the run before its first line). A run with several
    // workers fills one set per range and adds them in file order, so the panels are those of
    // one pass. Other log types leave them as they are.
    Panels* panels = nullptr;
    // When given, every parsed line flagged by the scanner adds an attack with its own status
    // and size, and every answered line (2xx, 3xx) with a size adds a sample of its path's
    // sizes (model/outcome.h), merged in file order as the panels are; settle() is left to the
    // caller. Positions are line numbers of the input.
    AttackLog* attacks = nullptr;
};

// The worker count of runs that do not name one: the last set_default_jobs(), else the number
// of cores. set_default_jobs(0) goes back to the number of cores. Safe from any thread.
[[gnu::visibility("default")]] unsigned default_jobs();
[[gnu::visibility("default")]] void set_default_jobs(unsigned jobs);

// Feeds every line of the file to the parser of `log_type`, then stores the totals in
// url_count.global_stats ("_global_stats"). A line whose parser throws LimitError is refused:
// counted in the report with its reason, and the run goes on. Any other failure (unreadable
// file, bad UTF-8, a failing line, a table that already holds totals) throws with the file name
// and line number; the lines before it stay counted and no totals are written. `report`, when
// given, is filled as the run goes, so it is complete after a failure too. A cancelled run
// (ProcessOptions::cancel) returns normally with report->cancelled set and without "_global_stats".
//
// With several workers the file is cut into line-aligned byte ranges, each parsed on a worker
// thread into rows, which merge lanes count into shards of url_count's keys in file order: the
// table, its key orders, the report and the failure are those of a one-pass run.
[[gnu::visibility("default")]] void process_log_file(const std::string& file_path,
                                                     UrlTable& url_count,
                                                     const std::string& log_type,
                                                     LogRunReport* report = nullptr);
[[gnu::visibility("default")]] void process_log_file(const std::string& file_path,
                                                     UrlTable& url_count,
                                                     const std::string& log_type,
                                                     LogRunReport* report,
                                                     const ProcessOptions& options);

// One input of a run over several: a path ("-": standard input) and its log type, or "auto"
// for the type guess_log_format names from its first lines.
struct LogInput {
    std::string path;
    std::string log_type = "auto";
};
inline constexpr const char* auto_log_type = "auto";

// Folds the inputs, in order, into url_count as one log made of them one after the other (the
// table is that of their concatenation), then stores the totals. Each input has its own log
// type; "auto" is guessed from the input's first lines, and a guess no parser serves ends the
// run before that input's first line is counted. Failures name the input and its line. The
// report holds the sum and, in `inputs`, each input's own report; progress counts the bytes
// of all inputs as stored.
[[gnu::visibility("default")]] void process_log_inputs(const std::vector<LogInput>& inputs,
                                                       UrlTable& url_count,
                                                       LogRunReport* report = nullptr,
                                                       const ProcessOptions& options = {});

// Adds every count of `from` into `into`: keys new to `into` follow its own in `from`'s order,
// finding lists are appended. Merging the tables of consecutive parts of a log in order gives
// the table of the whole log.
[[gnu::visibility("default")]] void merge_table(UrlTable& into, UrlTable&& from);

// The totals of a table: requests, dangerous paths, distinct client labels, paths and status
// codes. Throws Error when the table already holds "_global_stats".
[[gnu::visibility("default")]] GlobalStats compute_global_stats(const UrlTable& url_count);

}  // namespace vorlane::lumeno
