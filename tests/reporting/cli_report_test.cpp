// SPDX-License-Identifier: Apache-2.0
// vorlane-cli report as a user runs it.

#include <filesystem>
#include <regex>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/reporting/html_check.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

using ::testing::HasSubstr;

std::string cli() {
    return (binary_dir() / "bin" / "vorlane-cli").string();
}

int report(const std::string& args, std::string* out = nullptr) {
    return run_command("cd / && VORLANE_CONFIG='" VORLANE_SOURCE_DIR "/config.yaml' '" + cli() +
                           "' report " + args + " 2>&1",
                       out);
}

TEST(ReportCli, LogAndCaptureReports) {
    TempDir dir;
    const std::string html = (dir.path() / "log.html").string();
    ASSERT_EQ(
        report("log '" + fixture("logs/apache_combined.log").string() + "' --html '" + html + "'"),
        0);
    const std::string page = read_file(html);
    EXPECT_THAT(page, HasSubstr("<html lang=\"zh-CN\">"));
    EXPECT_THAT(page, HasSubstr("来源：日志 <code>"));
    EXPECT_THAT(page, HasSubstr("（apache_access）"));
    EXPECT_THAT(page, HasSubstr("<h2>请求最多的 URL</h2>"));
    EXPECT_TRUE(foreign_markup(page).empty());
    // --lang en: the same page in English.
    ASSERT_EQ(report("log '" + fixture("logs/apache_combined.log").string() +
                     "' --lang en --html '" + html + "'"),
              0);
    const std::string english = read_file(html);
    EXPECT_THAT(english, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(english, HasSubstr("Source: log <code>"));
    EXPECT_THAT(english, HasSubstr("(apache_access)"));
    EXPECT_THAT(english, HasSubstr("<h2>Top URLs</h2>"));
    EXPECT_TRUE(foreign_markup(english).empty());

    const std::string cap = (dir.path() / "cap.html").string();
    ASSERT_EQ(report("capture '" VORLANE_SOURCE_DIR
                     "/samples/sample.pcapng' --keylog '" VORLANE_SOURCE_DIR
                     "/samples/sample.keys' --html '" +
                     cap + "'"),
              0);
    const std::string cpage = read_file(cap);
    EXPECT_THAT(cpage, HasSubstr("<tr><th>记录</th>"));
    EXPECT_THAT(cpage, HasSubstr("来源：抓包文件 <code>"));
    EXPECT_THAT(cpage, HasSubstr("（TLS 密钥日志 "));
    EXPECT_THAT(cpage, HasSubstr("https://127.0.0.1:18443/"));
    EXPECT_THAT(cpage, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(foreign_markup(cpage).empty());
}

TEST(ReportCli, UsageAndFailures) {
    TempDir dir;
    const std::string out = (dir.path() / "r.html").string();
    std::string text;
    EXPECT_EQ(report("log x.log", &text), 2);
    EXPECT_THAT(text, HasSubstr("--html"));
    EXPECT_EQ(report("pcap x --html '" + out + "'", &text), 2);
    EXPECT_EQ(report("log x.log --keylog k --html '" + out + "'", &text), 2);
    EXPECT_EQ(report("log x.log --lang fr --html '" + out + "'", &text), 2);
    EXPECT_THAT(text, HasSubstr("--lang is zh or en, not 'fr'"));
    EXPECT_EQ(report("log '" + (dir.path() / "missing.log").string() +
                         "' --type nginx_access --html '" + out + "'",
                     &text),
              1);
    EXPECT_THAT(text, HasSubstr("missing.log"));
    // A JSON log that fails part-way writes no report.
    write_file(dir.path() / "bad.json", "{\"url\":\"/a\"}\n\n{\"url\":\"/b\"}\n");
    EXPECT_EQ(report("log '" + (dir.path() / "bad.json").string() + "' --type json_log --html '" +
                         out + "'",
                     &text),
              1);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

// The generation time is the one time the page shows a person: --tz names its zone, TZ stands in
// for "local", and nothing else on the page moves with the zone.
TEST(ReportCli, GenerationTimeInTheZoneOfTz) {
    const std::string log = "log '" + fixture("logs/apache_combined.log").string() + "' --html -";
    const std::regex generated(
        "生成时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([+-][0-9]{4})</p>");
    const auto offset_and_rest =
        [&](const std::string& args,
            const std::string& env) -> std::pair<std::string, std::string> {
        std::string page;
        EXPECT_EQ(run_command("cd / && " + env +
                                  " VORLANE_CONFIG='" VORLANE_SOURCE_DIR "/config.yaml' '" + cli() +
                                  "' report " + args + " 2>&1",
                              &page),
                  0)
            << args << "\n"
            << page;
        std::smatch m;
        if (!std::regex_search(page, m, generated))
            return {"no generation time", page};
        return {m[1], std::regex_replace(page, generated, "生成时间：<TIME>")};
    };
    const auto utc = offset_and_rest(log + " --tz UTC", "TZ=Asia/Tokyo");
    EXPECT_EQ(utc.first, "+0000");
    const struct {
        std::string args, env, offset;
    } cases[] = {
        {log + " --tz Asia/Kolkata", "TZ=UTC", "+0530"},
        {log + " --tz Asia/Kathmandu", "TZ=UTC", "+0545"},
        {log + " --tz local", "TZ=Asia/Shanghai", "+0800"},
        {log, "TZ=Asia/Tokyo", "+0900"},  // local is the default
        {log, "TZ=UTC", "+0000"},
    };
    for (const auto& c : cases) {
        const auto got = offset_and_rest(c.args, c.env);
        EXPECT_EQ(got.first, c.offset) << c.env << " " << c.args;
        EXPECT_EQ(got.second, utc.second) << c.env << " " << c.args;
    }

    std::string text;
    EXPECT_EQ(report(log + " --tz Mars/Olympus_Mons", &text), 2);
    EXPECT_THAT(text, HasSubstr("--tz needs a time zone"));
    EXPECT_THAT(text, HasSubstr("'Mars/Olympus_Mons'"));
}

}  // namespace
}  // namespace vorlane::testing
