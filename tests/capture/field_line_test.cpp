// SPDX-License-Identifier: Apache-2.0
// Field lines -> HTTP records and the session statistics they feed.

#include <random>

#include <gmock/gmock.h>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/error.h"
#include "tests/support/test_support.h"

namespace vorlane::tarvik {
namespace {

using ::testing::ElementsAre;

// A line as tshark 4.0 writes it: every non-empty field in quotes, nothing doubled.
std::string line_of(const std::vector<std::string>& fields) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            s += '|';
        if (!fields[i].empty())
            s += '"' + fields[i] + '"';
    }
    return s + '\n';
}

const char* const request_headers = R"(Host: 127.0.0.1:18080\r\n,User-Agent: curl/7.88.1\r\n)";
const char* const response_headers = R"(Server: x\r\n,Content-Length: 2\r\n)";
const char* const frame_time = "Dec 24, 2026 01:18:38.014338099 UTC";

std::string request(const std::string& stream, const std::string& uri,
                    const std::string& ip = "10.1.2.3", const std::string& xff = "",
                    const std::string& headers = request_headers, const std::string& body = "") {
    return line_of({stream, "GET", uri, "HTTP/1.1", headers, "", "", "", "", body, ip,
                    uri.empty() ? "" : "http://h" + uri, xff, frame_time});
}

std::string response(const std::string& stream, const std::string& code,
                     const std::string& full_uri = "", const std::string& body = "ok") {
    return line_of({stream, "", "", "", "", "HTTP/1.1", code, "OK", response_headers, body,
                    "10.9.9.9", full_uri, "", frame_time});
}

std::vector<OptText> texts(std::initializer_list<const char*> l) {
    std::vector<OptText> v;
    for (const char* s : l)
        v.emplace_back(s);
    return v;
}

TEST(SplitFieldLine, FindsTheDissectorsFieldsWhereQuotesAndBarsAreData) {
    struct Case {
        std::string line;
        std::vector<OptText> fields;
    };
    const Case cases[] = {
        // A header value with a bare quote and bar, as tshark 4.0 writes it.
        {line_of({"3", "GET", "/a", "HTTP/1.1", R"(Host: h\r\n,X-Q: a"b|c\r\n)", "", "", "", "", "",
                  "127.0.0.1", "http://h/a", "", frame_time}),
         texts({"3", "GET", "/a", "HTTP/1.1", R"(Host: h\r\n,X-Q: a"b|c\r\n)", "", "", "", "", "",
                "127.0.0.1", "http://h/a", "", frame_time})},
        // A body that itself looks like quoted fields: "x"|"y"|""|.
        {line_of({"0", "", "", "", "", "HTTP/1.1", "200", "OK", R"(A: b\r\n)",
                  R"({"k":"x"|"y"||"1.2.3.4"|"z"})", "10.0.0.1", "", "", frame_time}),
         texts({"0", "", "", "", "", "HTTP/1.1", "200", "OK", R"(A: b\r\n)",
                R"({"k":"x"|"y"||"1.2.3.4"|"z"})", "10.0.0.1", "", "", frame_time})},
        // A request target with "|" and quotes; the full URI ends with it.
        {line_of({"1", "GET", R"(/q?a="|"&b=|"x)", "HTTP/1.0", R"(H: v\r\n)", "", "", "", "", "",
                  "10.0.0.2", R"(http://h/q?a="|"&b=|"x)", "", frame_time}),
         texts({"1", "GET", R"(/q?a="|"&b=|"x)", "HTTP/1.0", R"(H: v\r\n)", "", "", "", "", "",
                "10.0.0.2", R"(http://h/q?a="|"&b=|"x)", "", frame_time})},
        // Doubled quotes are data too, in a line of the dissector's shape.
        {line_of({"2", "POST", "/", "HTTP/1.1", R"(H: ""\r\n)", "", "", "", "", R"(a""b)",
                  "10.0.0.3", "http://h/", "", frame_time}),
         texts({"2", "POST", "/", "HTTP/1.1", R"(H: ""\r\n)", "", "", "", "", R"(a""b)", "10.0.0.3",
                "http://h/", "", frame_time})},
        // Other lines follow the delimited-text rules.
        {"\"0\"|\"GET\"|\"/\"\n", texts({"0", "GET", "/"})},
        {"0|GET|/x|\"a\"\"b\"|\"c|d\"\n", texts({"0", "GET", "/x", "a\"b", "c|d"})},
        {"\"0\"|\"a\"tail|\n", texts({"0", "atail", ""})},
        {"|||\r\n", texts({"", "", "", ""})},
        {"1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16\n",
         texts({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"})},
        {"\"0\"|\"a\nb\"|\"c\"", texts({"0", "a\nb", "c"})},
        {"\"0\"|\"x\"\n\"1\"|\"y\"\n", texts({"0", "x"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_field_line(c.line), c.fields) << c.line;
}

TEST(SplitFieldLine, TellsWhenASecondCuttingFitsTheLine) {
    struct Case {
        const char* what;
        std::string line;
        bool ambiguous;
    };
    const Case cases[] = {
        {"ordinary request", request("0", "/a?b=1"), false},
        // Cut after "/x" the rest still fits: version "/x", a header block that ends in \r\n,
        // and a full URI that ends with the shorter target.
        {"target holding \"|\"",
         line_of({"1", "GET", R"(/x"|"/x)", "HTTP/1.1", R"(Host: h\r\n)", "", "", "", "", "",
                  "10.0.0.1", R"(http://h/x"|"/x)", "", frame_time}),
         true},
        // Cut inside the value, the header block would not end in \r\n.
        {"header value holding \"|\"",
         line_of({"2", "GET", "/", "HTTP/1.1", R"(Host: h\r\n,X-Q: p"|"q\r\n)", "", "", "", "", "",
                  "10.0.0.1", "http://h/", "", frame_time}),
         false},
    };
    for (const Case& c : cases) {
        bool ambiguous = !c.ambiguous;
        const auto fields = split_field_line_checked(c.line, &ambiguous);
        EXPECT_EQ(ambiguous, c.ambiguous) << c.what;
        EXPECT_EQ(fields.size(), 14u) << c.what;
        EXPECT_EQ(fields, split_field_line(c.line)) << c.what;
    }
}

TEST(SplitFieldLine, EmptyLineHasNoFields) {
    EXPECT_THROW_MSG(split_field_line("\n"), ParseError, "no fields");
    EXPECT_THROW_MSG(split_field_line(""), ParseError, "no fields");
}

TEST(BodyText, BecomesTheBodysHexadecimalForm) {
    struct Case {
        const char* text;
        const char* hex;
    };
    const Case cases[] = {
        {"", ""},
        {"ok", "6f6b"},
        {R"(a\nb\r\t\b\f)", "610a620d09080c"},
        {R"(C:\path\x)", "433a5c706174685c78"},  // a backslash is not escaped by the dissector
        {"\\", "5c"},
        {"\xEF\xBF\xBD", "efbfbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_text_to_hex(c.text), c.hex) << c.text;
}

TEST(ProcessTsharkLine, RequestRecordAndItsCounts) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    const HttpRecord r =
        process_tshark_line(request("7", "/index.html", "10.1.2.3", "", request_headers, R"(a\nb)"),
                            table, sessions, BodyForm::text);
    const std::string label = corvane::Offline_IP_query(std::string("10.1.2.3"));
    EXPECT_EQ(r.http_type, "Request");
    EXPECT_EQ(r.uri, "/index.html");
    EXPECT_EQ(r.url, "http://h/index.html");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.ip, label);
    EXPECT_EQ(r.stream_id, "7");
    ASSERT_NE(header_map(r), nullptr);
    using Pair = std::pair<std::string, std::string>;
    const std::vector<Pair> headers(header_map(r)->begin(), header_map(r)->end());
    EXPECT_THAT(headers,
                ElementsAre(Pair{"Host", "127.0.0.1:18080"}, Pair{"User-Agent", "curl/7.88.1"}));
    EXPECT_EQ(r.file_data, "610a62");
    EXPECT_EQ(r.http_version, "HTTP/1.1");
    EXPECT_EQ(r.response_phrase, "");
    EXPECT_EQ(r.response_code, "");
    EXPECT_EQ(r.request_time, "2026-12-24 01:18");
    EXPECT_EQ(r.session_data, sessions);
    EXPECT_THAT(*sessions, ElementsAre(SessionEntry{"7", label, "http://h/index.html"}));

    const UrlEntry* e = table.find(std::string("http://h/index.html"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 1);
    EXPECT_EQ(e->danger_count, 0);
    const SourceEntry& s = e->source_ips.at(label);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.methods.get(std::string("GET")), 1);
    EXPECT_EQ(s.ua.get(std::string("curl/7.88.1")), 1);
    EXPECT_EQ(s.request_time.get(std::string("2026-12-24 01:18")), 1);
    EXPECT_TRUE(s.danger.empty());
    EXPECT_TRUE(s.status_codes.empty());

    // The same request again raises the counters to 2; the first record sees the new entry.
    process_tshark_line(request("8", "/index.html"), table, sessions, BodyForm::text);
    EXPECT_EQ(e->count, 2);
    EXPECT_EQ(e->source_ips.at(label).ua.get(std::string("curl/7.88.1")), 2);
    EXPECT_EQ(r.session_data->size(), 2u);
}

TEST(ProcessTsharkLine, HeaderBlocksSplitAtTheDissectorsEscapedLineEnds) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string block;
        Pairs headers;
    };
    const Case cases[] = {
        {R"(Host: a\r\n,User-Agent: b\r\n)", {{"Host", "a"}, {"User-Agent", "b"}}},
        {R"(Host: a\r\nX: y\r\n)", {{"Host", "a"}, {"X", "y"}}},
        // Header lines that the client ended with a bare line feed.
        {R"(Host: www.google.com\n)", {{"Host", "www.google.com"}}},
        {R"(Host: a\n,Accept: */*\n)", {{"Host", "a"}, {"Accept", "*/*"}}},
        // An escape inside a value stays data; so does a comma that joins no occurrence.
        {R"(X: a\nb\r\n,Accept: a, b\r\n)", {{"X", R"(a\nb)"}, {"Accept", "a, b"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        UrlTable table;
        const auto r =
            process_tshark_line(request("0", "/", "", "", c.block), table, nullptr, BodyForm::text);
        EXPECT_EQ(Pairs(header_map(r)->begin(), header_map(r)->end()), c.headers) << c.block;
    }
}

TEST(ProcessTsharkLine, ClientLabelFromForwardedForThenSourceAddress) {
    struct Case {
        std::string ip_src, xff;
        std::string expected;
    };
    const Case cases[] = {
        {"10.1.2.3", "  203.0.113.7 , 10.0.0.1",
         corvane::Offline_IP_query(std::string("203.0.113.7"))},
        {"10.1.2.3", "", corvane::Offline_IP_query(std::string("10.1.2.3"))},
        {"", "", "Unknown"},
    };
    for (const auto& c : cases) {
        UrlTable table;
        auto sessions = std::make_shared<SessionList>();
        const auto r = process_tshark_line(request("0", "/", c.ip_src, c.xff), table, sessions,
                                           BodyForm::text);
        EXPECT_EQ(r.ip, c.expected);
        EXPECT_EQ(sessions->at(0).client_ip, c.expected);
        EXPECT_EQ(table.find(std::string("http://h/"))->source_ips.begin()->first, c.expected);
    }
}

TEST(ProcessTsharkLine, ScannerFindingsAreFiledUnderTheClient) {
    struct Case {
        std::string uri;
        const char* rule_type;  // nullptr: nothing found
    };
    const Case cases[] = {
        {"/login?u=' union select 1--", "sql_injection"},
        {"/../../etc/passwd", "path_traversal"},
        {"/q?<script>alert(1)</script>", "xss"},
        {"/index.html", nullptr},
    };
    for (const auto& c : cases) {
        UrlTable table;
        process_tshark_line(request("0", c.uri, ""), table, nullptr, BodyForm::text);
        const UrlEntry& e = *table.find("http://h" + c.uri);
        const SourceEntry& s = e.source_ips.at("Unknown");
        if (!c.rule_type) {
            EXPECT_EQ(e.danger_count, 0) << c.uri;
            EXPECT_TRUE(s.danger.empty()) << c.uri;
            continue;
        }
        EXPECT_EQ(e.danger_count, 1) << c.uri;
        ASSERT_FALSE(s.danger.empty()) << c.uri;
        const auto result = state().scanner.scan_url(c.uri);
        std::vector<Finding> expected;
        for (const auto& [type, matches] : result)
            for (const auto& m : matches) {
                Finding f{type, m.rule_name, m.matched, m.position, m.context, m.severity};
                f.decoding = m.decoding;
                expected.push_back(std::move(f));
            }
        EXPECT_EQ(s.danger, expected) << c.uri;
        EXPECT_TRUE(std::any_of(s.danger.begin(), s.danger.end(),
                                [&](const Finding& f) { return f.rule_type == c.rule_type; }));
    }
}

TEST(ProcessTsharkLine, RequestWithoutTimeOrHeaders) {
    UrlTable table;
    const auto r = process_tshark_line(
        line_of({"0", "GET", "/", "HTTP/1.1", "", "", "", "", "", "", "", "http://h/", "", ""}),
        table, nullptr, BodyForm::text);
    EXPECT_EQ(r.request_time, "Unknown");
    EXPECT_TRUE(header_map(r)->empty());
    const SourceEntry& s = table.find(std::string("http://h/"))->source_ips.at("Unknown");
    EXPECT_TRUE(s.request_time.empty());
    EXPECT_TRUE(s.ua.empty());
}

TEST(ProcessTsharkLine, ResponsesWithoutUrlAnswerTheOldestOpenRequestOfTheirStream) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    const std::string a = corvane::Offline_IP_query(std::string("10.0.0.1"));
    const std::string b = corvane::Offline_IP_query(std::string("10.0.0.2"));
    process_tshark_line(request("0", "/one", "10.0.0.1"), table, sessions, BodyForm::text);
    process_tshark_line(request("0", "/two", "10.0.0.1"), table, sessions, BodyForm::text);
    process_tshark_line(request("1", "/other", "10.0.0.2"), table, sessions, BodyForm::text);
    const auto r1 = process_tshark_line(response("0", "100"), table, sessions, BodyForm::text);
    const auto r2 = process_tshark_line(response("0", "200"), table, sessions, BodyForm::text);
    const auto r3 = process_tshark_line(response("1", "404"), table, sessions, BodyForm::text);
    const auto r4 = process_tshark_line(response("0", "302"), table, sessions, BodyForm::text);
    const auto r5 = process_tshark_line(response("0", "500"), table, sessions, BodyForm::text);
    EXPECT_EQ(r1.url, "http://h/one");  // an informational answer leaves the request open
    EXPECT_EQ(r2.url, "http://h/one");
    EXPECT_EQ(r3.url, "http://h/other");
    EXPECT_EQ(r4.url, "http://h/two");
    EXPECT_EQ(r5.url, "");  // nothing left open on the stream
    EXPECT_EQ(r2.ip, a);
    EXPECT_EQ(r3.ip, b);
    EXPECT_EQ(r5.ip, "Unknown");
    EXPECT_EQ(r2.http_type, "Response");
    EXPECT_EQ(r2.request_time, "Unknown");
    EXPECT_EQ(r2.http_version, "HTTP/1.1");
    EXPECT_EQ(r2.response_code, "200");
    EXPECT_EQ(r2.file_data, "6f6b");
    EXPECT_EQ(header_map(r2)->size(), 2u);

    const auto& one = table.find(std::string("http://h/one"))->source_ips.at(a).status_codes;
    EXPECT_EQ(one.get(std::string("100")), 1);
    EXPECT_EQ(one.get(std::string("200")), 1);
    EXPECT_EQ(table.find(std::string("http://h/two"))
                  ->source_ips.at(a)
                  .status_codes.get(std::string("302")),
              1);
    // A response nobody asked for: a URL entry of count 0 holding one status code.
    const UrlEntry& unknown = *table.find(std::string(""));
    EXPECT_EQ(unknown.count, 0);
    ASSERT_EQ(unknown.source_ips.size(), 1u);
    EXPECT_EQ(unknown.source_ips.at("Unknown").count, 0);
    EXPECT_EQ(unknown.source_ips.at("Unknown").status_codes.get(std::string("500")), 1);
}

TEST(ProcessTsharkLine, ResponsesWithUrlMatchStreamAndUrlFromTheOldestEntry) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    sessions->push_back({"4", "first", "http://h/x"});  // appended by another road
    sessions->push_back({"4", "second", "http://h/x"});
    EXPECT_EQ(
        process_tshark_line(response("4", "200", "http://h/x"), table, sessions, BodyForm::text).ip,
        "first");
    EXPECT_EQ(
        process_tshark_line(response("5", "200", "http://h/x"), table, sessions, BodyForm::text).ip,
        "Unknown");
    // Without a session list every response is "Unknown".
    const auto r = process_tshark_line(response("4", "200"), table, nullptr, BodyForm::text);
    EXPECT_EQ(r.ip, "Unknown");
    EXPECT_EQ(r.session_data, nullptr);
    EXPECT_EQ(table.find(std::string("http://h/x"))
                  ->source_ips.at("first")
                  .status_codes.get(std::string("200")),
              1);
}

TEST(ProcessTsharkLine, LinesWithoutMethodAreResponses) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    // An HTTP/2 frame: neither method nor status.
    const auto h2 = process_tshark_line("\"3\"|||||||||||||\"" + std::string(frame_time) + "\"\n",
                                        table, sessions, BodyForm::text);
    EXPECT_EQ(h2.http_type, "Response");
    EXPECT_EQ(h2.ip, "Unknown");
    EXPECT_EQ(
        table.find(std::string(""))->source_ips.at("Unknown").status_codes.get(std::string("")), 1);
    const auto odd = process_tshark_line(
        line_of({"3", "", "/x", "HTTP/1.1", "", "", "", "", "", "", "", "", "", frame_time}), table,
        sessions, BodyForm::text);
    EXPECT_EQ(odd.http_type, "Response");
    EXPECT_EQ(odd.uri, "/x");
    EXPECT_EQ(odd.request_time, "Unknown");
    EXPECT_TRUE(sessions->empty());
}

TEST(ProcessTsharkLine, HexBodiesOfNewerDissectorsStayAsTheyAre) {
    UrlTable table;
    EXPECT_EQ(process_tshark_line(response("0", "200", "", "00ff0a"), table, nullptr, BodyForm::hex)
                  .file_data,
              "00ff0a");
    EXPECT_EQ(
        process_tshark_line(response("0", "200", "", ""), table, nullptr, BodyForm::text).file_data,
        "");
}

TEST(ProcessTsharkLine, FailuresKeepWhatWasCountedBefore) {
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    EXPECT_THROW(process_tshark_line("\n", table, sessions, BodyForm::text), ParseError);

    // A request line of four fields counts URL, client and method, then lacks its headers.
    EXPECT_THROW_MSG(
        process_tshark_line("\"0\"|\"GET\"|\"/\"|\"HTTP/1.1\"\n", table, sessions, BodyForm::text),
        ParseError, "request line has no header field");
    const UrlEntry* absent = table.find(std::nullopt);
    ASSERT_NE(absent, nullptr);
    EXPECT_EQ(absent->count, 1);
    EXPECT_EQ(absent->source_ips.at("Unknown").methods.get(std::string("GET")), 1);
    EXPECT_EQ(sessions->size(), 1u);

    // A response line of eight fields counts its status, then lacks its headers.
    EXPECT_THROW_MSG(process_tshark_line("\"9\"|||||\"HTTP/1.1\"|\"204\"|\"No Content\"\n", table,
                                         sessions, BodyForm::text),
                     ParseError, "response line has no header field");
    EXPECT_EQ(
        table.find(std::nullopt)->source_ips.at("Unknown").status_codes.get(std::string("204")), 1);

    // A header block with a line that is no header.
    EXPECT_THROW_MSG(process_tshark_line(request("1", "/h", "", "", R"(Host: a\r\n,broken\r\n)"),
                                         table, sessions, BodyForm::text),
                     ParseError, "'broken' has no colon");
    EXPECT_EQ(table.find(std::string("http://h/h"))->count, 1);
}

// The indexed attribution must answer exactly as a search of the list from its oldest entry.
TEST(ProcessTsharkLine, IndexedAttributionAgreesWithALinearSearch) {
    std::mt19937 rng(42);
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    std::vector<bool> answered;
    for (int step = 0; step < 4000; ++step) {
        const std::string stream = std::to_string(rng() % 40);
        const std::string uri = "/p" + std::to_string(rng() % 15);
        const std::string ip = "10.0.0." + std::to_string(rng() % 5);
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0) {
            process_tshark_line(request(stream, uri, ip), table, sessions, BodyForm::text);
            answered.push_back(false);
            continue;
        }
        const std::string url = kind == 1 ? "http://h" + uri : "";
        std::optional<std::size_t> expected;
        for (std::size_t i = 0; i < sessions->size(); ++i) {
            const auto& e = (*sessions)[i];
            if (e.stream_id != stream)
                continue;
            if (kind == 1 ? e.url == url : !answered[i]) {
                expected = i;
                break;
            }
        }
        if (expected)
            answered[*expected] = true;
        const auto r =
            process_tshark_line(response(stream, "200", url), table, sessions, BodyForm::text);
        ASSERT_EQ(r.ip, expected ? (*sessions)[*expected].client_ip : "Unknown") << step;
        ASSERT_EQ(r.url, expected ? (*sessions)[*expected].url : url) << step;
    }
}

}  // namespace
}  // namespace vorlane::tarvik
