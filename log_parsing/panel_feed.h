// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the line parsers reach the panels of a run without a parameter of their own: the run
// points a per-thread sink at the panels its thread fills (one pass: the caller's; several
// workers: one per range, merged in file order). Internal to lumeno (exported for the tests).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "log_parsing/line_fields.h"
#include "model/outcome.h"
#include "model/panels.h"

namespace vorlane::lumeno::detail {

// The panels this thread's parsed lines go to, or nullptr (the usual case: no panels asked).
[[gnu::visibility("default")]] Panels* panel_sink();

// Points this thread's sink at `panels` for its lifetime, then back to what it was.
class [[gnu::visibility("default")]] PanelSinkScope {
public:
    explicit PanelSinkScope(Panels * panels);
    ~PanelSinkScope();
    PanelSinkScope(const PanelSinkScope&) = delete;
    PanelSinkScope& operator=(const PanelSinkScope&) = delete;

private:
    Panels* previous_;
};

// The same for the attacks of a run (ProcessOptions::attacks): the log the parsed lines'
// flagged requests and answer sizes go to, and the number of the line being parsed.
struct AttackSink {
    AttackLog* log = nullptr;
    std::uint64_t line = 0;
};
[[gnu::visibility("default")]] AttackSink& attack_sink();

class [[gnu::visibility("default")]] AttackSinkScope {
public:
    explicit AttackSinkScope(AttackLog * log);
    ~AttackSinkScope();
    AttackSinkScope(const AttackSinkScope&) = delete;
    AttackSinkScope& operator=(const AttackSinkScope&) = delete;

private:
    AttackLog* previous_;
};

// One parsed access line into `panels`.
[[gnu::visibility("default")]] void feed_access(Panels& panels, const AccessFields& fields);

// The instant of a log time stamp in seconds since the epoch, its own offset applied:
// "10/Oct/2000:13:55:36 -0700" or "2000-10-10 13:55:36+0000" ("T" or blank between, optional
// fraction, "Z", "+hh:mm" or "+hhmm"). A stamp without an offset is read as UTC. Absent when
// the text is no such time.
[[gnu::visibility("default")]] std::optional<std::int64_t> log_instant(std::string_view text);

// The offset in seconds east of UTC that `zone` gives at `instant`: "UTC", "local" (the TZ of
// the process), or "+hhmm" / "-hhmm" / "+hh:mm". Throws Error for any other zone text.
[[gnu::visibility("default")]] std::int64_t zone_offset(const std::string& zone,
                                                        std::int64_t instant);

// What the panels make of a user agent: browser, operating system and, for a crawler or a
// tool, its name ("" for a person's browser).
struct AgentKind {
    std::string browser, os, crawler;
};
[[gnu::visibility("default")]] AgentKind classify_agent(std::string_view agent);

// Milliseconds as a log writes them: whole digits (a leading "+" allowed); -1 for "-", "-1"
// or any other text.
[[gnu::visibility("default")]] std::int64_t whole_ms(std::string_view text);
// HAProxy's total time, the last of its timers ("Tq/Tw/Tc/Tr/Tt", "TR/Tw/Tc/Tr/Ta"): -1 when
// it is "-1" (the request did not complete) or not a number.
[[gnu::visibility("default")]] std::int64_t haproxy_total_ms(std::string_view timers);
// The name of a TLS version as logged: IIS's crypt-protocol (the SChannel protocol flag in
// hexadecimal, "400" for TLS 1.2) becomes "TLS 1.2"; any other text stays as it is.
[[gnu::visibility("default")]] std::string tls_version_name(std::string_view text);

// The host of a referrer URL, lower case, without user and port; "" when it names none.
[[gnu::visibility("default")]] std::string referrer_host(std::string_view referrer);

}  // namespace vorlane::lumeno::detail
