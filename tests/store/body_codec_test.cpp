// SPDX-License-Identifier: Apache-2.0
// A body's blob: every text back byte for byte (hex of either case as bytes, anything else as it
// is, compressed or not), and every blob that the encoder did not make refused.

#include <random>

#include <gmock/gmock.h>

#include "store/codec.h"
#include "store/vorlane_store.h"
#include "tests/support/test_support.h"

namespace {

using namespace vorlane;
using store::codec::BodyEncoder;
using store::codec::decode_body;

std::string repeat(std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += part;
    return out;
}

std::string random_hex(std::size_t bytes, bool upper) {
    std::mt19937 gen(7);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 2 * bytes; ++i)
        out += digits[gen() & 15];
    return out;
}

TEST(BodyCodec, EveryTextComesBackAsItWas) {
    struct Case {
        std::string name;
        std::string text;
        unsigned char form;      // the blob's first byte
        std::size_t most_bytes;  // the blob is no larger
    };
    const std::string html_hex = repeat("3c703e68656c6c6f2c20776f726c643c2f703e0a", 100);
    const std::string page = repeat("<p>hello, world</p>\n", 100);
    const std::vector<Case> cases = {
        {"empty", "", 1, 1},
        {"digits only", "0123456789", 1, 6},
        {"short lowercase hex", "48656c6c6f", 1, 6},
        {"short uppercase hex", "48656C6C6F", 2, 6},
        {"mixed case", "48656C6c6f", 0, 11},
        {"odd length", "48656c6c6", 0, 10},
        {"not hex", "GET / HTTP", 0, 11},
        {"bytes of every kind", std::string("bin\0\xff\x80 zz", 9), 0, 10},
        {"long lowercase hex, compressed", html_hex, 0x81, html_hex.size() / 10},
        {"long uppercase hex, compressed", random_hex(8, true) + repeat("ABCD", 500), 0x82, 200},
        {"random hex, as bytes", random_hex(4000, false), 1, 4001},
        {"long text, compressed", page, 0x80, page.size() / 10},
        {"long text with an odd end", page + "x", 0x80, page.size() / 10},
    };
    BodyEncoder encoder;  // one encoder for every case, as the writer keeps it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string blob(encoder.encode(c.text));
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(static_cast<unsigned char>(blob.front()), c.form);
        EXPECT_LE(blob.size(), c.most_bytes);
        EXPECT_EQ(decode_body(blob), c.text);
    }
}

TEST(BodyCodec, BlobsTheEncoderDidNotMakeAreRefused) {
    BodyEncoder encoder;
    const std::string packed(encoder.encode(repeat("6869", 200)));
    ASSERT_EQ(static_cast<unsigned char>(packed.front()), 0x81);
    struct Case {
        std::string name;
        std::string blob;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", "", "damaged body: no form"},
        {"unknown form",
         "\x03"
         "ab",
         "damaged body: unknown form 3"},
        {"unknown packed form", "\x83" + packed.substr(1), "damaged body: unknown form 131"},
        {"packed, not zstd",
         "\x81"
         "not a frame at all",
         "damaged body: no zstd frame"},
        {"packed, nothing", "\x81", "damaged body: no zstd frame"},
        {"packed, cut", packed.substr(0, packed.size() - 2), "damaged body"},
        {"packed, bytes after", packed + "xx", "damaged body: the zstd frame does not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW_MSG((void)decode_body(c.blob), store::StoreError, c.message);
    }
}

}  // namespace
