// SPDX-License-Identifier: Apache-2.0
// The decoding trail of each finding, and request bodies read by their Content-Type.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <unicode/ucnv.h>

#include "collab/sentrel.h"

namespace vorlane::sentrel {
namespace {

using ::testing::HasSubstr;

const SecurityScanner& scanner() {
    static const SecurityScanner s;
    return s;
}

const ScanMatch* find_rule(const ScanResult& r, const std::string& rule) {
    for (const auto& [type, matches] : r)
        for (const auto& m : matches)
            if (m.rule_name == rule)
                return &m;
    return nullptr;
}

struct TrailCase {
    std::string target, rule, decoding;
    std::size_t position;  // byte offset in the target as received
    std::string matched;   // as received
};

// The trail names exactly the steps that made the text the rule matched; "matched" and
// "position" still point into the target as received.
TEST(SentrelTrail, EachFindingNamesItsDecodingSteps) {
    const std::vector<TrailCase> cases = {
        {"/p?q=<script>alert(1)</script>", "xss_script_tag", "as received", 5, "<script"},
        {"/p?q=%3Cscript%3E", "xss_script_tag", "percent-decoded", 5, "%3Cscript"},
        {"/p?q=%253Cscript%253E", "xss_script_tag", "percent-decoded x2", 5, "%253Cscript"},
        {"/p?q=%25253Cscript", "xss_script_tag", "percent-decoded x3", 5, "%25253Cscript"},
        {"/p?q=＜script＞", "xss_script_tag", "full-width folded", 5, "＜script"},
        {"/p?q=%EF%BC%9Cscript", "xss_script_tag", "percent-decoded → full-width folded", 5,
         "%EF%BC%9Cscript"},
        {"/p?q=%uff1cscript", "xss_script_tag", "%u-decoded → full-width folded", 5,
         "%uff1cscript"},
        {"/p?q=%u003cscript", "xss_script_tag", "%u-decoded", 5, "%u003cscript"},
        {"/p?q=&lt;script&gt;", "xss_script_tag", "HTML references decoded", 5, "&lt;script"},
        {"/p?q=%26lt%3Bscript%26gt%3B", "xss_script_tag",
         "percent-decoded → HTML references decoded", 5, "%26lt%3Bscript"},
        {"/a?id=1/**/UNION/**/SELECT/**/1,2", "sqli_union_select", "SQL comment removed", 11,
         "UNION/**/SELECT"},
        {"/a?id=1%2F**%2FUNION%2F**%2FSELECT%2F**%2F1", "sqli_union_select",
         "percent-decoded → SQL comment removed", 15, "UNION%2F**%2FSELECT"},
        {"/a?id=1 UN%00ION SEL%00ECT 1", "sqli_union_select", "percent-decoded → NUL removed", 8,
         "UN%00ION SEL%00ECT"},
        {"/a?f=%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd", "traversal_dot_dot",
         "percent-decoded → overlong UTF-8 folded", 5, ""},
        {"/a?f=..\\..\\windows\\win.ini", "traversal_dot_dot", "backslash as slash", 5, ""},
        {"/a?q=\\x3cscript\\x3e", "xss_script_tag", "JavaScript escapes decoded", 5, ""},
    };
    for (const TrailCase& c : cases) {
        const ScanResult r = scanner().scan_url(c.target);
        const ScanMatch* m = find_rule(r, c.rule);
        ASSERT_NE(m, nullptr) << c.target;
        EXPECT_EQ(m->decoding, c.decoding) << c.target;
        EXPECT_EQ(m->position, std::to_string(c.position)) << c.target;
        if (!c.matched.empty()) {
            EXPECT_EQ(m->matched, c.matched) << c.target;
        }
        EXPECT_THAT(c.target, HasSubstr(m->context)) << c.target;
    }
}

const BodyFinding* find_body(const BodyScan& s, const std::string& part, const std::string& type) {
    for (const auto& f : s.findings)
        if (f.part == part && f.rule_type == type)
            return &f;
    return nullptr;
}

std::string in_charset(const std::string& utf8, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 8, '\0');
    const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(SentrelBody, FormValuesAreScannedOneByOne) {
    const BodyScan s = scanner().scan_body("application/x-www-form-urlencoded",
                                           "user=alice&comment=%3Cscript%3Ealert(1)%3C%2Fscript%3E"
                                           "&id=1+union+select+1,2");
    EXPECT_EQ(s.read_as, "form");
    const BodyFinding* xss = find_body(s, "body: comment", "xss");
    ASSERT_NE(xss, nullptr);
    EXPECT_EQ(xss->match.position, "0");  // in the value as received
    EXPECT_EQ(xss->match.matched, "%3Cscript");
    EXPECT_EQ(xss->match.decoding, "percent-decoded");
    const BodyFinding* sqli = find_body(s, "body: id", "sql_injection");
    ASSERT_NE(sqli, nullptr);
    EXPECT_EQ(sqli->match.decoding, "percent-decoded");
    EXPECT_EQ(find_body(s, "body: user", "xss"), nullptr);
    EXPECT_TRUE(s.note.empty());

    EXPECT_TRUE(scanner()
                    .scan_body("application/x-www-form-urlencoded; charset=UTF-8",
                               "user=alice&page=2&q=how+to+select+a+good+union+representative")
                    .findings.empty());
}

TEST(SentrelBody, JsonStringsAtAnyDepthAreScanned) {
    const BodyScan s = scanner().scan_body(
        "application/json; charset=utf-8",
        R"J({"user":{"name":"bob","tags":["ok","1' union select password from users--"]},)J"
        R"J("n":5,"note":"\u003cscript\u003ealert(1)"})J");
    EXPECT_EQ(s.read_as, "json");
    const BodyFinding* sqli = find_body(s, "body: user.tags[1]", "sql_injection");
    ASSERT_NE(sqli, nullptr);
    EXPECT_EQ(sqli->match.decoding, "as received");
    EXPECT_EQ(sqli->match.position, "3");  // in the string after JSON unescaping
    ASSERT_NE(find_body(s, "body: note", "xss"), nullptr);

    // A body that does not parse is still scanned, as text.
    const BodyScan broken =
        scanner().scan_body("application/json", R"({"q": "<script>alert(1)</script>", )");
    EXPECT_EQ(broken.read_as, "text");
    ASSERT_NE(find_body(broken, "body", "xss"), nullptr);
    // Nesting deeper than any reader takes: text, and no crash.
    const std::string deep = std::string(100000, '[') + "\"<script>\"" + std::string(100000, ']');
    EXPECT_EQ(scanner().scan_body("application/json", deep).read_as, "text");
}

TEST(SentrelBody, MultipartTextPartsButNotBinaryFiles) {
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
        "<script>alert(1)</script>\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"photo\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n"
        "\x89PNG<script>alert(2)</script>\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"notes\"; filename=\"n.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "../../etc/passwd\r\n"
        "--XyZ--\r\n";
    const BodyScan s = scanner().scan_body("multipart/form-data; boundary=XyZ", body);
    EXPECT_EQ(s.read_as, "multipart");
    const BodyFinding* xss = find_body(s, "body: title", "xss");
    ASSERT_NE(xss, nullptr);
    EXPECT_EQ(xss->match.position, "0");
    EXPECT_NE(find_body(s, "body: notes", "path_traversal"), nullptr);
    for (const auto& f : s.findings)
        EXPECT_NE(f.part, "body: photo") << f.match.matched;

    // Quoted boundary; a part holding JSON is read as JSON.
    const BodyScan q = scanner().scan_body(
        "multipart/form-data; boundary=\"b 1\"",
        "--b 1\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: "
        "application/json\r\n\r\n{\"x\":{\"y\":\"1' or '1'='1\"}}\r\n--b 1--\r\n");
    EXPECT_NE(find_body(q, "body: meta.x.y", "sql_injection"), nullptr);
}

TEST(SentrelBody, XmlTextAndBinaryTypes) {
    const BodyScan xml = scanner().scan_body(
        "text/xml", "<?xml version=\"1.0\"?><q><name>&lt;script&gt;alert(1)</name></q>");
    EXPECT_EQ(xml.read_as, "xml");
    const BodyFinding* f = find_body(xml, "body", "xss");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(f->match.decoding, HasSubstr("HTML references decoded"));

    const BodyScan png = scanner().scan_body("image/png", "<script>alert(1)</script>");
    EXPECT_EQ(png.read_as, "skipped");
    EXPECT_TRUE(png.findings.empty());
    EXPECT_TRUE(scanner().scan_body("application/json", "").findings.empty());
}

TEST(SentrelBody, CharsetFromTheHeaderIsConverted) {
    // "评论＜script＞" in GBK: the full-width brackets are only seen after conversion.
    const std::string gbk = in_charset("评论＜script＞alert(1)", "GBK");
    const BodyScan s = scanner().scan_body("text/plain; charset=GBK", gbk);
    const BodyFinding* f = find_body(s, "body", "xss");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->match.decoding, "converted from GBK → full-width folded");
    EXPECT_THAT(f->match.context, HasSubstr("评论"));

    // A latin-1 form: values are form-decoded, then converted.
    const BodyScan latin = scanner().scan_body(
        "application/x-www-form-urlencoded; charset=ISO-8859-1", "name=Jos%E9&q=%3Cscript%3E");
    const BodyFinding* x = find_body(latin, "body: q", "xss");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->match.decoding, "form-decoded → converted from ISO-8859-1");
}

TEST(SentrelBody, OversizeBodiesAreCutAndSaySo) {
    std::string body(max_body_scan_bytes + 10, 'a');
    body.replace(100, 8, "<script>");
    body.replace(max_body_scan_bytes + 1, 8, "<iframe ");
    const BodyScan s = scanner().scan_body("text/plain", body);
    EXPECT_EQ(s.size, body.size());
    EXPECT_EQ(s.note, "scanned the first 1048576 of " + std::to_string(body.size()) + " bytes");
    ASSERT_NE(find_body(s, "body", "xss"), nullptr);
    EXPECT_EQ(find_body(s, "body", "xss")->match.position, "100");
    for (const auto& f : s.findings)
        EXPECT_LT(std::stoul(f.match.position), max_body_scan_bytes) << f.match.matched;

    // A caller that holds only the start of a large body names its whole size.
    const BodyScan start = scanner().scan_body("text/plain", body, 5000000);
    EXPECT_EQ(start.size, 5000000u);
    EXPECT_EQ(start.note, "scanned the first 1048576 of 5000000 bytes");
    EXPECT_EQ(start.findings, s.findings);
}

}  // namespace
}  // namespace vorlane::sentrel
