// SPDX-License-Identifier: Apache-2.0
#pragma once
// The bytes of one log input as servers keep logs: a plain file, a gzip or zstd file (told by
// its first bytes, whatever its name) or standard input ("-"), decompressed and read once, in
// order. Internal to lumeno.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "log_parsing/lumeno.h"

namespace vorlane::lumeno::detail {

enum class Compression { none, gzip, zstd };

// "gzip", "zstd", or "" for a plain input.
const char* compression_name(Compression c);

class [[gnu::visibility("default")]] InputSource {
public:
    // Opens `path` ("-": standard input, left open) and reads its first bytes to tell how it is
    // compressed. Throws IoError naming the file.
    explicit InputSource(const std::string& path);
    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    const std::string& path() const {
        return path_;
    }
    const std::string& name() const {
        return name_;
    }
    Compression compression() const {
        return compression_;
    }
    // Bytes of the input as stored (compressed) read so far, and its size when it is known
    // (0 for a pipe or a terminal).
    std::uint64_t raw_read() const {
        return raw_read_;
    }
    std::uint64_t raw_size() const {
        return raw_size_;
    }

    // Up to `n` bytes of text into `out`; fewer only at the end. Throws IoError when the input
    // cannot be read or its compressed data is damaged or cut short.
    std::size_t read(char* out, std::size_t n);
    // The text up to the end of its first `lines` lines (all of it when it is shorter), read
    // ahead and kept: read() hands it out again first. Valid until the next read().
    std::string_view peek_lines(std::size_t lines);
    void close();

private:
    std::size_t read_raw(char* out, std::size_t n);
    bool refill();
    std::size_t decode(char* out, std::size_t n);
    std::size_t inflate_into(char* out, std::size_t n);
    std::size_t unzstd_into(char* out, std::size_t n);
    [[noreturn]] void damaged(const std::string& why) const;

    std::string path_;
    std::string name_;
    std::FILE* file_ = nullptr;
    bool own_file_ = false;
    Compression compression_ = Compression::none;
    std::uint64_t raw_read_ = 0;
    std::uint64_t raw_size_ = 0;
    // Compressed bytes read and not yet decoded (plain inputs: the first bytes only).
    std::string raw_;
    std::size_t raw_pos_ = 0;
    std::size_t raw_end_ = 0;
    bool raw_eof_ = false;
    bool stream_end_ = false;  // the decoder has ended a stream and wants no more input
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
    std::exception_ptr unread_;  // the failure of the first read, for the caller's first read
    std::string ahead_;          // peeked text not yet handed out
    std::size_t ahead_pos_ = 0;
};

// Folds every line of an opened input into `url_count` without writing totals, as
// process_log_file does for one file, filling `report` (its file_path and log_type included).
// Returns true when the run was cancelled. Throws with the input's name and line.
bool fold_log_input(InputSource& source, UrlTable& url_count, const std::string& log_type,
                    LogRunReport& report, const ProcessOptions& options);

}  // namespace vorlane::lumeno::detail
