// SPDX-License-Identifier: Apache-2.0
// guess_log_format: thresholds, tie-breaks and the shipped catalogue on real-shaped logs.

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"

namespace vorlane::lumeno {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

// A catalogue where "A..." lines match A, "B..." lines match B and "AB..." lines match both.
Config catalogue(const TempDir& dir, bool a_first = true) {
    const auto path = (dir.path() / "config.yaml").string();
    write_file(path, a_first ? "log_formats:\n  A: 'A|BA'\n  B: 'B|AB'\n  Q: '\"q\"'\n"
                             : "log_formats:\n  B: 'B|AB'\n  A: 'A|BA'\n  Q: '\"q\"'\n");
    return load_config(path);
}

std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls)
        out += l + "\n";
    return out;
}

std::string guess_text(const std::string& content, int max_lines, const Config& config) {
    TempDir dir;
    const auto log = (dir.path() / "x.log").string();
    write_file(log, content);
    return guess_log_format(log, max_lines, config);
}

TEST(GuessLogFormat, ThresholdsAndTieBreaks) {
    TempDir dir;
    const Config ab = catalogue(dir, true);
    const Config ba = catalogue(dir, false);
    struct Case {
        std::string content;
        int max_lines;
        std::string expected_ab, expected_ba;
    };
    const std::vector<Case> cases = {
        {"", 10, "unknown", "unknown"},
        {lines(std::vector<std::string>(10, "   ")) + "A\nA\n", 10, "unknown", "unknown"},
        // 5 of 10 for A is exactly half; 4 of 10 for B loses.
        {lines({"A", "A", "A", "A", "A", "B", "B", "B", "B", "x"}), 10, "A", "A"},
        {lines({"A", "A", "A", "A", "B", "B", "B", "x", "x", "x"}), 10, "unknown", "unknown"},
        {lines({"A", "A", "x"}), 10, "A", "A"},
        {lines({"A", "x", "x"}), 10, "unknown", "unknown"},
        // Both match 7 of 10: the one listed first wins.
        {lines({"AB", "AB", "AB", "AB", "AB", "AB", "AB", "x", "x", "x"}), 10, "A", "B"},
        // A match must start at the first character.
        {lines({"xA", "xA", "xA"}), 10, "unknown", "unknown"},
        // Fullwidth quotation marks count as plain ones.
        {lines({"\xEF\xBC\x82q\xEF\xBC\x82", "x"}), 10, "Q", "Q"},
        // Only the first max_lines lines count, blank ones included.
        {lines({"A", "A", "A"}) + lines(std::vector<std::string>(97, "B")), 3, "A", "A"},
        {lines({"", "", "B", "A", "A"}), 4, "A", "B"},
        {"A\rA\r\nB\n", 10, "A", "A"},
        {lines({"A"}), 0, "unknown", "unknown"},
        {lines({"A"}), -1, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guess_text(c.content, c.max_lines, ab), c.expected_ab) << c.content;
        EXPECT_EQ(guess_text(c.content, c.max_lines, ba), c.expected_ba) << c.content;
    }
}

TEST(GuessLogFormat, Failures) {
    TempDir dir;
    EXPECT_THROW_MSG(guess_log_format((dir.path() / "missing.log").string(), 10, catalogue(dir)),
                     IoError, "missing.log");
    write_file(dir.path() / "empty.yaml", "parsers: {}\n");
    const Config empty = load_config((dir.path() / "empty.yaml").string());
    EXPECT_THROW(guess_text("A\n", 10, empty), Error);
    EXPECT_EQ(guess_text("\n\n", 10, empty), "unknown");
}

TEST(GuessLogFormat, ShippedCatalogueNamesEachBundledLog) {
    vorlane::testing::lumeno_state();
    const auto& cases = vorlane::testing::bundled_log_types();
    for (const auto& [file, expected] : cases)
        EXPECT_EQ(guess_log_format(vorlane::testing::log_fixture(file)), expected) << file;
    // Plain combined lines are the same in Apache and nginx: the earlier entry names them.
    EXPECT_EQ(guess_log_format(std::string(VORLANE_SOURCE_DIR) + "/samples/access.log"),
              "apache_access");
}

}  // namespace
}  // namespace vorlane::lumeno
