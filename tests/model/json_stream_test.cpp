// SPDX-License-Identifier: Apache-2.0
// The streaming writer against the document writer on adversarial texts, tables and records.

#include "model/json_stream.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/model/json_stream_test.h"

namespace vorlane {
namespace {

using testing::expect_record_streams_as_document;
using testing::expect_sessions_stream_as_document;
using testing::expect_table_streams_as_document;

std::string streamed(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

std::string reference(const std::string& s) {
    return json::dump(json::Value(s));
}

TEST(JsonStreamString, EveryOneAndTwoByteTextEscapesAsTheDocument) {
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(streamed(one), reference(one)) << "byte " << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(streamed(two), reference(two)) << "bytes " << a << " " << b;
        }
    }
}

TEST(JsonStreamString, LongerSequencesBrokenAnywhereEscapeAsTheDocument) {
    // Every lead byte, then bytes from each edge of the ranges that a sequence could accept
    // or refuse.
    const unsigned char edges[] = {0x00, 0x0a, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90,
                                   0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xf0, 0xff};
    for (int lead = 0xc0; lead < 0x100; ++lead)
        for (const unsigned char second : edges)
            for (const unsigned char third : edges)
                for (const unsigned char fourth : {0x41, 0x80, 0xbf, 0xc0}) {
                    const std::string s{static_cast<char>(lead), static_cast<char>(second),
                                        static_cast<char>(third), static_cast<char>(fourth)};
                    ASSERT_EQ(streamed(s), reference(s))
                        << lead << " " << int(second) << " " << int(third) << " " << int(fourth);
                    ASSERT_EQ(streamed(s.substr(0, 3)), reference(s.substr(0, 3)));
                }
}

TEST(JsonStreamString, EveryByteAtEveryPlaceOfAPlainTextEscapesAsTheDocument) {
    // Plain stretches are read in blocks of up to sixteen bytes, the rest through a copy: a byte
    // that needs care is seen wherever it falls within or after such a block, also beside a
    // second one.
    for (std::size_t size = 1; size <= 40; ++size)
        for (std::size_t at = 0; at < size; ++at)
            for (int b = 0; b < 256; ++b) {
                std::string s(size, 'a');
                s[at] = static_cast<char>(b);
                ASSERT_EQ(streamed(s), reference(s)) << size << " " << at << " " << b;
                if (at + 1 < size) {
                    s[at + 1] = ' ';  // the lowest plain byte, right after the one that needs care
                    ASSERT_EQ(streamed(s), reference(s)) << size << " " << at << " " << b;
                }
                s += "\xe4\xb8\xad\"";  // a whole character and a quote after it
                ASSERT_EQ(streamed(s), reference(s)) << size << " " << at << " " << b;
            }
}

TEST(JsonStreamString, RandomTextsOfMixedBytesEscapeAsTheDocument) {
    // Bytes drawn mostly from the interesting ones: controls, quotes, leads, continuations.
    const unsigned char alphabet[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f,
                                      0x20, 0x22, 0x2f, 0x5c, 0x61, 0x7f, 0x80, 0x9f,
                                      0xa0, 0xbf, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed,
                                      0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xfe, 0xff};
    std::mt19937 rng(20261225);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), size(0, 40);
    for (int n = 0; n < 200000; ++n) {
        std::string s(size(rng), '\0');
        for (char& c : s)
            c = static_cast<char>(alphabet[pick(rng)]);
        ASSERT_EQ(streamed(s), reference(s)) << ::testing::PrintToString(s);
    }
    // Long runs between the bytes that need care, as real texts have them.
    const std::string text = std::string(70000, 'a') + "\xe4\xb8\xad\n\xff" + std::string(9, 'b');
    EXPECT_EQ(streamed(text), reference(text));
}

TEST(JsonStreamString, LongTextsWrittenInSlicesEscapeAsTheDocument) {
    // The writer escapes long texts a slice at a time: a sequence, whole or broken, that
    // straddles the end of a slice, as a value and as a key, into a stream and into a text.
    for (std::size_t at = 8 * 1024 - 6; at <= 8 * 1024 + 2; ++at)
        for (const std::string_view piece :
             {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe4\xb8\"", "\x01"}) {
            const std::string s =
                std::string(at, 'a') + std::string(piece) + std::string(9000, 'b');
            json::Value object = json::Value::object();
            object[s] = s;
            const std::string expected = json::dump(object, 2);
            std::ostringstream stream;
            std::string text = "x";
            {
                json::Writer to_stream(stream, 2), to_text(text, 2);
                for (json::Writer* w : {&to_stream, &to_text}) {
                    w->begin_object();
                    w->key(s);
                    w->string(s);
                    w->end_object();
                }
            }
            EXPECT_EQ(stream.str(), expected) << at;
            EXPECT_EQ(text, "x" + expected) << at;
        }
}

TEST(JsonStreamWriter, AnyDocumentWritesAsDump) {
    for (const char* doc : {
             "null",
             "[]",
             "{}",
             R"({"a":[],"b":{},"c":[[],{}],"d":[1,-2,3.5,true,false,null,"x"]})",
             R"([{"k":{"k":{"k":[18446744073709551615,-9223372036854775808,1e300,0.1]}}}])",
             R"({"\u0000":"\u001f\"\\","ü":"中文 😀"})",
         }) {
        const json::Value v = json::Value::parse(doc);
        for (const int indent : testing::stream_indents) {
            std::string out;
            {
                json::Writer w(out, indent);
                w.value(v);
            }
            EXPECT_EQ(out, json::dump(v, indent)) << doc << " indent " << indent;
        }
    }
}

// ---- tables -------------------------------------------------------------------------------

const std::string nul(1, '\0');
const std::string bad_utf8 = "\xff\xc3(\xe2\x82\xf0\x9f\x98";
const std::string controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c)
        s += static_cast<char>(c);
    return s + "\x7f\"\\/";
}();

SourceEntry source_with_every_counter(const OptText& key, std::int64_t n) {
    SourceEntry s;
    s.count = n;
    for (KeyCounter* c :
         {&s.methods, &s.status_codes, &s.ua, &s.sizes, &s.frontend, &s.request_time, &s.backend})
        c->add(key, n);
    return s;
}

struct TableCase {
    const char* name;
    std::function<UrlTable()> build;
};

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

const TableCase table_cases[] = {
    {"empty", [] { return UrlTable{}; }},
    {"totals only",
     [] {
         UrlTable t;
         t.global_stats = GlobalStats{};
         return t;
     }},
    {"absent keys and totals whose danger count failed",
     [] {
         UrlTable t;
         auto& e = t[std::nullopt];
         e.count = 1;
         e.source_ips["Unknown"] = source_with_every_counter(std::nullopt, 1);
         e.danger.add("");
         t.global_stats = GlobalStats{1, std::nullopt, 1, 1, 0};
         return t;
     }},
    {"empty texts everywhere",
     [] {
         UrlTable t;
         auto& e = t[std::string()];
         auto& s = e.source_ips[""];
         s = source_with_every_counter(std::string(), 0);
         s.danger.push_back(Finding{});
         e.danger.add("");
         t[std::string("/empty")];  // an entry that holds nothing but its initial values
         return t;
     }},
    {"invalid UTF-8, controls and unicode in every text",
     [] {
         UrlTable t;
         for (const std::string& text :
              {bad_utf8, controls, std::string("中文/路径?q=未检测到安全威胁"),
               std::string("\xf0\x9f\x98\x80\xef\xbf\xbf\xed\x9f\xbf\xf4\x8f\xbf\xbf"),
               std::string("\xed\xa0\x80 surrogate, \xc0\xaf overlong, \xf4\x90\x80\x80 past")}) {
             auto& e = t[text];
             e.count = 3;
             e.danger.add(text);
             auto& s = e.source_ips[text];
             s = source_with_every_counter(text, 2);
             s.danger.push_back(Finding{text, text, text, text, text, text});
         }
         t.global_stats = GlobalStats{15, 5, 5, 5, 5};
         return t;
     }},
    {"huge and negative counts",
     [] {
         constexpr auto max = std::numeric_limits<std::int64_t>::max();
         constexpr auto min = std::numeric_limits<std::int64_t>::min();
         UrlTable t;
         auto& e = t[std::string("/big")];
         e.count = max;
         e.danger_count = min;
         e.danger.add("x", max);
         e.source_ips["a"] = source_with_every_counter(std::string("k"), min);
         e.source_ips["b"] = source_with_every_counter(std::string("k"), -1);
         t.global_stats = GlobalStats{max, min, 0, -1, max};
         return t;
     }},
    {"findings of several rule types",
     [] {
         UrlTable t;
         auto& e = t[std::string("/etc/passwd")];
         e.count = 2;
         e.danger_count = 2;
         auto& s = e.source_ips["192.0.2.1"];
         s.count = 2;
         for (int i = 0; i < 5; ++i)
             s.danger.push_back(Finding{"path_traversal", "rule " + std::to_string(i), "../",
                                        std::to_string(i), "/../etc\"", i % 2 ? "high" : ""});
         return t;
     }},
    // Two keys of one object with one text: the document keeps the first place and the last
    // value, in both orders.
    {"absent URL key before a literal NUL key",
     [] {
         UrlTable t;
         t[std::string("/a")].count = 1;
         t[std::nullopt].count = 2;
         t[std::string("/b")].count = 3;
         t[nul].count = 4;
         t[nul].source_ips["later"];
         return t;
     }},
    {"literal NUL URL key before an absent one",
     [] {
         UrlTable t;
         t[nul].count = 1;
         t[std::nullopt].count = 2;
         return t;
     }},
    {"counters with an absent and a literal NUL key",
     [] {
         UrlTable t;
         auto& s = t[std::string("/a")].source_ips["c"];
         s.methods.add("GET");
         s.methods.add(std::nullopt, 5);
         s.methods.add("POST");
         s.methods.add(nul, 7);
         s.ua.add(nul, 2);
         s.ua.add(std::nullopt, 3);
         for (int i = 0; i < 20; ++i)  // past the counter's linear search
             s.request_time.add("t" + std::to_string(i));
         s.request_time.add(std::nullopt);
         s.request_time.add(nul, 9);
         return t;
     }},
    {"a URL named _global_stats beside the totals",
     [] {
         UrlTable t;
         t[std::string("/first")].count = 1;
         t[std::string("_global_stats")].count = 2;
         t[std::string("/last")].count = 3;
         t.global_stats = GlobalStats{6, 0, 1, 3, 0};
         return t;
     }},
    {"a URL named _global_stats without totals, and one named _incomplete",
     [] {
         UrlTable t;
         t[std::string("_global_stats")].count = 2;
         t[std::string("_incomplete")].count = 3;
         t[std::string("/x")].count = 4;
         return t;
     }},
    {"many URLs and clients, past the writer's buffer",
     [] {
         UrlTable t;
         for (int u = 0; u < 400; ++u) {
             auto& e = t["/path/" + std::to_string(u) + "?q=\xe4\xb8\xad"];
             e.count = u;
             for (int c = 0; c < 6; ++c) {
                 auto& s = e.source_ips["10.0.0." + std::to_string(c)];
                 s.count = c;
                 s.methods.add("GET", c);
                 s.status_codes.add(std::to_string(200 + c));
                 s.request_time.add("2026-12-25 10:0" + std::to_string(c));
             }
         }
         return t;
     }},
};

class JsonStreamTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(JsonStreamTable, WritesTheDocumentsBytes) {
    const UrlTable table = GetParam().build();
    expect_table_streams_as_document(table);
    // The log command's marker of a failed run, and members that meet the table's own keys.
    json::Value incomplete = json::Value::object();
    incomplete["_incomplete"] = {{"error", "bad line \xff\n"},
                                 {"line", std::uint64_t{18446744073709551615u}},
                                 {"lines_read", 7}};
    expect_table_streams_as_document(table, incomplete);
    const json::Value meeting = json::Value::parse(
        R"({"_global_stats":{"replaced":true},"\u0000":[],"_incomplete":null,"/a":1.5})");
    expect_table_streams_as_document(table, meeting);
}

INSTANTIATE_TEST_SUITE_P(Tables, JsonStreamTable, ::testing::ValuesIn(table_cases));

TEST(JsonStreamFlush, HandsTheTextToTheStreamAsItGoes) {
    const UrlTable table = table_cases[std::size(table_cases) - 1].build();
    std::ostringstream out;
    json::Writer w(out, 2);
    json::write(w, table);
    EXPECT_GT(out.str().size(), 0u);  // already handed over, before flush()
    w.flush();
    EXPECT_EQ(out.str(), json::dump(json::to_value(table), 2));
}

// ---- records and sessions -----------------------------------------------------------------

struct RecordCase {
    const char* name;
    std::function<HttpRecord()> build;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

const RecordCase record_cases[] = {
    {"all absent", [] { return HttpRecord{}; }},
    {"request with headers and a shared session list",
     [] {
         HttpRecord r;
         r.http_type = "Request";
         r.uri = "/a?b=c";
         r.url = "http://x/a?b=c";
         r.method = "GET";
         r.ip = "Unknown";
         r.stream_id = "0";
         r.headers = HeaderMap{{"Host", "x"}, {"User-Agent", "ua \"q\""}, {"", ""}};
         r.file_data = "";
         r.http_version = "HTTP/1.1";
         r.request_time = "2026-12-25 10:00";
         r.session_data = std::make_shared<SessionList>(
             SessionList{{"0", "Unknown", "http://x/a?b=c"}, {"1", bad_utf8, controls}});
         return r;
     }},
    {"response whose headers are text, empty session list and extra keys",
     [] {
         HttpRecord r;
         r.http_type = "Response";
         r.ip = "中文";
         r.headers = std::string("\xc3");
         r.response_code = "200";
         r.response_phrase = controls;
         r.file_data = bad_utf8 + std::string(70000, 'z');
         r.session_data = std::make_shared<SessionList>();
         r.src_ip = "192.0.2.1";
         r.server_port = "";
         r.http2_stream = "3";
         return r;
     }},
    {"request with body findings and a body scan note",
     [] {
         HttpRecord r;
         r.http_type = "Request";
         r.uri = "/form";
         r.headers = HeaderMap{{"Content-Type", "application/x-www-form-urlencoded"}};
         r.file_data = "713d";
         Finding f{"xss", "xss_script_tag", "%3Cscript", "0", bad_utf8, "high"};
         f.decoding = "percent-decoded → full-width folded";
         f.part = "body: " + controls;
         r.body_findings = {f, Finding{}};
         r.body_scan_note = "scanned the first 1048576 of 2000000 bytes";
         return r;
     }},
};

class JsonStreamRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(JsonStreamRecord, WritesTheDocumentsBytes) {
    const HttpRecord record = GetParam().build();
    expect_record_streams_as_document(record);
    if (record.session_data)
        expect_sessions_stream_as_document(*record.session_data);
}

INSTANTIATE_TEST_SUITE_P(Records, JsonStreamRecord, ::testing::ValuesIn(record_cases));

}  // namespace
}  // namespace vorlane
