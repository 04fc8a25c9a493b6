// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small, valid files built byte by byte for the carving tests: a PNG image and a ZIP archive.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::testing {

inline std::uint32_t crc32(const std::string& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
inline std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
inline std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A width x height RGB image of one colour; the pixel data is a stored (uncompressed) zlib
// stream, so any PNG reader decodes it.
inline std::string make_png(std::uint32_t width = 4, std::uint32_t height = 3) {
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // filter type none
        for (std::uint32_t x = 0; x < width; ++x)
            raw += std::string("\xC0\x20\x40", 3);
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<std::uint32_t>(raw.size());
    std::string zlib =
        std::string("\x78\x01\x01", 3) + le16(n) + le16(~n & 0xFFFF) + raw + be32((b << 16) | a);
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib) +
           png_chunk("IEND", "");
}

// A ZIP archive of stored entries (name, content).
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                            const std::string& comment = "") {
    std::string local, central;
    for (const auto& [name, content] : entries) {
        const auto offset = static_cast<std::uint32_t>(local.size());
        const std::uint32_t crc = crc32(content);
        const auto size = static_cast<std::uint32_t>(content.size());
        const auto name_len = static_cast<std::uint32_t>(name.size());
        local += std::string("PK\x03\x04", 4) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) +
                 le32(crc) + le32(size) + le32(size) + le16(name_len) + le16(0) + name + content;
        central += std::string("PK\x01\x02", 4) + le16(20) + le16(20) + le16(0) + le16(0) +
                   le16(0) + le16(0) + le32(crc) + le32(size) + le32(size) + le16(name_len) +
                   le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(offset) + name;
    }
    const auto count = static_cast<std::uint32_t>(entries.size());
    return local + central + std::string("PK\x05\x06", 4) + le16(0) + le16(0) + le16(count) +
           le16(count) + le32(static_cast<std::uint32_t>(central.size())) +
           le32(static_cast<std::uint32_t>(local.size())) +
           le16(static_cast<std::uint32_t>(comment.size())) + comment;
}

}  // namespace vorlane::testing
