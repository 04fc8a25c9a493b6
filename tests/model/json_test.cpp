// SPDX-License-Identifier: Apache-2.0
#include "model/json.h"

#include <gtest/gtest.h>

#include "model/error.h"

namespace vorlane {
namespace {

TEST(JsonWriter, RecordKeepsKeyOrderAndAbsentIsNull) {
    HttpRecord r;
    r.http_type = "Request";
    r.uri = "/a";
    r.ip = "Unknown";
    HeaderMap h;
    h.insert_or_assign("Host", "x");
    r.headers = h;
    r.session_data = std::make_shared<SessionList>(SessionList{{"0", "Unknown", "http://x/a"}});
    EXPECT_EQ(json::dump(json::to_value(r)),
              R"({"http_type":"Request","uri":"/a","url":null,"method":null,"ip":"Unknown",)"
              R"("stream_id":null,"headers":{"Host":"x"},"file_data":null,"http_version":null,)"
              R"("response_phrase":null,"response_code":null,"request_time":null,)"
              R"("session_data":[{"stream_id":"0","client_ip":"Unknown","url":"http://x/a"}]})");
    r.headers = std::string();
    r.session_data = nullptr;
    const auto v = json::to_value(r);
    EXPECT_EQ(v["headers"], "");
    EXPECT_TRUE(v["session_data"].is_null());
}

TEST(JsonWriter, TableWithAbsentKeyAndTotals) {
    UrlTable t;
    auto& e = t[std::nullopt];
    e.count = 1;
    e.danger.add("未检测到安全威胁");
    auto& s = e.source_ips["1.2.3.4"];
    s.count = 1;
    s.methods.add(std::nullopt);
    s.status_codes.add("200");
    t.global_stats = GlobalStats{1, std::nullopt, 1, 1, 1};
    const auto v = json::to_value(t);
    const std::string nul(1, '\0');
    ASSERT_TRUE(v.contains(nul));
    EXPECT_EQ(v[nul]["source_ips"]["1.2.3.4"]["methods"][nul], 1);
    EXPECT_EQ(v[nul]["danger"]["未检测到安全威胁"], 1);
    EXPECT_EQ(v["_global_stats"]["danger_total"], "");
    EXPECT_EQ(json::dump(v).find("\"\\u0000\":"), 1u);  // written as an escaped NUL
    const std::string keys = json::dump(v[nul]["source_ips"]["1.2.3.4"]);
    EXPECT_LT(keys.find("\"count\""), keys.find("\"methods\""));
    EXPECT_LT(keys.find("\"frontend\""), keys.find("\"request_time\""));
    EXPECT_LT(keys.find("\"backend\""), keys.find("\"danger\""));
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
    EXPECT_EQ(json::dump(json::Value("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonReader, RecordRoundTripsAndRejectsWrongTypes) {
    HttpRecord r;
    r.http_type = "Request";
    r.uri = "/a";
    r.method = "GET";
    r.ip = "Unknown";
    r.headers = HeaderMap{{"Host", "x"}, {"Accept", "*/*"}};
    r.file_data = "";
    r.session_data = std::make_shared<SessionList>(SessionList{{"0", "Unknown", "http://x/a"}});
    const HttpRecord back = json::record_from_value(json::to_value(r));
    EXPECT_EQ(json::to_value(back), json::to_value(r));
    EXPECT_EQ(back.url, std::nullopt);
    EXPECT_EQ(back.file_data, "");
    EXPECT_FALSE(json::to_value(back).contains("body_findings"));

    // Body findings are read back with their part and decoding.
    Finding f{"xss", "xss_script_tag", "<script", "0", "<script>", "high"};
    f.decoding = "as received";
    f.part = "body: q";
    r.body_findings = {f};
    r.body_scan_note = "scanned the first 1048576 of 2000000 bytes";
    const HttpRecord with_body = json::record_from_value(json::to_value(r));
    EXPECT_EQ(with_body.body_findings, r.body_findings);
    EXPECT_EQ(with_body.body_scan_note, r.body_scan_note);
    EXPECT_EQ(json::to_value(with_body), json::to_value(r));

    auto v = json::Value::parse(R"({"http_type":"Response","headers":"","response_code":200})");
    const HttpRecord partial = json::record_from_value(v);
    EXPECT_EQ(partial.response_code, "200");
    EXPECT_EQ(partial.uri, std::nullopt);
    EXPECT_EQ(std::get<std::string>(partial.headers), "");
    EXPECT_EQ(partial.session_data, nullptr);

    for (const char* bad :
         {R"([])", R"({"headers":{}})", R"({"http_type":"Request"})",
          R"({"http_type":"Request","headers":[]})", R"({"http_type":"Request","headers":{"A":1}})",
          R"({"http_type":"Request","headers":{},"uri":true})",
          R"({"http_type":"Request","headers":{},"body_findings":{}})",
          R"({"http_type":"Request","headers":{},"body_findings":[1]})"})
        EXPECT_THROW(json::record_from_value(json::Value::parse(bad)), ParseError) << bad;
}

}  // namespace
}  // namespace vorlane

namespace {

// The one nesting bound of every reader: brackets inside strings do not count, escapes do not
// end a string, and the 513th level is refused before a node is built.
TEST(JsonReader, NestingPastTheBoundIsRefused) {
    namespace json = vorlane::json;
    const auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::pair<std::string, bool> cases[] = {
        {deep(512), false},
        {deep(513), true},
        {"{\"a\":" + deep(511) + "}", false},
        {"{\"a\":" + deep(512) + "}", true},
        {"[\"" + std::string(2000, '[') + "\"]", false},
        {"[\"\\\"" + std::string(2000, '{') + "\"]", false},
        {std::string(100000, '['), true},
    };
    for (const auto& [text, too_deep] : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        EXPECT_EQ(json::nested_deeper_than(text), too_deep);
        if (too_deep)
            EXPECT_THROW((void)json::parse(text), vorlane::LimitError);
        else
            EXPECT_NO_THROW((void)json::parse(text));
    }
}

}  // namespace
