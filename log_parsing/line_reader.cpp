// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/line_reader.h"

#include <cstring>

#include "log_parsing/input_source.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::lumeno::detail {

namespace {
constexpr std::size_t chunk_size = 1u << 20;
constexpr std::string_view fullwidth_quote = "\xEF\xBC\x82";

bool ascii_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
}  // namespace

LineReader::LineReader(const std::string& path)
    : own_(std::make_unique<InputSource>(path)), source_(own_.get()) {
    buffer_.resize(chunk_size);
    data_ = buffer_.data();
}

LineReader::LineReader(InputSource& source) : source_(&source) {
    buffer_.resize(chunk_size);
    data_ = buffer_.data();
}

LineReader::LineReader(Text text) : data_(text.bytes.data()), end_(text.bytes.size()), eof_(true) {}

LineReader::~LineReader() {
    close();
}

void LineReader::close() {
    if (own_)
        own_->close();
    source_ = nullptr;
}

bool LineReader::fill() {
    if (eof_ || !source_)
        return false;
    const std::size_t n = source_->read(buffer_.data(), buffer_.size());
    if (n < buffer_.size())
        eof_ = true;
    base_ += end_;
    pos_ = 0;
    end_ = n;
    next_lf_ = unknown;
    return n > 0;
}

std::size_t LineReader::find_break(std::size_t from) {
    if (next_lf_ == unknown || next_lf_ < from) {
        const void* lf = std::memchr(data_ + from, '\n', end_ - from);
        next_lf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data_) : end_;
    }
    // A CR matters only before the next LF: the search stops there, within the line.
    const void* cr = std::memchr(data_ + from, '\r', next_lf_ - from);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data_) : next_lf_;
}

bool LineReader::next(std::string_view& line) {
    carry_.clear();
    bool carrying = false;
    while (true) {
        if (pos_ >= end_ && !fill()) {
            if (!carrying)
                return false;
            line = carry_;
            return true;
        }
        // A CR that ended the previous chunk may be followed by the LF of the same break.
        const char* begin = data_ + pos_;
        const std::size_t at = find_break(pos_);
        if (at == end_) {
            carry_.append(begin, data_ + end_);
            carrying = true;
            pos_ = end_;
            continue;
        }
        const bool cr = data_[at] == '\r';
        std::size_t after = at + 1;
        if (carrying) {
            carry_.append(begin, data_ + at);
            line = carry_;
        } else {
            line = std::string_view(begin, at - pos_);
        }
        if (cr) {
            if (after < end_) {
                if (data_[after] == '\n')
                    ++after;
            } else if (!eof_) {
                // The LF may be the first byte of the next chunk: keep the line safe first.
                if (!carrying) {
                    carry_.assign(line);
                    line = carry_;
                }
                pos_ = after;
                if (fill() && data_[0] == '\n')
                    pos_ = 1;
                return true;
            }
        }
        pos_ = after;
        return true;
    }
}

std::string normalise_line(std::string_view line) {
    std::string out;
    normalise_line_into(line, out);
    return out;
}

namespace {

// No byte at or above 0x80: valid UTF-8 without a fullwidth quote, which most log lines are.
bool ascii_only(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t seen = 0;
    for (; n >= 32; n -= 32, p += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        seen |= w[0] | w[1] | w[2] | w[3];
    }
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        seen |= w;
    }
    for (; n > 0; --n, ++p)
        seen |= static_cast<unsigned char>(*p);
    return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

bool checked_line_into(std::string_view line, std::string& out) {
    if (!ascii_only(line)) {
        if (!text::is_valid_utf8(line))
            return false;
        normalise_line_into(line, out);
        return true;
    }
    if (!line.empty() && !ascii_space(static_cast<unsigned char>(line.front())) &&
        !ascii_space(static_cast<unsigned char>(line.back())))
        out.assign(line);
    else
        out = text::trim(line);
    return true;
}

void normalise_line_into(std::string_view line, std::string& out) {
    if (!line.empty() && !ascii_space(static_cast<unsigned char>(line.front())) &&
        !ascii_space(static_cast<unsigned char>(line.back())) &&
        static_cast<unsigned char>(line.front()) < 0x80 &&
        static_cast<unsigned char>(line.back()) < 0x80) {
        out.assign(line);  // nothing to trim: the common case
    } else {
        out = text::trim(line);
    }
    if (out.find(fullwidth_quote) != std::string::npos)
        out = text::replace_all(out, fullwidth_quote, "\"");
}

}  // namespace vorlane::lumeno::detail
