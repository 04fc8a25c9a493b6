// SPDX-License-Identifier: Apache-2.0
#include "model/text.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\f a b \xC2\xA0\xE3\x80\x80"), "a b");  // NBSP, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not space
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xFF "), "\xFF");  // invalid bytes are kept, never trimmed
    EXPECT_EQ(trim_left("  a  "), "a  ");
    EXPECT_EQ(trim_right("  a  "), "  a");
}

struct HexCase {
    const char* in;
    std::optional<std::string> out;
};

TEST(HexDecode, TableOfCases) {
    const HexCase cases[] = {
        {"", std::string()},
        {"41", std::string("A")},
        {"4a4B", std::string("JK")},
        {" 41 \n42\t", std::string("AB")},  // white space before a byte is skipped
        {"4 1", std::nullopt},              // but not inside a pair
        {"414", std::nullopt},              // lone last digit
        {"zz", std::nullopt},
        {"00ff", std::string("\x00\xff", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_decode(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
}

TEST(DisplayKey, AbsentValuesReadAsNone) {
    const std::string nul(1, '\0');
    struct Case {
        std::optional<std::string> value;
        std::string key, status;
    };
    const Case cases[] = {
        {std::nullopt, "(无)", "(无)"},
        {std::string(), "", ""},                // the empty text is a text
        {nul, nul, nul},                        // a literal NUL stays what it is
        {std::string("None"), "None", "(无)"},  // the JSON log parser's absent status
        {std::string("none"), "none", "none"},
        {std::string("200"), "200", "200"},
        {std::string("/a"), "/a", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_key(c.value), c.key);
        EXPECT_EQ(display_status(c.value), c.status);
    }
    EXPECT_EQ(absent_display, "(无)");
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC0\xAF", fffd + fffd},             // overlong: C0 is never valid
        {"\xE0\x80\xAF", fffd + fffd + fffd},  // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
        {"\xE2\x82", fffd},                    // truncated: one subpart
        {std::string("\xE2\x82") + "A", fffd + "A"},
        {"\xF0\x9F\x94", fffd},                           // truncated four-byte form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\x80", fffd + fffd},                        // lone continuation bytes
        {"\xF0\x9F\x94\x97", "\xF0\x9F\x94\x97"},         // U+1F517
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << "input bytes: " << hex_encode(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(PercentDecode, EscapesBecomeUtf8) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode("%E4%BD%A0%e5%a5%bd"), "你好");
    EXPECT_EQ(percent_decode("%E4%BD"), "\xEF\xBF\xBD");  // truncated sequence
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%2"), "%2");
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode("%E2%82\xE2\x82\xAC"), "\xEF\xBF\xBD€");  // split, then literal
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

// Tricky inputs for the decoders that the display, prompt and replay texts rely on.
TEST(HexDecode, TrickyInputs) {
    const HexCase cases[] = {
        {"   ", std::string()},
        {"\v41\f42\r", std::string("AB")},  // every ASCII white space before a byte
        {"41 ", std::string("A")},          // trailing white space
        {"4\t1", std::nullopt},
        {"0x41", std::nullopt},
        {"41-42", std::nullopt},
        {"\302\24041", std::nullopt},  // NBSP (C2 A0 in octal) is not ASCII white space
        {"\xEF\xBC\x94\xEF\xBC\x91", std::nullopt},  // full-width digits
        {"41\x1c", std::nullopt},                    // separator controls are not white space
        {"g0", std::nullopt},
        {"DEADbeef", std::string("\xDE\xAD\xBE\xEF")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_decode(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(hex_decode(std::string("41\0", 3)), std::nullopt);
}

TEST(Utf8Lossy, TrickyInputs) {
    const std::string r = "\xEF\xBF\xBD";
    struct {
        std::string in, out;
    } cases[] = {
        {"\xC1\xBF", r + r},                                  // overlong two-byte lead
        {"\xF0\x80\x80\xAF", r + r + r + r},                  // overlong four-byte form
        {"\xF0\x8F\xBF\xBF", r + r + r + r},                  // overlong just below U+10000
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                     // U+D7FF, last before the surrogates
        {"\xED\xBF\xBF", r + r + r},                          // low surrogate
        {"\xED\xA0\x80\xED\xB0\x80", r + r + r + r + r + r},  // surrogate pair as CESU-8
        {"\xEE\x80\x80", "\xEE\x80\x80"},                     // U+E000, first after them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF
        {"\xF5\x80\x80\x80", r + r + r + r},                  // F5 never starts a sequence
        {"\xFE\xFF", r + r},
        {"\xE1\x80\xC0", r + r},  // truncated by a non-continuation byte
        {"\xE1\x80\xE2\x82\xAC", r + "€"},
        {std::string("\xF0\x9F\x94") + "A\xF0\x9F", r + "A" + r},  // truncated four-byte forms
        {"\xC2", r},
        {"a\xC2", "a" + r},
        {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << "input bytes: " << hex_encode(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << "input bytes: " << hex_encode(c.in);
    }
}

TEST(PercentDecode, TrickyInputs) {
    const std::string r = "\xEF\xBF\xBD";
    struct {
        std::string in, out;
    } cases[] = {
        {"/plain/path?q=1", "/plain/path?q=1"},    // no escape: unchanged
        {"%e4%BD%a0", "你"},                       // digits of either case
        {"%E4%BD%A0%E5", "你" + r},                // a run ends inside a character
        {"%E4x%BD%A0", r + "x" + r + r},           // a character split by a literal
        {"%E4%25%BD", r + "%" + r},                // split by an escaped "%": one run, three bytes
        {"%C0%AF..%c0%af", r + r + ".." + r + r},  // overlong "/" stays unreadable
        {"%ED%A0%80", r + r + r},                  // escaped surrogate
        {"%F0%9F%94%97", "🔗"},
        {"%F0%9F%94\xF0\x9F\x94\x97", r + "🔗"},  // truncated run, then a literal character
        {"%2541", "%41"},                        // decoded once only
        {"%%41", "%A"},
        {"%4", "%4"},
        {"%G1%1G", "%G1%1G"},
        {"a%", "a%"},
        {"%00", std::string("\0", 1)},
        {"%2B+", "++"},
        {"\xE4%BD%A0", r + r + r},  // an invalid literal byte never joins the escaped run
        {"%E4\xBD\xA0", r + r + r},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(percent_decode("%2B+%20", true), "+  ");
}

TEST(ReplaceAll, ReplacesEveryOccurrence) {
    EXPECT_EQ(replace_all("a\\r\\n,b\\r\\n", "\\r\\n,", "\n"), "a\nb\\r\\n");
    EXPECT_EQ(replace_all("aaa", "a", ""), "");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace vorlane::text
