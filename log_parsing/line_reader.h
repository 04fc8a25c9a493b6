// SPDX-License-Identifier: Apache-2.0
#pragma once
// Streams a file line by line in fixed-size chunks. LF, CR LF and CR all end a line; the last
// line needs no terminator. Compressed files and standard input ("-") are read as InputSource
// reads them. Internal to lumeno.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorlane::lumeno::detail {

class InputSource;

class LineReader {
public:
    // Text already in memory, split the same way. It is not copied: it must outlive the reader.
    struct Text {
        std::string_view bytes;
    };

    // Throws IoError naming the file when it cannot be opened.
    explicit LineReader(const std::string& path);
    explicit LineReader(Text text);
    // The text of an opened input, from where it stands; the source must outlive the reader.
    explicit LineReader(InputSource& source);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its terminator; false at the end of the file. The view stays valid
    // until the next call. Throws IoError on a read error.
    bool next(std::string_view& line);
    void close();
    // Bytes of the text up to the end of the last line returned, its terminator included.
    std::uint64_t consumed() const { return base_ + pos_; }

private:
    bool fill();
    std::size_t find_break(std::size_t from);

    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);

    std::unique_ptr<InputSource> own_;
    InputSource* source_ = nullptr;
    std::string buffer_;
    const char* data_ = nullptr;  // buffer_, or the text read from memory
    std::size_t pos_ = 0;         // start of unread data in data_
    std::size_t end_ = 0;         // end of valid data in data_
    std::uint64_t base_ = 0;      // file offset of data_[0]
    bool eof_ = false;
    std::string carry_;  // a line that crosses a chunk boundary
    // The next LF at or after the last search (end_ when there is none), so that a chunk of
    // lines ending in CR is searched for LF once, not once per line.
    std::size_t next_lf_ = unknown;
};

// Trims white space at both ends and turns fullwidth quotation marks (U+FF02) into plain ones:
// the normal form every log line is parsed in.
std::string normalise_line(std::string_view line);
// The same into `out`, reusing its storage.
void normalise_line_into(std::string_view line, std::string& out);
// The same for a line known to be valid UTF-8: false when it is not. What a parser is handed.
bool checked_line_into(std::string_view line, std::string& out);

}  // namespace vorlane::lumeno::detail
