// SPDX-License-Identifier: Apache-2.0
// The report as a browser shows it: vorlane-cli writes the page of a five-day log with script
// payloads in its paths, headless Chromium renders it from a file:// URL (no network), and the
// test reads the rendered DOM, a screenshot and a printed PDF (through poppler's tools).
//
// Without Chromium or poppler the tests skip, except under CI (CI=true), where they fail.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/reporting/png_pixels.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::optional<std::string> find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Chromium and poppler are installed by scripts/setup.sh.
#define REQUIRE_TOOL(var, name)                                                       \
    const std::optional<std::string> var = find_tool(name);                           \
    if (!(var)) {                                                                     \
        if (under_ci())                                                               \
            FAIL() << (name) << " is not installed (scripts/setup.sh installs it)";   \
        GTEST_SKIP() << (name)                                                        \
                     << " is not installed: run scripts/setup.sh to test the report " \
                        "in a browser";                                               \
    }

// The payloads write a marker into the page only if they run; as text they show "'XSS-'+'RAN'".
const std::string script_path = "/search?q=<script>document.body.append('XSS-'+'RAN')</script>";
const std::string svg_path = "/p/<svg/onload=document.body.append('XSS-'+'SVG')>";
constexpr int five_days = 5 * 1440;
constexpr int step = 10;  // minutes between the log's ordinary lines
constexpr int ordinary = five_days / step + 1;

// A combined log over five days: a request every ten minutes from 2024-05-01 00:00 to
// 2024-05-06 00:00 UTC, from four clients, and three requests with script payloads.
std::string five_day_log() {
    std::string log;
    char line[512];
    const char* paths[] = {"/", "/index.html", "/api/items?id=7", "/static/app.css"};
    for (int m = 0, i = 0; m <= five_days; m += step, ++i) {
        std::snprintf(line, sizeof line,
                      "192.0.2.%d - - [%02d/May/2024:%02d:%02d:00 +0000] \"GET %s HTTP/1.1\" "
                      "%d 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n",
                      10 + i % 4, 1 + m / 1440, m / 60 % 24, m % 60, paths[i % 4],
                      i % 9 == 0 ? 404 : 200);
        log += line;
    }
    for (const auto& [when, path] : {std::pair{"02/May/2024:03:14:00", script_path},
                                     std::pair{"03/May/2024:15:09:00", svg_path},
                                     std::pair{"04/May/2024:22:40:00", script_path}}) {
        log += "203.0.113.66 - - [" + std::string(when) + " +0000] \"GET " + path +
               " HTTP/1.1\" 200 77 \"-\" \"sqlmap/1.7\"\n";
    }
    return log;
}

class BrowserReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path log = dir_->path() / "five-days.log";
        write_file(log, five_day_log());
        for (const char* lang : {"zh", "en"}) {
            const fs::path html = dir_->path() / (std::string("report-") + lang + ".html");
            std::string out;
            const int status =
                run_command("cd / && VORLANE_CONFIG='" VORLANE_SOURCE_DIR "/config.yaml' '" +
                                (binary_dir() / "bin" / "vorlane-cli").string() + "' report log '" +
                                log.string() + "' --tz UTC --lang " + lang + " --html '" +
                                html.string() + "' 2>&1",
                            &out);
            ASSERT_EQ(status, 0) << out;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path page(const std::string& lang) {
        return dir_->path() / ("report-" + lang + ".html");
    }
    static std::string url(const fs::path& file) { return "file://" + file.string(); }

    // Runs Chromium headless on one page with a profile of its own in the test's folder; returns
    // its standard output.
    static std::string chromium(const std::string& browser, const std::string& args) {
        const fs::path profile = dir_->path() / "profile";
        const fs::path errors = dir_->path() / "chromium.err";
        std::string out;
        const int status = run_command(
            "timeout 120 '" + browser +
                "' --headless --no-sandbox --disable-gpu --disable-background-networking "
                "--disable-component-update --disable-sync --disable-extensions --no-first-run "
                "--disable-dev-shm-usage "
                "--hide-scrollbars --user-data-dir='" +
                profile.string() + "' " + args + " 2>'" + errors.string() + "'",
            &out);
        EXPECT_EQ(status, 0) << args << "\n" << read_file(errors);
        return out;
    }

    static TempDir* dir_;
};

TempDir* BrowserReport::dir_ = nullptr;

// The page as the browser built it holds the Chinese headings, the figures of the log and the
// time chart by the hour, with the payloads as text.
TEST_F(BrowserReport, RenderedPageHoldsTheFigures) {
    REQUIRE_TOOL(browser, "chromium");
    const std::string dom = chromium(*browser, "--dump-dom '" + url(page("zh")) + "'");
    EXPECT_THAT(dom, HasSubstr("<html lang=\"zh-CN\">"));
    for (const char* heading : {"<h1>Vorlane 分析报告</h1>", "<h2>概要</h2>", "<h2>图表</h2>",
                                "<h2>请求最多的 URL</h2>", "<h2>检出明细</h2>"})
        EXPECT_THAT(dom, HasSubstr(heading));
    const std::string requests = std::to_string(ordinary + 3);
    EXPECT_THAT(dom, HasSubstr("<tr><th>请求</th><td class=\"n\">" + requests + "</td>"));
    EXPECT_THAT(dom, HasSubstr("<tr><th>含检出的请求</th><td class=\"n\">3</td>"));
    EXPECT_THAT(dom, HasSubstr("<tr><th>含检出的路径</th><td class=\"n\">2</td>"));
    EXPECT_THAT(dom, HasSubstr("<tr><th>危险路径</th><td class=\"n\">0</td>"));
    EXPECT_THAT(dom, HasSubstr("<tr><th>不同客户端</th><td class=\"n\">5</td>"));
    EXPECT_THAT(dom, HasSubstr("<figcaption>每小时请求数</figcaption>"));
    EXPECT_THAT(dom, HasSubstr("2024-05-01 00:00 至 2024-05-06 00:00，共 121 个时间段"));
    // The payloads show as text and never ran.
    EXPECT_THAT(dom,
                HasSubstr("q=&lt;script&gt;document.body.append('XSS-'+'RAN')&lt;/script&gt;"));
    EXPECT_THAT(dom, HasSubstr("/p/&lt;svg/onload=document.body.append('XSS-'+'SVG')&gt;"));
    EXPECT_THAT(dom, Not(HasSubstr("XSS-RAN")));
    EXPECT_THAT(dom, Not(HasSubstr("XSS-SVG")));

    const std::string en = chromium(*browser, "--dump-dom '" + url(page("en")) + "'");
    EXPECT_THAT(en, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(en, HasSubstr("<h2>Summary</h2>"));
    EXPECT_THAT(en, HasSubstr("<tr><th>Requests</th><td class=\"n\">" + requests + "</td>"));
    EXPECT_THAT(en, HasSubstr("<figcaption>Requests per hour</figcaption>"));
    EXPECT_THAT(en, Not(HasSubstr("概要")));
}

// The page's Content-Security-Policy stops a script even where one got into the markup: the same
// page with a script inserted runs nothing, and without its policy the script does run.
TEST_F(BrowserReport, ThePolicyStopsEveryScript) {
    REQUIRE_TOOL(browser, "chromium");
    const std::string html = read_file(page("zh"));
    const std::string policy =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">";
    ASSERT_THAT(html, HasSubstr(policy));
    const std::string injected =
        "<script>document.body.append('INJ'+'ECTED')</script>"
        "<img src=\"data:,x\" onerror=\"document.body.append('ON'+'ERROR')\">";
    std::string with_script = html;
    with_script.insert(with_script.find("<h1>"), injected);
    std::string without_policy = with_script;
    without_policy.erase(without_policy.find(policy), policy.size());
    const fs::path guarded = dir_->path() / "guarded.html", open = dir_->path() / "open.html";
    write_file(guarded, with_script);
    write_file(open, without_policy);

    const std::string kept = chromium(*browser, "--dump-dom '" + url(guarded) + "'");
    EXPECT_THAT(kept, HasSubstr("<h2>概要</h2>"));
    EXPECT_THAT(kept, Not(HasSubstr("INJECTED")));
    EXPECT_THAT(kept, Not(HasSubstr("ONERROR")));
    // The control: this browser runs scripts, so the check above can see one run.
    EXPECT_THAT(chromium(*browser, "--dump-dom '" + url(open) + "'"), HasSubstr("INJECTED"));
}

// A screenshot of the page is not blank: text, tables and the charts' bars are drawn.
TEST_F(BrowserReport, ScreenshotShowsThePage) {
    REQUIRE_TOOL(browser, "chromium");
    const fs::path shot = dir_->path() / "shot.png";
    chromium(*browser, "--window-size=1000,2400 --screenshot='" + shot.string() + "' '" +
                           url(page("zh")) + "'");
    const Pixels px = decode_png(read_file(shot));
    EXPECT_EQ(px.width, 1000u);
    EXPECT_EQ(px.height, 2400u);
    const std::size_t all = static_cast<std::size_t>(px.width) * px.height;
    EXPECT_GT(px.not_white(), all / 50) << "a blank page";
    EXPECT_LT(px.not_white(), all / 2);
    EXPECT_GT(px.near(0x3b, 0x6e, 0xa8), 2000u) << "no chart drawn";
}

// Printed to PDF, the page keeps its Chinese text (pdftotext) and its pages are drawn (pdftoppm).
TEST_F(BrowserReport, PrintedPdfHoldsTheChineseText) {
    REQUIRE_TOOL(browser, "chromium");
    REQUIRE_TOOL(pdftotext, "pdftotext");
    REQUIRE_TOOL(pdftoppm, "pdftoppm");
    const fs::path pdf = dir_->path() / "report.pdf";
    chromium(*browser, "--no-pdf-header-footer --print-to-pdf='" + pdf.string() + "' '" +
                           url(page("zh")) + "'");
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_EQ(read_file(pdf).rfind("%PDF", 0), 0u);
    std::string text;
    ASSERT_EQ(run_command("'" + *pdftotext + "' '" + pdf.string() + "' - 2>&1", &text), 0) << text;
    for (const char* words : {"Vorlane 分析报告", "概要", "危险路径", "含检出的请求",
                              "每小时请求数", "请求最多的 URL", "检出明细"})
        EXPECT_THAT(text, HasSubstr(words));
    std::string out;
    const fs::path first = dir_->path() / "page1";
    ASSERT_EQ(run_command("'" + *pdftoppm + "' -png -r 60 -f 1 -l 1 -singlefile '" + pdf.string() +
                              "' '" + first.string() + "' 2>&1",
                          &out),
              0)
        << out;
    const Pixels px = decode_png(read_file(first.string() + ".png"));
    const std::size_t all = static_cast<std::size_t>(px.width) * px.height;
    EXPECT_GT(px.width, 400u);
    EXPECT_GT(px.not_white(), all / 100) << "a blank first page";
}

}  // namespace
}  // namespace vorlane::testing
