// SPDX-License-Identifier: Apache-2.0
// The display text of an answer and the character-set rules of its body.

#include <gtest/gtest.h>

#include "model/text.h"
#include "replay/kestrix.h"

namespace vorlane::kestrix {
namespace {

TEST(ProcessResponse, LaysOutStatusFieldsEmptyLineAndBody) {
    Answer a;
    a.status_code = 404;
    a.headers = {{"Content-Type", "text/plain"}};
    a.body = "no";
    EXPECT_EQ(process_response(a), "HTTP/1.1 404\nContent-Type: text/plain\n\nno");

    Answer empty;
    empty.status_code = 204;
    EXPECT_EQ(process_response(empty), "HTTP/1.1 204\n\n");

    Answer lines;
    lines.status_code = 200;
    lines.headers = {{"A", "1"}, {"B", ""}};
    lines.body = "x\r\ny\n";  // the body stays as it is, no line feed added
    EXPECT_EQ(process_response(lines), "HTTP/1.1 200\nA: 1\nB: \n\nx\r\ny\n");
}

TEST(DecodeBody, FollowsTheContentType) {
    struct Case {
        const char* name;
        OptText content_type;
        std::string body, text;
    };
    const std::string e_acute = "\xc3\xa9";
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {"named charset", "text/html; charset=windows-1252", "\x93hi\x94",
         "\xe2\x80\x9chi\xe2\x80\x9d"},
        {"quoted, upper-case parameter", "text/html; CHARSET=\"UTF-8\"", e_acute, e_acute},
        {"charset after another parameter", "text/plain; format=flowed; charset=koi8-r",
         "\xf0\xd2\xc9", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"text without charset is ISO-8859-1", "text/plain", "caf\xe9", "caf" + e_acute},
        {"text/html without charset", "Text/HTML", e_acute, "\xc3\x83\xc2\xa9"},
        {"json without charset is UTF-8", "application/json", "\"" + e_acute + "\"",
         "\"" + e_acute + "\""},
        {"bad UTF-8 becomes U+FFFD", "application/json",
         "a\xff"
         "b",
         "a" + fffd + "b"},
        {"bad bytes in a named charset", "text/plain; charset=utf-8", "\xc3(", fffd + "("},
        {"cut multi-byte sequence", "text/plain; charset=Shift_JIS", "a\x82", "a" + fffd},
        {"GB18030", "text/plain; charset=gbk", "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"unknown charset is read as UTF-8", "text/plain; charset=x-no-such", e_acute + "\xff",
         e_acute + fffd},
        {"empty body", "text/plain; charset=utf-8", "", ""},
        {"empty body, nothing known", std::nullopt, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.name;
}

TEST(DecodeBody, DetectsTheCharsetOtherwise) {
    const std::string utf8 =
        "\xe8\xbf\x99\xe6\x98\xaf\xe4\xb8\x80\xe6\xae\xb5\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87"
        "\xe6\x9c\xac\xef\xbc\x8c\xe7\x94\xa8\xe6\x9d\xa5\xe6\xa3\x80\xe6\xb5\x8b\xe5\xad\x97"
        "\xe7\xac\xa6\xe9\x9b\x86\xe3\x80\x82\xe5\xae\x83\xe5\xba\x94\xe8\xaf\xa5\xe8\xb6\xb3"
        "\xe5\xa4\x9f\xe9\x95\xbf\xe3\x80\x82";
    EXPECT_EQ(decode_body(utf8, std::nullopt), utf8);
    EXPECT_EQ(decode_body(utf8, "application/octet-stream"), utf8);

    // Japanese in Shift_JIS with no content type at all.
    const std::string sjis = *text::hex_decode(
        "93fa967b8cea82cc8365834c8358836782c582b7814295b68e9a8352815b836882cc8c9f8f6f82f08e8e82b5"
        "82dc82b7814282b182ea82cd8f5c95aa82c892b782b382cc95b68fcd82c582a082e982d782ab82c582b78142");
    const std::string decoded = decode_body(sjis, std::nullopt);
    EXPECT_TRUE(decoded.starts_with("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e")) << decoded;  // 日本語
    EXPECT_TRUE(text::is_valid_utf8(decode_body(std::string("\x80\x81\xfe\xff"), std::nullopt)));
}

}  // namespace
}  // namespace vorlane::kestrix
