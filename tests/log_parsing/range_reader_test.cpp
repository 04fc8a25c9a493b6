// SPDX-License-Identifier: Apache-2.0
// The ranges of a log file and their numbered lines: the lines of the ranges, one range after
// the other, are the lines of the whole file, wherever a block ends.

#include "log_parsing/range_reader.h"

#include <random>

#include "model/error.h"
#include "tests/support/test_support.h"

namespace vorlane::lumeno::detail {
namespace {

using vorlane::testing::TempDir;
using vorlane::testing::write_file;

struct Line {
    std::string text;
    std::uint64_t number = 0, offset = 0, end = 0;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& l) {
    return out << l.number << " [" << l.offset << ", " << l.end << ") '" << l.text << "'";
}

// The lines of `content` as defined: LF, CR LF and CR end a line, the last one needs none.
std::vector<Line> lines_by_definition(const std::string& content) {
    std::vector<Line> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size();) {
        if (content[i] != '\n' && content[i] != '\r') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        if (content[i] == '\r' && end < content.size() && content[end] == '\n')
            ++end;
        out.push_back({content.substr(start, i - start), out.size() + 1, start, end});
        start = i = end;
    }
    if (start < content.size())
        out.push_back({content.substr(start), out.size() + 1, start, content.size()});
    return out;
}

// Appends the lines of `source`, numbered on from those already in `out`.
void read_all(LineSource& source, std::vector<Line>& out) {
    const std::uint64_t before = out.size();
    LogLine line;
    while (source.next(line))
        out.push_back({std::string(line.text), before + line.number, line.offset, line.end});
}

std::vector<TextRange> split(const std::string& path, std::size_t block) {
    RangeSplitter splitter(path, block);
    std::vector<TextRange> ranges;
    TextRange range;
    while (splitter.next(range))
        ranges.push_back(range);
    return ranges;
}

// Every range starts where the one before ended and, but for the last, ends with a line break
// that the next range does not continue (no CR LF cut in two).
void expect_line_aligned(const std::vector<TextRange>& ranges, const std::string& content,
                         const std::string& where) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const TextRange& r = ranges[i];
        EXPECT_EQ(r.offset, offset) << where << " range " << i;
        EXPECT_FALSE(r.data.empty()) << where << " range " << i;
        EXPECT_EQ(r.data, content.substr(offset, r.data.size())) << where << " range " << i;
        offset += r.data.size();
        if (i + 1 < ranges.size() && !r.data.empty()) {
            const char last = r.data.back();
            EXPECT_TRUE(last == '\n' || last == '\r') << where << " range " << i;
            EXPECT_FALSE(last == '\r' && ranges[i + 1].data.front() == '\n')
                << where << " range " << i;
        }
    }
    EXPECT_EQ(offset, content.size()) << where;
}

// The lines of the whole file and of its ranges, one after the other, against the definition.
void expect_lines(const std::string& path, const std::vector<TextRange>& ranges,
                  const std::string& content, const std::string& where) {
    const std::vector<Line> expected = lines_by_definition(content);
    std::vector<Line> whole;
    LineSource file(path);
    read_all(file, whole);
    EXPECT_EQ(whole, expected) << where << ": the whole file";
    std::vector<Line> by_range;
    for (const TextRange& range : ranges) {
        LineSource source(range);
        read_all(source, by_range);
    }
    EXPECT_EQ(by_range, expected) << where << ": range by range";
}

TEST(RangeReader, RangeEdges) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t block;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"empty file", "", 4, {}},
        {"last line without a break", "ab\ncd", 3, {"ab\n", "cd"}},
        {"block ends between CR and LF", "ab\r\ncd\n", 3, {"ab\r\n", "cd\n"}},
        {"block ends on a lone CR", "a\rb\r", 2, {"a\r", "b\r"}},
        {"a block that holds no line start", "abcdefghij\nk\n", 4, {"abcdefghij\n", "k\n"}},
        {"only one long line", std::string(5000, 'x'), 64, {std::string(5000, 'x')}},
        {"one long line with its break",
         std::string(300, 'y') + "\r\n",
         16,
         {std::string(300, 'y') + "\r\n"}},
        {"only line breaks", "\r\n\r\r\n\n", 1, {"\r\n", "\r", "\r\n", "\n"}},
        {"blocks of one byte", "a\nb\r\nc", 1, {"a\n", "b\r\n", "c"}},
        {"several lines per block", "a\nb\nc\nd\n", 5, {"a\nb\n", "c\nd\n"}},
        {"a block larger than the file", "a\r\nb", 100, {"a\r\nb"}},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir.path() / ("case" + std::to_string(++n) + ".log")).string();
        write_file(path, c.content);
        const std::vector<TextRange> ranges = split(path, c.block);
        std::vector<std::string> texts;
        for (const TextRange& r : ranges)
            texts.push_back(r.data);
        EXPECT_EQ(texts, c.ranges) << c.name;
        expect_line_aligned(ranges, c.content, c.name);
        expect_lines(path, ranges, c.content, c.name);
    }
}

// A log with every kind of line end, blank lines and a long line, cut at every block size.
TEST(RangeReader, EveryBlockSizeGivesTheLinesOfTheFile) {
    std::mt19937 rng(7);
    std::string content;
    const char* ends[] = {"\n", "\r\n", "\r", "\r\n\r\n", "\n\r"};
    for (int i = 0; i < 40; ++i) {
        content += std::string(rng() % 12, static_cast<char>('a' + i % 26));
        if (i == 20)
            content += std::string(150, '#');
        content += ends[rng() % 5];
    }
    content += "last";
    TempDir dir;
    const std::string path = (dir.path() / "mixed.log").string();
    write_file(path, content);
    for (std::size_t block = 1; block <= content.size() + 1; ++block) {
        const std::string where = "block " + std::to_string(block);
        const std::vector<TextRange> ranges = split(path, block);
        expect_line_aligned(ranges, content, where);
        expect_lines(path, ranges, content, where);
    }
}

// The whole-file reader reads in chunks of 1 MiB: a CR LF, a lone CR and a line across the edge
// of a chunk.
TEST(RangeReader, LinesAcrossTheReadersChunks) {
    const std::size_t chunk = std::size_t{1} << 20;
    const std::string cases[] = {
        std::string(chunk - 1, 'a') + "\r\nb\n",  std::string(chunk - 1, 'a') + "\rb\r",
        std::string(chunk - 1, 'a') + "\r",       "x\n" + std::string(chunk * 2, 'c') + "\r\nd",
        std::string(chunk - 2, 'a') + "\r\n\r\n",
    };
    TempDir dir;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = (dir.path() / ("chunk" + std::to_string(i) + ".log")).string();
        write_file(path, cases[i]);
        const auto ranges = split(path, 4096);
        expect_line_aligned(ranges, cases[i], "case " + std::to_string(i));
        expect_lines(path, ranges, cases[i], "case " + std::to_string(i));
    }
}

TEST(RangeReader, FilesThatCannotBeRead) {
    TempDir dir;
    const std::string missing = (dir.path() / "none.log").string();
    EXPECT_THROW_MSG((RangeSplitter{missing, 16}), IoError, "cannot open '" + missing + "'");
    EXPECT_THROW_MSG(LineSource{missing}, IoError, "cannot open '" + missing + "'");
    const std::string folder = dir.path().string();
    RangeSplitter splitter(folder, 16);
    TextRange range;
    EXPECT_THROW_MSG(splitter.next(range), IoError, "cannot read '" + folder + "'");
    LineSource source(folder);
    LogLine line;
    EXPECT_THROW_MSG(source.next(line), IoError, "cannot read '" + folder + "'");
}

}  // namespace
}  // namespace vorlane::lumeno::detail
