// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/input_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include "model/error.h"

namespace vorlane::lumeno {

std::string input_name(const std::string& path) {
    return path == standard_input ? std::string("(standard input)") : path;
}

namespace detail {

namespace {
constexpr std::size_t raw_block = 1u << 18;
constexpr std::size_t peek_block = 1u << 16;
constexpr unsigned char gzip_magic[] = {0x1f, 0x8b};
constexpr unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};

bool starts_with(const std::string& data, std::size_t from, const unsigned char* magic,
                 std::size_t n) {
    return data.size() - from >= n && std::memcmp(data.data() + from, magic, n) == 0;
}

}  // namespace

struct InputSource::Decoder {
    z_stream z{};
    bool z_open = false;
    ZSTD_DStream* zstd = nullptr;
    std::size_t zstd_hint = 1;  // 0 once a zstd frame is complete

    ~Decoder() {
        if (z_open)
            inflateEnd(&z);
        if (zstd)
            ZSTD_freeDStream(zstd);
    }
};

const char* compression_name(Compression c) {
    switch (c) {
        case Compression::gzip:
            return "gzip";
        case Compression::zstd:
            return "zstd";
        case Compression::none:
            break;
    }
    return "";
}

InputSource::InputSource(const std::string& path) : path_(path), name_(input_name(path)) {
    if (path == "-") {
        file_ = stdin;
    } else {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_)
            throw IoError("cannot open '" + path + "': " + std::strerror(errno));
        own_file_ = true;
    }
    // A redirected standard input has a size too.
    struct stat st {};
    if (::fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) {
        const long at = path == "-" ? std::ftell(file_) : 0;
        raw_size_ =
            static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(std::max(0L, at));
    }
    raw_.resize(raw_block);
    try {
        while (raw_end_ < sizeof zstd_magic && refill()) {
        }
    } catch (const IoError&) {
        // A folder opens but does not read: the failure belongs to the first read.
        unread_ = std::current_exception();
        return;
    }
    if (starts_with(raw_, raw_pos_, zstd_magic, sizeof zstd_magic) && raw_end_ >= 4) {
        compression_ = Compression::zstd;
    } else if (raw_end_ >= 2 && starts_with(raw_, raw_pos_, gzip_magic, sizeof gzip_magic)) {
        compression_ = Compression::gzip;
    }
    if (compression_ == Compression::none)
        return;
    decoder_ = std::make_unique<Decoder>();
    if (compression_ == Compression::gzip) {
        if (inflateInit2(&decoder_->z, 15 + 16) != Z_OK)
            damaged("cannot start the gzip decoder");
        decoder_->z_open = true;
    } else {
        decoder_->zstd = ZSTD_createDStream();
        if (!decoder_->zstd)
            damaged("cannot start the zstd decoder");
    }
}

InputSource::~InputSource() {
    close();
}

void InputSource::close() {
    if (file_ && own_file_)
        std::fclose(file_);
    file_ = nullptr;
    decoder_.reset();
}

void InputSource::damaged(const std::string& why) const {
    throw IoError("cannot read '" + path_ + "': " + why);
}

std::size_t InputSource::read_raw(char* out, std::size_t n) {
    if (!file_ || raw_eof_)
        return 0;
    const std::size_t got = std::fread(out, 1, n, file_);
    if (got < n) {
        if (std::ferror(file_))
            throw IoError("cannot read '" + path_ + "': " + std::strerror(errno));
        raw_eof_ = true;
    }
    raw_read_ += got;
    return got;
}

// Appends the next block of stored bytes to raw_ (keeping what is not yet decoded); false at
// the end of the input.
bool InputSource::refill() {
    if (raw_pos_ > 0) {
        std::memmove(raw_.data(), raw_.data() + raw_pos_, raw_end_ - raw_pos_);
        raw_end_ -= raw_pos_;
        raw_pos_ = 0;
    }
    if (raw_end_ == raw_.size())
        return true;
    const std::size_t got = read_raw(raw_.data() + raw_end_, raw_.size() - raw_end_);
    raw_end_ += got;
    return got > 0;
}

std::size_t InputSource::inflate_into(char* out, std::size_t n) {
    z_stream& z = decoder_->z;
    while (true) {
        if (stream_end_) {
            // Members of a gzip file follow each other; anything else after one is damage.
            if (raw_pos_ == raw_end_ && !refill())
                return 0;
            while (raw_end_ - raw_pos_ < sizeof gzip_magic && refill()) {
            }
            if (!starts_with(raw_, raw_pos_, gzip_magic, sizeof gzip_magic))
                damaged("unexpected bytes after the gzip data");
            inflateReset(&z);
            stream_end_ = false;
        }
        if (raw_pos_ == raw_end_ && !refill())
            damaged("the gzip data is cut short");
        z.next_in = reinterpret_cast<Bytef*>(raw_.data() + raw_pos_);
        z.avail_in = static_cast<uInt>(raw_end_ - raw_pos_);
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = static_cast<uInt>(n);
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        raw_pos_ = raw_end_ - z.avail_in;
        const std::size_t made = n - z.avail_out;
        if (rc == Z_STREAM_END)
            stream_end_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            damaged(std::string("damaged gzip data (") + (z.msg ? z.msg : "zlib error") + ")");
        if (made > 0)
            return made;
    }
}

std::size_t InputSource::unzstd_into(char* out, std::size_t n) {
    while (true) {
        if (raw_pos_ == raw_end_ && !refill()) {
            if (decoder_->zstd_hint != 0)
                damaged("the zstd data is cut short");
            return 0;
        }
        ZSTD_inBuffer in{raw_.data() + raw_pos_, raw_end_ - raw_pos_, 0};
        ZSTD_outBuffer o{out, n, 0};
        const std::size_t rc = ZSTD_decompressStream(decoder_->zstd, &o, &in);
        raw_pos_ += in.pos;
        if (ZSTD_isError(rc))
            damaged(std::string("damaged zstd data (") + ZSTD_getErrorName(rc) + ")");
        decoder_->zstd_hint = rc;
        if (o.pos > 0)
            return o.pos;
    }
}

std::size_t InputSource::decode(char* out, std::size_t n) {
    if (n == 0 || !file_)
        return 0;
    switch (compression_) {
        case Compression::gzip:
            return inflate_into(out, n);
        case Compression::zstd:
            return unzstd_into(out, n);
        case Compression::none:
            break;
    }
    if (raw_pos_ < raw_end_) {  // the first bytes, read to tell the compression
        const std::size_t k = std::min(n, raw_end_ - raw_pos_);
        std::memcpy(out, raw_.data() + raw_pos_, k);
        raw_pos_ += k;
        return k;
    }
    return read_raw(out, n);
}

std::size_t InputSource::read(char* out, std::size_t n) {
    if (unread_)
        std::rethrow_exception(unread_);
    std::size_t done = 0;
    if (ahead_pos_ < ahead_.size()) {
        done = std::min(n, ahead_.size() - ahead_pos_);
        std::memcpy(out, ahead_.data() + ahead_pos_, done);
        ahead_pos_ += done;
        if (ahead_pos_ == ahead_.size()) {
            ahead_.clear();
            ahead_pos_ = 0;
        }
    }
    while (done < n) {
        const std::size_t got = decode(out + done, n - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

std::string_view InputSource::peek_lines(std::size_t lines) {
    if (unread_)
        std::rethrow_exception(unread_);
    if (ahead_pos_ > 0) {
        ahead_.erase(0, ahead_pos_);
        ahead_pos_ = 0;
    }
    // One line end more than asked for: a CR at the end may still be followed by its LF.
    // Counted as the text comes, so that a long first line costs one pass.
    std::size_t ends = 0, at = 0;
    bool after_cr = false;
    while (ends <= lines) {
        const std::size_t old = ahead_.size();
        ahead_.resize(old + peek_block);
        std::size_t got = 0;
        while (got < peek_block) {
            const std::size_t k = decode(ahead_.data() + old + got, peek_block - got);
            if (k == 0)
                break;
            got += k;
        }
        ahead_.resize(old + got);
        if (got == 0)
            break;
        for (; at < ahead_.size(); ++at) {
            const char c = ahead_[at];
            ends += c == '\r' || (c == '\n' && !after_cr);
            after_cr = c == '\r';
        }
    }
    return ahead_;
}

}  // namespace detail
}  // namespace vorlane::lumeno
