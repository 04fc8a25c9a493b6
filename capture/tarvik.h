// SPDX-License-Identifier: Apache-2.0
#pragma once
// tarvik: capture analysis. Starts the dissector on a capture and turns its output into HTTP
// records and statistics.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "capture/process.h"
#include "collab/sentrel.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::tarvik {

// Longest field of a dissector line: bodies can be this large.
inline constexpr std::size_t field_size_limit = 1000ull * 1048576ull;

// Module state, created once by initialise() and read-only afterwards.
struct ModuleState {
    sentrel::SecurityScanner scanner;
    std::string current_os;  // "Windows", "Linux" or another system name
    OptText tshark;          // the dissector; unset on other systems
};

// Creates the module state (the scanner first). Start-up calls it before the window exists;
// the other functions call it on first use. Throws when the scanner cannot be created.
[[gnu::visibility("default")]] void initialise();
[[gnu::visibility("default")]] const ModuleState& state();

// The dissector path for an operating-system name: ".\lib\tshark.exe" on Windows (relative to
// the working directory), "tshark" on the search path on Linux, unset elsewhere.
[[gnu::visibility("default")]] OptText tshark_for_os(const std::string& os_name);

// The dissector's argument vector for a capture: 39 elements, 41 with a non-empty key-log.
// Throws Error when `tshark` is unset.
[[gnu::visibility("default")]] std::vector<std::string> tshark_command(
    const OptText& tshark, const std::string& traffic_file, const OptText& sslkeylogfile);

// The two functions below that print (based_on_tshark, convert_frame_time) write their line to
// standard output, unless a program that keeps standard output for data routes it elsewhere
// here. Set it before any run starts; an empty sink restores standard output. The line comes
// without its line break.
using DiagnosticSink = std::function<void(std::string_view line)>;
[[gnu::visibility("default")]] void set_diagnostic_sink(DiagnosticSink sink);
// While it lives, the lines these functions print on the thread that created it go to `sink`
// instead of the program's sink: a run hands its own lines to its caller this way. Nests; an
// empty sink drops the lines.
class [[gnu::visibility("default")]] ThreadDiagnosticSink {
public:
    explicit ThreadDiagnosticSink(DiagnosticSink sink);
    ~ThreadDiagnosticSink();
    ThreadDiagnosticSink(const ThreadDiagnosticSink&) = delete;
    ThreadDiagnosticSink& operator=(const ThreadDiagnosticSink&) = delete;

private:
    DiagnosticSink sink_;
    const DiagnosticSink* previous_;
};
// Writes one line where the sinks say (used by the printing functions of this library).
void print_diagnostic(std::string_view line);

// Starts the dissector on a capture. When it cannot start, prints "发生错误: " and the reason
// (see set_diagnostic_sink) and returns nullptr. Throws when the module has no dissector path.
[[gnu::visibility("default")]] std::unique_ptr<Process> based_on_tshark(
    const std::string& traffic_file, const OptText& sslkeylogfile = std::nullopt);

// ---- Field lines of a capture extraction run ----

// How the dissector writes http.file_data: tshark 4.0 prints the body as text (FT_STRING)
// with its own escapes, later versions print the body bytes as hexadecimal (FT_BYTES).
enum class BodyForm { text, hex };

// The form the installed dissector writes, asked once (tshark -G fields) and then cached.
// Text when the dissector cannot be asked.
[[gnu::visibility("default")]] BodyForm dissector_body_form();

// The hexadecimal form of a body printed as text: the escapes \b \t \n \f \r become their
// bytes again, every other character stays as its UTF-8 bytes. What cannot be recovered: bytes
// after a NUL (the dissector stops there), bytes that were not UTF-8 (printed as U+FFFD), and a
// body that held a backslash followed by one of b, t, n, f, r (read as the escape).
[[gnu::visibility("default")]] std::string body_text_to_hex(std::string_view text);

// Splits one dissector line into its fields. A line of fourteen fields, each empty or enclosed
// in double quotes, is cut where the dissector's structure allows (quotes and "|" inside a field
// are data: tshark does not double them). Any other line is read by the delimited-text rules:
// "|" separates, a quoted field runs to its closing quote and "" inside it is one quote.
// Fields missing from a short line are absent; fields after the fourteenth are dropped.
// Throws ParseError for an empty line or a field longer than field_size_limit.
[[gnu::visibility("default")]] std::vector<OptText> split_field_line(std::string_view line);

// split_field_line, telling also whether the line could be cut in more than one way: a field
// that holds "|" between quotes can let a second cutting fit the dissector's structure. The
// fields are those of split_field_line. A line whose cuttings are too many to compare within
// the splitter's budget counts as ambiguous.
[[gnu::visibility("default")]] std::vector<OptText> split_field_line_checked(std::string_view line,
                                                                             bool* ambiguous);

// Turns one dissector line into an HTTP record and counts it in the caller's table and session
// list (requests: URL, client, method, time, user agent, findings; responses: status code under
// the client of their request). A response without a URL answers the oldest unanswered request
// of its TCP stream and takes that request's URL. body_form defaults to dissector_body_form().
// `ambiguous`, when given, is set as split_field_line_checked sets it (before any error).
// Errors (ParseError for bad lines and header blocks, or the scanner's and the geolocation's)
// reach the caller; what was counted before them stays.
[[gnu::visibility("default")]] HttpRecord process_tshark_line(
    std::string_view line, UrlTable& url_count, const SessionListPtr& session_data = nullptr,
    std::optional<BodyForm> body_form = std::nullopt, bool* ambiguous = nullptr);

// ---- Header and time helpers ----

// A header block, one "Name: value" line per line feed, as an ordered header mapping: names and
// values trimmed, blank lines skipped, a repeated name keeps its place and takes the last value.
// Throws ParseError for a non-blank line without a colon.
[[gnu::visibility("default")]] HeaderMap parse_headers(std::string_view header_string);

struct CivilDate {
    int year = 1970, month = 1, day = 1;
};
struct CivilDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Today's date in the local time zone.
[[gnu::visibility("default")]] CivilDate local_today();

// Free-form date and time reader, independent of the process locale: English month and weekday
// names, "Dec 24, 2026 00:26:52", "24 Dec 2026", "2024-12-15T04:54:59", "12/15/2024 04:54" (month
// first), "12:30:05". Missing date parts come from `today`, missing time parts are zero; zone
// names and offsets are ignored (the clock time stays as written). Throws ParseError.
[[gnu::visibility("default")]] CivilDateTime parse_date_time(std::string_view text,
                                                             const CivilDate& today);

// "%Y-%m-%d %H:%M".
[[gnu::visibility("default")]] std::string format_display_time(const CivilDateTime& t);

// The display time of a dissector frame time ("Dec 24, 2026 00:26:52.460996821 UTC" gives
// "2026-12-24 00:26"). On failure prints "[时间解析失败] 原始字符串: '<text>' 错误: <reason>"
// (see set_diagnostic_sink) and returns the text as trimmed so far. `today` defaults to
// local_today().
[[gnu::visibility("default")]] std::string convert_frame_time(
    std::string_view raw_time_str, std::optional<CivilDate> today = std::nullopt);

}  // namespace vorlane::tarvik
