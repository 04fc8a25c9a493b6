// SPDX-License-Identifier: Apache-2.0
// Prompt texts, pinned byte for byte against tests/golden/prompting, and the URI chunking.

#include "prompting/sagrin.h"

#include <gmock/gmock.h>

#include "model/error.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::sagrin {
namespace {

using vorlane::testing::read_file;
using vorlane::testing::tests_dir;

const std::filesystem::path golden_dir = tests_dir() / "golden" / "prompting";

// The golden files hold the prompts as vorlane-cli prints them: each followed by "\n\f\n".
std::string joined(const std::vector<std::string>& prompts) {
    std::string out;
    for (const auto& p : prompts)
        out += p + "\n\f\n";
    return out;
}

std::string base() {
    return build_base_prompt();
}
const std::string closing = "\n请分析上述流量数据，指出可疑请求和安全威胁:";

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

TEST(BasePrompt, FixedText) {
    const std::string text = build_base_prompt();
    EXPECT_EQ(text, read_file(golden_dir / "base.txt"));
    EXPECT_EQ(code_points(text), 136u);
    EXPECT_THAT(text, ::testing::EndsWith("流量数据:\n    "));
    EXPECT_THAT(text, ::testing::HasSubstr("\n2. 分析异常请求参数和URL结构\n5. "));
}

// Each case of cases.json is an analysis request and a selection; its prompts are <name>.txt.
TEST(PrepareAiAnalysisData, GoldenTexts) {
    const auto cases = json::Value::parse(read_file(golden_dir / "cases.json"));
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        AnalysisRequest request;
        const auto& r = c.at("request");
        if (r.contains("log"))
            request.log = r.at("log").get<std::vector<std::string>>();
        if (r.contains("all")) {
            request.all.emplace();
            for (const auto& record : r.at("all"))
                request.all->push_back(json::record_from_value(record));
        }
        std::optional<AnalysisSelection> selection;
        if (c.contains("selection") && !c.at("selection").is_null()) {
            const auto& s = c.at("selection");
            selection =
                AnalysisSelection{s.at("choose_url"), s.at("choose_headers"), s.at("choose_Body")};
        }
        const auto [kind, prompts] = prepare_ai_analysis_data(request, selection);
        EXPECT_EQ(kind, r.contains("log") ? "log" : "all");
        EXPECT_EQ(joined(prompts), read_file(golden_dir / (name + ".txt")));
    }
}

TEST(PrepareAiAnalysisDataAll, Layouts) {
    const RequestEntry entry{"/a%20b?x=%2541", "GET", HeaderMap{}, "4142"};
    const AnalysisSelection none{}, headers{false, true, false}, body{false, false, true},
        url_body{true, false, true};
    EXPECT_EQ(prepare_ai_analysis_data_all({entry}, none),
              std::vector<std::string>{base() + closing});
    EXPECT_EQ(prepare_ai_analysis_data_all({entry}, headers),
              std::vector<std::string>{base() + "- 请求头: \n" + closing});
    EXPECT_EQ(prepare_ai_analysis_data_all({entry}, body),
              std::vector<std::string>{base() + "- 请求数据: \nAB\n" + closing});
    // With another flag the URI is decoded once: %2541 shows as %41.
    EXPECT_EQ(prepare_ai_analysis_data_all({entry}, url_body),
              std::vector<std::string>{base() + "- URI: /a b?x=%41\n- 请求数据: \nAB\n" + closing});
    EXPECT_TRUE(prepare_ai_analysis_data_all({}, none).empty());
    EXPECT_TRUE(prepare_ai_analysis_data_all({}, AnalysisSelection{true, false, false}).empty());
}

TEST(PrepareAiAnalysisDataAll, UriOnlyModeKeepsFirstOccurrenceOrder) {
    std::vector<RequestEntry> entries;
    for (const char* uri : {"/c", "/a", "/c", "/b", "/%61", "/a"})
        entries.push_back({uri, "GET", HeaderMap{}, std::nullopt});
    const auto prompts =
        prepare_ai_analysis_data_all(entries, AnalysisSelection{true, false, false});
    // "/%61" decodes to "/a", a duplicate of the decoded text.
    EXPECT_EQ(prompts, std::vector<std::string>{build_prompt_log({"", "/c", "/a", "/b"})});
}

TEST(PrepareAiAnalysisDataAll, ErrorsNameTheRequest) {
    const RequestEntry good{"/", "GET", HeaderMap{}, ""};
    const RequestEntry no_uri{std::nullopt, "GET", HeaderMap{}, ""};
    const RequestEntry text_headers{"/", "GET", std::string(), ""};
    const RequestEntry bad_body{"/", "GET", HeaderMap{}, "41 4"};
    EXPECT_THROW_MSG(prepare_ai_analysis_data_all({good, no_uri}, {true, false, false}), ParseError,
                     "request 2: the URI is absent");
    EXPECT_THROW_MSG(prepare_ai_analysis_data_all({text_headers}, {false, true, false}), ParseError,
                     "request 1: the headers are text");
    EXPECT_THROW_MSG(prepare_ai_analysis_data_all({good, good, bad_body}, {false, false, true}),
                     ParseError, "request 3: the body is not hexadecimal: 41 4");
    // Fields that no chosen flag reads do not matter.
    EXPECT_EQ(prepare_ai_analysis_data_all({no_uri, text_headers, bad_body}, {}).size(), 3u);
    const RequestEntry absent_body{"/", "GET", HeaderMap{}, std::nullopt};
    EXPECT_EQ(prepare_ai_analysis_data_all({absent_body}, {false, false, true}),
              std::vector<std::string>{base() + closing});
}

TEST(PrepareAiAnalysisData, SelectionAndKind) {
    AnalysisRequest records;
    records.all.emplace();
    EXPECT_THROW_MSG(prepare_ai_analysis_data(records), Error, "needs an analysis selection");
    EXPECT_EQ(prepare_ai_analysis_data(records, AnalysisSelection{}),
              (std::pair<std::string, std::vector<std::string>>{"all", {}}));
    AnalysisRequest log;
    log.log.emplace();
    EXPECT_EQ(prepare_ai_analysis_data(log),
              (std::pair<std::string, std::vector<std::string>>{"log", {}}));
    EXPECT_THROW_MSG(prepare_ai_analysis_data(AnalysisRequest{}), Error, "neither");
}

TEST(Chunking, Boundaries) {
    const std::string a1000(1000, 'a'), a999(999, 'a'), a600(600, 'x'), b600(600, 'y'),
        c600(600, 'z');
    std::string han1000;  // 1000 code points, 3000 bytes
    for (int i = 0; i < 1000; ++i)
        han1000 += "你";
    struct Case {
        const char* name;
        std::vector<std::string> in;
        std::vector<Chunk> out;
    } cases[] = {
        {"empty list", {}, {}},
        {"empty texts only", {"", ""}, {}},
        {"one short", {"/a"}, {{"", "/a"}}},
        {"exactly 1000", {a1000}, {{"", a1000}}},
        {"1000 in code points", {han1000}, {{"", han1000}}},
        {"999 then 1 then 1", {a999, "b", "c"}, {{"", a999, "b", "c"}}},
        {"1001 closes", {a1000, "b"}, {{"", a1000, "b"}}},
        {"1001 closes, next starts bare", {a1000, "b", "c"}, {{"", a1000, "b"}, {"c"}}},
        {"600 x3", {a600, b600, c600}, {{"", a600, b600}, {c600}}},
        {"duplicates stay", {"/a", "/a"}, {{"", "/a", "/a"}}},
        {"closing on the last", {a600, b600, ""}, {{"", a600, b600}}},
        {"empty after a close", {a600, b600, "", ""}, {{"", a600, b600}}},
        {"not decoded", {"%41"}, {{"", "%41"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prepare_ai_analysis_data_log(c.in), c.out) << c.name;
}

TEST(BuildPromptLog, Layout) {
    EXPECT_EQ(build_prompt_log({""}), base() + "\nURI统计:\n- URI: \n" + closing);
    EXPECT_EQ(build_prompt_log({"", "/a%20b", "/%E4%BD%A0+%zz"}),
              base() + "\nURI统计:\n- URI: \n- URI: /a b\n- URI: /你+%zz\n" + closing);
    EXPECT_EQ(build_prompt_log({}), base() + "\nURI统计:\n" + closing);
}

}  // namespace
}  // namespace vorlane::sagrin
