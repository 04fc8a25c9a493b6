// SPDX-License-Identifier: Apache-2.0
// The shard join on its own: a log cut into consecutive parts, each part run on its own into
// rows, then its rows counted shard by shard and its report added in file order, gives what one
// pass over the whole log gives.

#include "log_parsing/shard_join.h"

#include <random>

#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/json.h"

namespace vorlane::lumeno::detail {
namespace {

std::string table_text(const UrlTable& t) {
    return json::dump(json::to_value(t));
}

std::string report_text(const LogRunReport& r) {
    std::string out = "read " + std::to_string(r.lines_read) + " parsed " +
                      std::to_string(r.lines_parsed) + " skipped " +
                      std::to_string(r.lines_skipped) + " blank " + std::to_string(r.blank_lines) +
                      " comments " + std::to_string(r.comment_lines) + " refused " +
                      std::to_string(r.lines_refused) + " bytes " + std::to_string(r.bytes_read);
    for (const auto& s : r.skipped_samples)
        out += "\nskipped " + std::to_string(s.line_number) + ": " + s.text;
    for (const auto& s : r.refused_samples)
        out += "\nrefused " + std::to_string(s.line_number) + ": " + s.text + " (" + s.reason + ")";
    return out;
}

// Access lines over a few paths and clients (attacks among them), with more lines the pattern
// skips than the report keeps samples of.
std::vector<std::string> access_lines(unsigned seed) {
    std::mt19937 rng(seed);
    const char* paths[] = {
        "/", "/a", "/b?q=1", "/c?x=<script>alert(1)</script>", "/中文", "/../../etc/passwd"};
    const char* agents[] = {"curl/8.0", "Mozilla/5.0", "sqlmap/1.7"};
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        if (rng() % 5 == 0) {
            lines.push_back(i % 2 ? "not an access line " + std::to_string(i) : "# comment");
            continue;
        }
        lines.push_back("192.0.2." + std::to_string(rng() % 7 + 1) +
                        " - - [01/May/2024:13:45:" + std::to_string(10 + i % 50) +
                        " +0800] \"GET " + paths[rng() % std::size(paths)] + " HTTP/1.1\" " +
                        (rng() % 3 ? "200" : "404") + " " + std::to_string(rng() % 900) +
                        " \"-\" \"" + agents[rng() % std::size(agents)] + "\"");
    }
    return lines;
}

// JSON lines, more of them refused (a number no double holds) than the report keeps.
std::vector<std::string> json_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 90; ++i)
        lines.push_back(
            i % 3 == 1 ? R"({"url":"/n","client_ip":"192.0.2.1","status_code":1e999999})"
                       : R"({"url":"/j)" + std::to_string(i % 4) + R"(","client_ip":"192.0.2.)" +
                             std::to_string(i % 6) + R"(","method":"GET","status_code":200})");
    return lines;
}

struct Part {
    UrlTable table;
    std::vector<RowBatch> rows;  // one batch per shard
    LogRunReport report;
};

class ShardJoin : public vorlane::testing::LogFileTest {
protected:
    // One pass over `lines[from, to)` written as a file of its own; with `shards`, its requests
    // go to rows bound for that many shards instead of its table.
    Part run_part(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                  const std::string& type, std::size_t shards = 0) {
        std::string content;
        for (std::size_t i = from; i < to; ++i)
            content += lines[i] + (i % 2 ? "\r\n" : "\n");
        Part p;
        ProcessOptions one_pass;
        one_pass.jobs = 1;
        RowSink sink(shards);
        {
            const RowSinkScope scope(shards ? &sink : nullptr);
            process_log_file(log(content), p.table, type, &p.report, one_pass);
        }
        p.table.global_stats.reset();
        if (shards) {
            EXPECT_TRUE(p.table.urls.empty()) << "a line counted into the table, not the rows";
            p.rows = sink.take();
        }
        return p;
    }

    // The parts cut at `cuts`, joined through `shards` shards, against one pass over all lines.
    void expect_join(const std::vector<std::string>& lines, const std::string& type,
                     const std::vector<std::size_t>& cuts, std::size_t shards,
                     const UrlTable& before) {
        const std::string where = type + " shards " + std::to_string(shards) + " parts " +
                                  std::to_string(cuts.size() + 1);
        Part whole = run_part(lines, 0, lines.size(), type);
        UrlTable expected = before;
        merge_table(expected, std::move(whole.table));

        std::vector<Part> parts;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            parts.push_back(run_part(lines, from, cut, type, shards));
            from = cut;
        }
        parts.push_back(run_part(lines, from, lines.size(), type, shards));

        ShardedTable table(shards);
        // The shards one after the other: only the order within a shard matters.
        for (std::size_t s = shards; s-- > 0;)
            for (std::size_t range = 0; range < parts.size(); ++range)
                table.count(s, range, std::move(parts[range].rows[s]));
        UrlTable joined = before;
        table.join_into(joined);
        EXPECT_EQ(table_text(joined), table_text(expected)) << where;

        LogRunReport report;
        for (Part& p : parts)
            add_range_report(report, std::move(p.report));
        EXPECT_EQ(report_text(report), report_text(whole.report)) << where;
    }
};

TEST_F(ShardJoin, PartsJoinedGiveTheOnePassTableAndReport) {
    struct Case {
        const char* type;
        std::vector<std::string> lines;
    };
    const Case cases[] = {{"nginx_access", access_lines(1)}, {"json_log", json_lines()}};
    for (const Case& c : cases) {
        const std::size_t size = c.lines.size();
        for (const std::size_t shards : {1u, 2u, 3u, 8u}) {
            // Two parts cut at the start, inside and at the end; then many small parts.
            for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, size / 3, size - 1, size})
                expect_join(c.lines, c.type, {cut}, shards, UrlTable{});
            expect_join(c.lines, c.type, {7, 8, 30, 31, 32, 60, size - 2}, shards, UrlTable{});
        }
    }
}

// A table that already holds entries keeps its own key order; new keys follow in file order.
TEST_F(ShardJoin, JoiningIntoATableThatHoldsEntries) {
    UrlTable before;
    before["/zzz"].count = 4;
    before["/a"].count = 1;
    before["/a"].source_ips["x"].status_codes.add("200");
    const auto lines = access_lines(2);
    for (const std::size_t shards : {1u, 4u})
        expect_join(lines, "nginx_access", {50, 100}, shards, before);
}

TEST(ShardJoinReport, SamplesKeepTheFirstOfTheFileAcrossRanges) {
    std::vector<LogRunReport> ranges(3);
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        ranges[r].lines_read = 30;
        ranges[r].lines_skipped = 12;
        ranges[r].lines_refused = 9;
        ranges[r].bytes_read = 1000 + r;
        for (std::uint64_t line = 1; line <= 12; ++line)
            ranges[r].skipped_samples.push_back({line * 2, "s" + std::to_string(r), ""});
        for (std::uint64_t line = 1; line <= 9; ++line)
            ranges[r].refused_samples.push_back({line * 3, "t" + std::to_string(r), "why"});
    }
    LogRunReport run;
    for (auto& r : ranges)
        add_range_report(run, std::move(r));
    EXPECT_EQ(run.lines_read, 90u);
    EXPECT_EQ(run.lines_skipped, 36u);
    EXPECT_EQ(run.lines_refused, 27u);
    EXPECT_EQ(run.bytes_read, 3003u);
    ASSERT_EQ(run.skipped_samples.size(), LogRunReport::max_samples);
    EXPECT_EQ(run.skipped_samples[11].line_number, 24u);
    EXPECT_EQ(run.skipped_samples[12].line_number, 32u);  // the second range's first
    EXPECT_EQ(run.skipped_samples[12].text, "s1");
    EXPECT_EQ(run.skipped_samples.back().line_number, 30u + 16u);
    ASSERT_EQ(run.refused_samples.size(), LogRunReport::max_samples);
    EXPECT_EQ(run.refused_samples[9].line_number, 33u);
    EXPECT_EQ(run.refused_samples[18].line_number, 63u);  // the third range's first
    EXPECT_EQ(run.refused_samples.back().text, "t2");
}

}  // namespace
}  // namespace vorlane::lumeno::detail
