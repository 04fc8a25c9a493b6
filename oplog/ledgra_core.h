// SPDX-License-Identifier: Apache-2.0
#pragma once
// ledgra core: the operation history file, without Qt.
//
// The file holds one JSON object whose member "recent" lists the newest operations, oldest
// first, each as an array of four texts (time, action, file, status). Every append rewrites
// the whole file through a temporary file in the same directory, so a process killed at any
// moment leaves either the old file or the new one, and takes a lock around it, so appends
// from several processes at once lose nothing.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "model/json.h"

namespace vorlane::ledgra {

// The history file, relative to the working directory.
inline constexpr const char* history_file = "history/vorlane_data.json";
inline constexpr const char* recent_key = "recent";
// Rows kept after every append: the newest ones.
inline constexpr std::size_t history_limit = 100;
// Deeper nesting in a history file is refused rather than risk the stack.
inline constexpr std::size_t max_nesting = json::max_depth;

// Time, action, file and status, as the window's cells show them.
using HistoryRow = std::array<std::string, 4>;

enum class FileState {
    missing,   // no file yet
    not_json,  // text that is not valid JSON (empty, cut short, starting with a byte-order mark)
    loaded,    // a JSON object whose "recent" member, if any, is an array
};

struct History {
    json::Value object = json::Value::object();  // empty unless state is loaded
    FileState state = FileState::missing;
};

// Creates the directory that holds `file` when it is missing. Throws IoError when it cannot be
// created or exists as something other than a directory.
void ensure_directory(const std::filesystem::path& file = history_file);

// Reads a history file. A missing file and text that is not valid JSON give an empty object.
// Throws IoError when the file cannot be read, DecodeError when its bytes are not UTF-8 and
// ParseError when the JSON is not an object, "recent" is not an array or nesting is too deep.
History read_history(const std::filesystem::path& file = history_file);

// The "recent" rows of a history object (an empty array when it has none).
json::Value recent_rows(const History& history);

// The file's bytes for a history object: two blanks per level, non-ASCII characters as
// themselves, the platform's line separator and no line break after the closing brace.
std::string render(const json::Value& object);

// What an append did besides adding its row, for the caller to tell the analyst.
struct AppendReport {
    // Where the previous file, text that was not valid JSON, was kept before the new history
    // replaced it ("vorlane_data.json.corrupt-20261224T011838Z" beside it); empty when nothing
    // was set aside (an empty file holds no rows and is replaced without a copy).
    std::filesystem::path set_aside;
};

// Appends one row to the history file, keeping the newest history_limit rows and every other
// member in its place, and replaces the file as a whole. Creates the directory when missing.
// Holds an exclusive lock (flock on ".vorlane_data.json.lock" beside the file, removed after)
// from the read to the rename, so concurrent appends from any process all keep their rows.
// Ignores SIGXFSZ (unless the program handles it), so a file size limit fails the write with
// EFBIG instead of ending the program. Throws (see read_history; DecodeError for a row text
// that is not UTF-8; IoError when the file cannot be locked or written) and leaves the file
// untouched on every failure.
AppendReport append_history(const HistoryRow& row,
                            const std::filesystem::path& file = history_file);

}  // namespace vorlane::ledgra
