// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/range_reader.h"

#include "log_parsing/input_source.h"

namespace vorlane::lumeno::detail {

RangeSplitter::RangeSplitter(const std::string& path, std::size_t block)
    : own_(std::make_unique<InputSource>(path)),
      source_(own_.get()),
      block_(block > 0 ? block : 1) {}

RangeSplitter::RangeSplitter(InputSource& source, std::size_t block)
    : source_(&source), block_(block > 0 ? block : 1) {}

RangeSplitter::~RangeSplitter() {
    close();
}

void RangeSplitter::close() {
    if (own_)
        own_->close();
    source_ = nullptr;
}

bool RangeSplitter::next(TextRange& out) {
    std::string& data = out.data;  // may come with room from an earlier range
    // Room for a block past a held-back line end, so that a reused text is not doubled.
    if (data.capacity() < carry_.size() + block_)
        data.reserve(carry_.size() + block_ + 4096);
    data.assign(carry_);
    carry_.clear();
    out.offset = offset_;
    while (!eof_ && source_) {
        const std::size_t old = data.size();
        data.resize(old + block_);
        const std::size_t n = source_->read(data.data() + old, block_);
        data.resize(old + n);
        if (n < block_) {
            eof_ = true;
            break;
        }
        // A CR at the very end may be the first half of a CR LF: cut before it. Only the bytes
        // just read (and a CR held back before them) can hold the break: scanning all of the
        // range again would make a line without breaks cost quadratic time.
        const std::size_t low = old > 0 ? old - 1 : 0;
        std::size_t i = data.size() - (data.back() == '\r' ? 1 : 0);
        while (i > low && data[i - 1] != '\n' && data[i - 1] != '\r')
            --i;
        if (i > low) {
            carry_.assign(data, i, std::string::npos);
            data.resize(i);
            offset_ += data.size();
            return true;
        }
    }
    offset_ += data.size();
    return !data.empty();
}

LineSource::LineSource(const std::string& path) : reader_(path) {}

LineSource::LineSource(InputSource& source) : reader_(source) {}

LineSource::LineSource(const TextRange& range)
    : reader_(LineReader::Text{range.data}), offset_(range.offset) {}

LineSource::~LineSource() = default;

void LineSource::close() {
    reader_.close();
}

bool LineSource::next(LogLine& line) {
    const std::uint64_t start = reader_.consumed();
    if (!reader_.next(line.text))
        return false;
    line.number = ++count_;
    line.offset = offset_ + start;
    line.end = offset_ + reader_.consumed();
    return true;
}

}  // namespace vorlane::lumeno::detail
