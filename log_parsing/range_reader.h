// SPDX-License-Identifier: Apache-2.0
#pragma once
// A log file cut into line-aligned byte ranges, and the numbered lines of a range or of a whole
// file, read through LineReader (LF, CR LF and CR end a line). Internal to lumeno.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log_parsing/line_reader.h"

namespace vorlane::lumeno::detail {

// One line: its text without the break, its number (from 1, within what is being read) and
// where it lies in the file.
struct LogLine {
    std::string_view text;
    std::uint64_t number = 0;
    std::uint64_t offset = 0;  // file offset of its first byte
    std::uint64_t end = 0;     // file offset just past its line break
};

// Consecutive bytes of a file that begin at the start of a line and end just after a line break
// (or at the end of the file).
struct TextRange {
    std::uint64_t offset = 0;  // file offset of data[0]
    std::string data;
    // What its lines depend on from the lines before it: the W3C "#Fields:" directive in force
    // at its start ("" when none), for IIS logs.
    std::string context;
};

// Reads a file once, in order, in blocks cut just after their last complete line break, so every
// range but the last ends with a whole line. A CR LF is never cut in two, and a line longer than
// a block makes its range longer. Pipes work as well as files.
class [[gnu::visibility("default")]] RangeSplitter {
public:
    // Throws IoError naming the file when it cannot be opened.
    RangeSplitter(const std::string& path, std::size_t block);
    // The text of an opened input, from where it stands; the source must outlive the splitter.
    RangeSplitter(InputSource & source, std::size_t block);
    ~RangeSplitter();
    RangeSplitter(const RangeSplitter&) = delete;
    RangeSplitter& operator=(const RangeSplitter&) = delete;

    // The next range into `out`; false at the end of the file. Throws IoError.
    bool next(TextRange & out);
    void close();

private:
    std::unique_ptr<InputSource> own_;
    InputSource* source_ = nullptr;
    std::size_t block_;
    bool eof_ = false;
    std::string carry_;
    std::uint64_t offset_ = 0;  // of the next range
};

// The numbered lines of a whole file (streamed in chunks) or of one range (from memory).
class [[gnu::visibility("default")]] LineSource {
public:
    // Throws IoError naming the file when it cannot be opened.
    explicit LineSource(const std::string& path);
    // The range must outlive the source.
    explicit LineSource(const TextRange& range);
    // The source must outlive the line source.
    explicit LineSource(InputSource & source);
    ~LineSource();
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // The next line; false at the end. The text stays valid until the next call. Throws IoError
    // on a read error of the file.
    bool next(LogLine & line);
    void close();

private:
    LineReader reader_;
    std::uint64_t offset_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace vorlane::lumeno::detail
