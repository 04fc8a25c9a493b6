// SPDX-License-Identifier: Apache-2.0
#pragma once
// Logs compressed as servers' log rotation leaves them, written by the real zlib and libzstd:
// one or several gzip members, one or several zstd frames.

#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

namespace vorlane::testing {

inline std::string gzip_member(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

// With its checksum, as the zstd tool writes it.
inline std::string zstd_frame(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n))
        throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// `text` cut into `parts` pieces, each compressed on its own and the results concatenated (as
// `cat a.gz b.gz` or a logger that appends a frame per flush leaves them).
inline std::string compressed(const std::string& kind, const std::string& text, int parts = 1) {
    std::string out;
    const std::size_t step = text.size() / static_cast<std::size_t>(parts) + 1;
    for (int i = 0; i < parts; ++i) {
        const std::size_t from = std::min(text.size(), step * static_cast<std::size_t>(i));
        const std::string piece = i + 1 == parts ? text.substr(from) : text.substr(from, step);
        out += kind == "gzip" ? gzip_member(piece) : zstd_frame(piece);
    }
    return out;
}

}  // namespace vorlane::testing
