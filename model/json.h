// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one JSON writer: every record and table type with its literal key names.
//
// Absent texts are written as null. JSON object keys must be text, so an absent counter or URL
// key is spelled "\u0000" (a lone NUL character), which no dissector field or log text yields.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/error.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader accepts. A document's copy,
// comparison and serialiser recurse once per level, so deeper input would risk the stack.
inline constexpr std::size_t max_depth = 512;

// True when arrays and objects in `text` nest deeper than `limit`. One pass that skips strings;
// exact for valid JSON.
bool nested_deeper_than(std::string_view text, std::size_t limit = max_depth);

// Every JSON reader goes through here. Parses `text` into a document of type J; nesting deeper
// than max_depth throws LimitError ("JSON nested deeper than 512 levels") before any node is
// built. Syntax errors and numbers out of range throw nlohmann's own exceptions.
template <class J = Value>
J parse(std::string_view text) {
    if (nested_deeper_than(text))
        throw LimitError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    return J::parse(text);
}

std::string key_text(const OptText& key);

Value to_value(const OptText& text);
Value to_value(const KeyCounter& counter);
Value to_value(const Counter<std::string>& counter);
Value to_value(const Finding& finding);
Value to_value(const SourceEntry& entry);
Value to_value(const UrlEntry& entry);
Value to_value(const GlobalStats& stats);
Value to_value(const UrlTable& table);
Value to_value(const SessionEntry& entry);
Value to_value(const SessionList& list);
Value to_value(const HeaderMap& headers);
Value to_value(const Headers& headers);
Value to_value(const HttpRecord& record);
// A record as one line of a records file: without the shared session list, which would repeat
// in every line and make writing a run quadratic (it is written once, apart).
Value record_line(const HttpRecord& record);

// Reads one record as to_value(HttpRecord) writes it. Missing or null texts are absent, an
// integer where text belongs is read as its decimal text, and "session_data" may be missing or
// null (a record line without the shared list). Throws ParseError naming the offending key.
HttpRecord record_from_value(const Value& value);

// Serialises with `indent` blanks per level (-1: one line). Invalid UTF-8 becomes U+FFFD.
std::string dump(const Value& value, int indent = -1);

}  // namespace vorlane::json
