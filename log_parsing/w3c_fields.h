// SPDX-License-Identifier: Apache-2.0
#pragma once
// W3C extended logs (IIS, HTTP.sys, IIS Advanced Logging, Oracle Web Cache, CDN exports) read
// by their "#Fields:" directive: the directive names the fields of the entries after it, in
// order, until the next one. Entries before any directive, and entries that do not fit the one
// in force, are left to the "iis_log" pattern. Internal to lumeno (exported for the tests).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "log_parsing/line_fields.h"
#include "model/stats.h"

namespace vorlane::lumeno::detail {

// Where the fields the IIS parser reads stand in an entry, by position; npos when the
// directive does not name them.
struct W3cLayout {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t count = 0;  // fields an entry holds
    std::size_t method = npos, stem = npos, query = npos, uri = npos, status = npos,
                client_ip = npos, user_agent = npos;
    // For the panels only: time-taken, cs-version, crypt-protocol (IIS's custom field of the
    // CRYPT_PROTOCOL server variable).
    std::size_t time_taken = npos, version = npos, tls = npos;
    // An entry has a request target to count under only with cs-uri-stem or cs-uri.
    bool usable() const { return stem != npos || uri != npos; }
    bool operator==(const W3cLayout&) const = default;
};

// True when `line` (normalised) is a "#Fields:" directive, with its layout in `out`. Names are
// compared without regard to letter case; a repeated name counts at its first place.
[[gnu::visibility("default")]] bool w3c_fields_directive(std::string_view line, W3cLayout& out);

// The fields of an entry cut by `layout`, fields separated by blanks or tabs. A field may be
// double-quoted with blanks inside ("" stands for a quote); its value is the text between the
// quotes. The path is cs-uri-stem, or cs-uri without a stem; the query comes in `query` as the
// pattern's group does. False when the entry does not fit: another number of fields, or a
// quote that does not close a field. Values that need unquoting are kept in `buffers`.
[[gnu::visibility("default")]] bool w3c_entry_fields(std::string_view line, const W3cLayout& layout,
                                                     IisFields& out,
                                                     std::array<std::string, 7>& buffers);

// The text of the last "#Fields:" directive line among the lines of `data` (a byte range of a
// log, as the file holds it), normalised as every line is before it is parsed; false when
// there is none. Lines that are not valid UTF-8 are passed over: a run fails on them anyway.
[[gnu::visibility("default")]] bool last_w3c_fields_directive(std::string_view data,
                                                              std::string& out);

// Counts one IIS entry as parse_iis_web_log does once it has the fields (the query joined to
// the path unless it is "-").
[[gnu::visibility("default")]] void count_iis_entry(const IisFields& f, UrlTable& url_count);

// The directive in force while an IIS log is read, line after line.
class [[gnu::visibility("default")]] W3cReader {
public:
    // Starts with the directive in force before the first line ("": none).
    explicit W3cReader(const std::string& directive = {});
    // Folds one normalised line: a directive changes the layout (and is handed to the pattern
    // like any line); an entry the layout in force describes is cut by it; every other line
    // goes to the pattern, as parse_iis_web_log does.
    bool fold(const std::string& line, UrlTable& url_count);

private:
    W3cLayout layout_;
    bool in_force_ = false;  // a usable directive is in force
    bool iis_parser_checked_ = false;
    IisFields fields_;  // an entry's fields, kept from line to line
    std::array<std::string, 7> buffers_;
};

}  // namespace vorlane::lumeno::detail
