#pragma once
// The one JSON writer: every record and table type with its literal key names.
//
// Absent texts are written as null. JSON object keys must be text, so an absent counter or URL
// key is spelled "\u0000" (a lone NUL character), which no dissector field or log text yields.

#include <string>

#include <nlohmann/json.hpp>

#include "model/record.h"
#include "model/stats.h"

namespace vorlane::json {

using Value = nlohmann::ordered_json;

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
