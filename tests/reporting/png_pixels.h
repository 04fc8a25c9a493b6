// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the pixels of a PNG file (8-bit grey, grey and alpha, RGB or RGBA, not interlaced: what
// Chromium's screenshots and pdftoppm write), so a test can tell a drawn page from a blank one.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace vorlane::testing {

struct Pixels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, row by row; alpha composed over white

    // Pixels whose colour is farther than `tolerance` (per channel) from white.
    std::size_t not_white(int tolerance = 24) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
            if (255 - rgb[i] > tolerance || 255 - rgb[i + 1] > tolerance ||
                255 - rgb[i + 2] > tolerance)
                ++n;
        return n;
    }
    // Pixels within `tolerance` of one colour.
    std::size_t near(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance = 40) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
            if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
                std::abs(rgb[i + 2] - b) <= tolerance)
                ++n;
        return n;
    }
};

inline Pixels decode_png(const std::string& file) {
    const auto fail = [](const std::string& why) { throw std::runtime_error("PNG: " + why); };
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        fail("no PNG signature");
    const auto u32 = [&](std::size_t at) {
        const auto b = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + i]));
        };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    };
    Pixels px;
    int channels = 0;
    std::string idat;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = u32(at);
        const std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size())
            fail("chunk past the end");
        const std::size_t data = at + 8;
        if (type == "IHDR") {
            px.width = u32(data);
            px.height = u32(data + 4);
            const int depth = static_cast<unsigned char>(file[data + 8]);
            const int colour = static_cast<unsigned char>(file[data + 9]);
            const int interlace = static_cast<unsigned char>(file[data + 12]);
            channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || interlace != 0)
                fail("unsupported form (depth " + std::to_string(depth) + ", colour " +
                     std::to_string(colour) + ")");
        } else if (type == "IDAT") {
            idat.append(file, data, length);
        } else if (type == "IEND") {
            break;
        }
        at = data + length + 4;
    }
    if (!channels || !px.width || !px.height)
        fail("no image header");
    const std::size_t stride = static_cast<std::size_t>(px.width) * channels;
    std::vector<std::uint8_t> raw((stride + 1) * px.height);
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        size != raw.size())
        fail("image data does not inflate to its size");
    std::vector<std::uint8_t> prev(stride, 0), row(stride);
    px.rgb.reserve(static_cast<std::size_t>(px.width) * px.height * 3);
    for (std::uint32_t y = 0; y < px.height; ++y) {
        const std::uint8_t* in = raw.data() + y * (stride + 1);
        const int filter = in[0];
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
            const int b = prev[i];
            const int c = i >= static_cast<std::size_t>(channels) ? prev[i - channels] : 0;
            int pred = 0;
            switch (filter) {
                case 0:
                    pred = 0;
                    break;
                case 1:
                    pred = a;
                    break;
                case 2:
                    pred = b;
                    break;
                case 3:
                    pred = (a + b) / 2;
                    break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                              pc = std::abs(p - c);
                    pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    fail("filter " + std::to_string(filter));
            }
            row[i] = static_cast<std::uint8_t>(in[1 + i] + pred);
        }
        for (std::uint32_t x = 0; x < px.width; ++x) {
            const std::uint8_t* p = row.data() + static_cast<std::size_t>(x) * channels;
            const int alpha = channels == 2 ? p[1] : channels == 4 ? p[3] : 255;
            for (int k = 0; k < 3; ++k) {
                const int v = channels <= 2 ? p[0] : p[k];
                px.rgb.push_back(
                    static_cast<std::uint8_t>((v * alpha + 255 * (255 - alpha)) / 255));
            }
        }
        prev.swap(row);
    }
    return px;
}

}  // namespace vorlane::testing
