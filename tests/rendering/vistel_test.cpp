// SPDX-License-Identifier: Apache-2.0
// Display texts of records, pinned byte for byte against the texts in tests/golden/rendering.

#include "rendering/vistel.h"

#include <fstream>

#include <gtest/gtest.h>

#include "model/error.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::vistel {
namespace {

using vorlane::testing::read_file;
using vorlane::testing::tests_dir;

const std::filesystem::path golden_dir = tests_dir() / "golden" / "rendering";

HttpRecord request(std::string file_data = "") {
    HttpRecord r;
    r.http_type = "Request";
    r.uri = "/";
    r.url = "http://example.test/";
    r.method = "GET";
    r.ip = "Unknown";
    r.stream_id = "0";
    r.headers = HeaderMap{{"Host", "example.test"}};
    r.file_data = std::move(file_data);
    r.http_version = "HTTP/1.1";
    return r;
}

// Each case of cases.json is a record and a show_body flag; its text is <name>.txt.
TEST(VisualOutput, GoldenTexts) {
    const auto cases = json::Value::parse(read_file(golden_dir / "cases.json"));
    ASSERT_GE(cases.size(), 8u);
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        const HttpRecord r = json::record_from_value(c.at("record"));
        EXPECT_EQ(visual_output(r, c.at("show_body").get<bool>()),
                  read_file(golden_dir / (name + ".txt")));
    }
}

TEST(AddressBlock, EachRule) {
    const std::string closing = "\n" + std::string(50, '=');
    HttpRecord r = request();
    r.ip = "";
    EXPECT_EQ(get_address_info(r), "\n请求的内容：🔗http://example.test/" + closing);
    r.ip = "1.2.3.4 美国";
    EXPECT_EQ(get_address_info(r),
              "\n包头中的源IP地址: 1.2.3.4 美国\n请求地址: 🔗http://example.test/" + closing);
    std::get<HeaderMap>(r.headers).insert_or_assign("X-Forwarded-For", "5.6.7.8");
    EXPECT_EQ(get_address_info(r),  // the received header name does not count
              "\n包头中的源IP地址: 1.2.3.4 美国\n请求地址: 🔗http://example.test/" + closing);
    std::get<HeaderMap>(r.headers).insert_or_assign("x_forwarded_for", "9.9.9.9,");
    EXPECT_EQ(get_address_info(r),
              "\nX-Forwarded-For: 9.9.9.9\n请求地址: 🔗http://example.test/" + closing);
    std::get<HeaderMap>(r.headers).insert_or_assign("x_forwarded_for", "");
    EXPECT_EQ(get_address_info(r),
              "\nX-Forwarded-For: \n请求地址: 🔗http://example.test/" + closing);
    r.http_type = "Response";
    EXPECT_EQ(get_address_info(r), "\n响应的内容：🔗http://example.test/" + closing);
    r.url = std::nullopt;
    EXPECT_EQ(get_address_info(r), "\n响应的内容：🔗None" + closing);
    // A text standing in for the header mapping holds no X-Forwarded-For entry.
    r.http_type = "Request";
    r.headers = std::string("x_forwarded_for");
    EXPECT_EQ(get_address_info(r), "\n包头中的源IP地址: 1.2.3.4 美国\n请求地址: 🔗None" + closing);
}

TEST(CompleteData, FirstLineForms) {
    HttpRecord r = request("");
    r.headers = HeaderMap{};
    EXPECT_EQ(complete_data(r), "GET / HTTP/1.1\n\n\nb''");
    r.http_version = std::nullopt;
    EXPECT_EQ(complete_data(r), "GET / None\n\n\nb''");
    r.http_type = "Response";
    r.http_version = "HTTP/1.1";
    r.response_code = "404";
    r.response_phrase = "Not Found";
    EXPECT_EQ(complete_data(r), "HTTP/1.1 404 Not Found\n\n\nb''");
    r.http_type = "REQUEST";  // compared exactly: any other type gets a status line
    r.response_phrase = std::nullopt;
    EXPECT_EQ(complete_data(r), "HTTP/1.1 404 None\n\n\nb''");
}

TEST(CompleteData, HeaderLines) {
    HttpRecord r = request("");
    r.headers = HeaderMap{{"Host", "h"}, {"Cookie", "a=1; b=2"}, {"Empty", ""}};
    EXPECT_EQ(complete_data(r), "GET / HTTP/1.1\nHost: h\nCookie: a=1; b=2\nEmpty: \n\nb''");
    r.headers = std::string();
    EXPECT_EQ(complete_data(r), "GET / HTTP/1.1\n\n\nb''");
    r.headers = std::string("Host: h");
    EXPECT_THROW_MSG(complete_data(r), ParseError, "headers are text");
}

TEST(CompleteData, BodyForms) {
    struct Case {
        const char* stored;
        bool show_body;
        std::string body;
    } cases[] = {
        {"", false, "b''"},
        {"41 42", false, "b'AB'"},
        {"\t41\n42\r\n", false, "b'AB'"},
        {"4142", true, "4142"},
        {"abc", false, "abc"},  // odd number of digits: shown as stored
        {"41g2", false, "41g2"},
        {"4 142", false, "4 142"},  // white space inside a byte
        {"0x41", false, "0x41"},
        {"474554202f20485454502f312e310d0a", false, "b'GET / HTTP/1.1\\r\\n'"},
        {"6974277320", false, "b\"it's \""},  // apostrophe only: quotation marks
        {"2722", false, "b'\\'\"'"},          // both: apostrophe, escaped
        {"22", false, "b'\"'"},
        {"5c095c", false, "b'\\\\\\t\\\\'"},  // backslash and tab
        {"00011f7f80ff", false, "b'\\x00\\x01\\x1f\\x7f\\x80\\xff'"},
        {"e4bda0", false, "b'\\xe4\\xbd\\xa0'"},  // UTF-8 stays escaped bytes
        {"7e20", false, "b'~ '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string text = complete_data(request(c.stored), c.show_body);
        EXPECT_EQ(text, "GET / HTTP/1.1\nHost: example.test\n\n" + c.body);
    }
}

TEST(CompleteData, AbsentBody) {
    HttpRecord r = request();
    r.file_data = std::nullopt;
    EXPECT_EQ(complete_data(r, true), "GET / HTTP/1.1\nHost: example.test\n\nNone");
    EXPECT_THROW_MSG(complete_data(r, false), ParseError, "file_data is absent");
    EXPECT_THROW_MSG(visual_output(r, false), ParseError, "stream 0");
}

TEST(EscapeBytes, QuoteChoice) {
    EXPECT_EQ(escape_bytes(""), "b''");
    EXPECT_EQ(escape_bytes("'"), "b\"'\"");
    EXPECT_EQ(escape_bytes("'\""), "b'\\'\"'");
    EXPECT_EQ(escape_bytes("\"\\"), "b'\"\\\\'");
    EXPECT_EQ(escape_bytes(std::string("a\0b", 3)), "b'a\\x00b'");
}

TEST(ModuleValues, AbsentAtLoad) {
    EXPECT_FALSE(Specify_save.has_value());
    EXPECT_FALSE(request_replay.has_value());
}

}  // namespace
}  // namespace vorlane::vistel
