#include "model/text.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\f a b \xC2\xA0\xE3\x80\x80"), "a b");  // NBSP, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not space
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
        {"4 1", std::nullopt},               // but not inside a pair
        {"414", std::nullopt},               // lone last digit
        {"zz", std::nullopt},
        {"00ff", std::string("\x00\xff", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC0\xAF", fffd + fffd},                    // overlong: C0 is never valid
        {"\xE0\x80\xAF", fffd + fffd + fffd},         // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate
        {"\xE2\x82", fffd},                           // truncated: one subpart
        {"\xE2\x82" "A", fffd + "A"},
        {"\xF0\x9F\x94", fffd},                       // truncated four-byte form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\x80", fffd + fffd},                    // lone continuation bytes
        {"\xF0\x9F\x94\x97", "\xF0\x9F\x94\x97"},     // U+1F517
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
    EXPECT_EQ(percent_decode("%E2%82" "\xE2\x82\xAC"), "\xEF\xBF\xBD" "€");  // split, then literal
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

TEST(ReplaceAll, ReplacesEveryOccurrence) {
    EXPECT_EQ(replace_all("a\\r\\n,b\\r\\n", "\\r\\n,", "\n"), "a\nb\\r\\n");
    EXPECT_EQ(replace_all("aaa", "a", ""), "");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace vorlane::text
