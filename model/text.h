// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text helpers shared by every library: one trim, one hexadecimal decoder, one percent-decoder
// and one lossy UTF-8 decoder for the whole project, and how people read an absent value.

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::text {

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Trims Unicode white space from both ends of UTF-8 text. Bytes that are not valid UTF-8 are
// never trimmed.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// Decodes hexadecimal digit pairs into bytes. ASCII white space before a byte is skipped; any
// other character, white space inside a pair or a lone last digit fails (nullopt).
std::optional<std::string> hex_decode(std::string_view s);

// Lower-case hexadecimal digit pairs of the bytes.
std::string hex_encode(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Replaces each maximal invalid subpart by U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view s);

// Decodes %XX escapes to bytes; each run of escaped bytes is read as UTF-8 with utf8_lossy, and
// so is the literal text between runs (valid UTF-8 stays unchanged). A "%" not followed by two
// hexadecimal digits stays as it is. With plus_as_space, "+" becomes a blank.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// ASCII case-insensitive equality, as HTTP compares field names and tokens.
bool ascii_iequals(std::string_view a, std::string_view b);

// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// What the command line's text, the report and the window show for an absent value (a table key
// that a log line or a message did not carry, a record field that is missing). The data keep
// their own spelling: JSON writes an absent key as a lone NUL ("\u0000").
inline constexpr std::string_view absent_display = "(无)";

// A value that may be absent as people read it: its text, or absent_display.
std::string display_key(const std::optional<std::string>& key);
// A status code as people read it: as display_key, and the text "None", under which the JSON
// log parser counts a line without a status, is absent as well.
std::string display_status(const std::optional<std::string>& code);

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace vorlane::text
