// SPDX-License-Identifier: Apache-2.0
#pragma once
// JSON written as the tables and records are walked, with no document in between. The bytes are
// those of dump(to_value(x), indent) for the same value: key order, blanks, escapes, U+FFFD for
// invalid UTF-8, and where two keys of one object share a text (an absent key and a literal
// "\u0000", a URL named "_global_stats") the first place with the last value, as assigning them
// one after another to a document does. No document is built: for the table of a large log it
// takes more memory than the table itself and most of the writing time.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::json {

// Writes JSON text piece by piece into a buffer; with a stream, hands the buffer to it whenever
// it fills (64 KiB), and at flush() and destruction. The caller gives the pieces in a valid
// order (a key before each member's value, every begin matched by its end).
class Writer {
public:
    // indent < 0: one line; otherwise `indent` blanks per level, as dump().
    explicit Writer(std::ostream& out, int indent = -1);
    // Appends to `text`, nothing else. The text is whole at flush() and at destruction; in
    // between it may hold room not yet written.
    explicit Writer(std::string& text, int indent = -1);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void text(const OptText& text);  // null when absent
    void null();
    void number(std::int64_t n);
    // Any document, written as dump() writes it at this place; for small pieces.
    void value(const Value& v);
    // Hands what is buffered to the stream; without one, trims the text to what was written.
    void flush();

private:
    // At least `n` bytes of room at pos_. Writing goes through a raw pointer, with one check of
    // the room per piece, because the per-byte checks of std::string were most of the time.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - pos_) < n)
            make_room(n);
        return pos_;
    }
    void make_room(std::size_t n);
    void before_value(std::size_t extra);
    void close(char bracket);  // the end of an object or array
    void separate();           // the comma and line break before a member or element
    void put_string(std::string_view text);
    void put(std::string_view bytes);

    static constexpr std::size_t flush_at = 64 * 1024;
    std::ostream* stream_ = nullptr;
    std::string own_;
    std::string* out_;   // the buffer: [data(), pos_) is written text
    std::size_t start_;  // where this writer's text begins in *out_
    char* pos_ = nullptr;
    char* end_ = nullptr;
    int indent_;
    // One entry per open object or array: whether it has no member yet.
    std::vector<unsigned char> empty_;
    bool after_key_ = false;
};

// Appends `text` as a JSON string, quotes included, exactly as dump() escapes it.
void append_string(std::string& out, std::string_view text);

void write(Writer& w, const KeyCounter& counter);
void write(Writer& w, const Counter<std::string>& counter);
void write(Writer& w, const Finding& finding);
void write(Writer& w, const FindingRef& finding);
void write(Writer& w, const SourceEntry& entry);
void write(Writer& w, const UrlEntry& entry);
void write(Writer& w, const GlobalStats& stats);
// The table as to_value(table) builds it; then each member of `after` (an object, or null for
// none) as if assigned to that document in turn, such as a marker of a run that failed.
void write(Writer& w, const UrlTable& table, const Value& after = Value());
void write(Writer& w, const SessionEntry& entry);
void write(Writer& w, const SessionList& list);
void write(Writer& w, const HeaderMap& headers);
void write(Writer& w, const Headers& headers);
void write(Writer& w, const HttpRecord& record);       // as to_value(record)
void write_line(Writer& w, const HttpRecord& record);  // as record_line(record)

// The usual whole outputs. Nothing follows the JSON text (no line break).
void write_table(std::ostream& out, const UrlTable& table, int indent = -1,
                 const Value& after = Value());
void write_sessions(std::ostream& out, const SessionList& list, int indent = -1);
// Appends dump(record_line(record)) to `out`.
void append_record_line(std::string& out, const HttpRecord& record);

}  // namespace vorlane::json
