// SPDX-License-Identifier: Apache-2.0
// Log inputs as servers keep them: gzip and zstd files told by their first bytes, damaged
// ones, standard input read once, and several files folded as one log.

#include "compressed_files.h"
#include "log_parsing/input_source.h"
#include "log_parsing/lumeno.h"
#include "log_parsing/range_reader.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"

namespace vorlane::lumeno {
namespace {

using vorlane::testing::compressed;

const std::string access_text =
    "192.0.2.1 - - [01/May/2024:13:45:10 +0800] \"GET /a HTTP/1.1\" 200 5 \"-\" \"ua\"\n"
    "192.0.2.2 - - [01/May/2024:13:45:11 +0800] \"GET /b?id=1' or '1'='1 HTTP/1.1\" 404 7 "
    "\"-\" \"sqlmap\"\r\n"
    "this is no access line\r"
    "\n"
    "# a comment\n"
    "192.0.2.1 - - [01/May/2024:13:46:00 +0800] \"POST /a HTTP/1.1\" 200 9 \"-\" \"ua\"";

std::string table_of(const UrlTable& t) {
    return json::dump(json::to_value(t));
}

std::string counts_of(const LogRunReport& r) {
    std::string out = "read " + std::to_string(r.lines_read) + " parsed " +
                      std::to_string(r.lines_parsed) + " skipped " +
                      std::to_string(r.lines_skipped) + " blank " + std::to_string(r.blank_lines) +
                      " comments " + std::to_string(r.comment_lines) + " bytes " +
                      std::to_string(r.bytes_read) + " failed " + std::to_string(r.failed_line);
    for (const auto& s : r.skipped_samples)
        out += "\n" + std::to_string(s.line_number) + ": " + s.text;
    return out;
}

class Inputs : public vorlane::testing::LogFileTest {
protected:
    std::string file(const std::string& name, const std::string& bytes) {
        auto p = (dir.path() / name).string();
        vorlane::testing::write_file(p, bytes);
        return p;
    }
};

TEST_F(Inputs, EveryStorageReadsAsThePlainTextWhateverItsName) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* compression;
    };
    const Case cases[] = {
        {"plain.log", access_text, ""},
        {"access.log.1.gz", compressed("gzip", access_text), "gzip"},
        {"two-members.gz", compressed("gzip", access_text, 2), "gzip"},
        {"access.log.2.zst", compressed("zstd", access_text), "zstd"},
        {"three-frames.zst", compressed("zstd", access_text, 3), "zstd"},
        {"gzip-without-a-suffix.log", compressed("gzip", access_text), "gzip"},
        {"zstd-named.gz", compressed("zstd", access_text), "zstd"},
        {"plain-named.gz", access_text, ""},
    };
    UrlTable plain_table;
    LogRunReport plain;
    process_log_file(file("reference.log", access_text), plain_table, "nginx_access", &plain);
    for (const auto& c : cases) {
        const std::string path = file(c.name, c.bytes);
        EXPECT_EQ(guess_log_format(path), "apache_access") << c.name;
        for (const unsigned jobs : {1u, 3u}) {
            UrlTable t;
            LogRunReport r;
            ProcessOptions o;
            o.jobs = jobs;
            o.chunk_bytes = 16;
            process_log_file(path, t, "nginx_access", &r, o);
            EXPECT_EQ(table_of(t), table_of(plain_table)) << c.name << " jobs " << jobs;
            EXPECT_EQ(counts_of(r), counts_of(plain)) << c.name << " jobs " << jobs;
            EXPECT_EQ(r.compression, c.compression) << c.name;
        }
    }
    // Inputs shorter than any magic number, and an empty compressed file.
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"empty.log", ""},
                                                          {"one.log", "x"},
                                                          {"empty.gz", compressed("gzip", "")},
                                                          {"gzip-magic-only.log", "\x1f"}}) {
        UrlTable t;
        LogRunReport r;
        process_log_file(file(name, bytes), t, "nginx_access", &r);
        EXPECT_TRUE(r.completed) << name;
        EXPECT_EQ(r.lines_read, bytes.size() == 1 ? 1u : 0u) << name;
    }
}

TEST_F(Inputs, DamagedOrCutShortDataFailsNamingTheFile) {
    const std::string gz = compressed("gzip", access_text);
    const std::string zst = compressed("zstd", access_text);
    std::string flipped = zst;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string bad_deflate = gz;
    bad_deflate[12] = static_cast<char>(0xff);
    const std::pair<const char*, std::string> cases[] = {
        {"cut.gz", gz.substr(0, gz.size() - 6)},    {"cut-header.gz", gz.substr(0, 6)},
        {"trailing.gz", gz + "not gzip"},           {"damaged.gz", bad_deflate},
        {"cut.zst", zst.substr(0, zst.size() - 3)}, {"damaged.zst", flipped},
    };
    for (const auto& [name, bytes] : cases) {
        const std::string path = file(name, bytes);
        for (const unsigned jobs : {1u, 2u}) {
            UrlTable t;
            LogRunReport r;
            ProcessOptions o;
            o.jobs = jobs;
            EXPECT_THROW(process_log_file(path, t, "nginx_access", &r, o), IoError) << name;
            EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
            EXPECT_FALSE(r.completed) << name;
            EXPECT_FALSE(t.global_stats) << name;
        }
    }
}

TEST_F(Inputs, PeekedLinesAreReadAgainFromTheStart) {
    for (const std::string& kind : {std::string("plain"), std::string("gzip")}) {
        const std::string text = "one\r\ntwo\rthree\nfour\n";
        detail::InputSource source(
            file("peek." + kind, kind == "plain" ? text : compressed(kind, text)));
        const std::string_view head = source.peek_lines(2);
        EXPECT_TRUE(head.starts_with("one\r\ntwo\r")) << head;
        detail::LineSource lines(source);
        detail::LogLine line;
        std::string all;
        while (lines.next(line))
            all += std::string(line.text) + "|";
        EXPECT_EQ(all, "one|two|three|four|") << kind;
        EXPECT_EQ(source.raw_read(), source.raw_size()) << kind;
    }
}

// ---------------------------------------------------------------------------------------------
// Several inputs

TEST_F(Inputs, SeveralFilesGiveTheTableOfTheirConcatenation) {
    const std::string a = access_text + "\n";
    const std::string b =
        "192.0.2.3 - - [01/May/2024:14:00:00 +0800] \"GET /c HTTP/1.1\" 500 1 \"-\" \"ua\"\n"
        "\n"
        "not one either\n"
        "192.0.2.1 - - [01/May/2024:14:00:01 +0800] \"GET /a HTTP/1.1\" 304 0 \"-\" \"ua\"\n";
    const std::string c =
        "192.0.2.9 - - [01/May/2024:15:00:00 +0800] \"GET /b?id=1' or '1'='1 HTTP/1.1\" 200 3 "
        "\"-\" \"ua\"\n";
    const std::vector<LogInput> inputs = {
        {file("a.log", a), "nginx_access"},
        {file("b.log.1.gz", compressed("gzip", b)), "auto"},
        {file("c.log.2.zst", compressed("zstd", c)), "nginx_access"},
    };
    UrlTable whole;
    LogRunReport one;
    process_log_file(file("all.log", a + b + c), whole, "nginx_access", &one);
    for (const unsigned jobs : {1u, 4u}) {
        UrlTable t;
        LogRunReport r;
        ProcessOptions o;
        o.jobs = jobs;
        o.chunk_bytes = 32;
        std::vector<LogProgress> seen;
        o.progress = [&](const LogProgress& p) { seen.push_back(p); };
        o.progress_interval = std::chrono::milliseconds(0);
        process_log_inputs(inputs, t, &r, o);
        EXPECT_EQ(table_of(t), table_of(whole)) << jobs;
        EXPECT_EQ(counts_of(r), counts_of(one)) << jobs;
        EXPECT_TRUE(r.completed);
        ASSERT_EQ(r.inputs.size(), 3u);
        EXPECT_EQ(r.inputs[1].log_type, "nginx_access");
        EXPECT_TRUE(r.inputs[1].guessed);
        EXPECT_FALSE(r.inputs[0].guessed);
        EXPECT_EQ(r.inputs[1].compression, "gzip");
        EXPECT_EQ(r.inputs[2].compression, "zstd");
        // Each input's samples count its own lines.
        ASSERT_EQ(r.inputs[1].skipped_samples.size(), 1u);
        EXPECT_EQ(r.inputs[1].skipped_samples[0].line_number, 3u);
        // Progress counts the stored bytes of all three, never going back, and ends at their sum.
        std::uint64_t stored = 0;
        for (const auto& in : inputs)
            stored += std::filesystem::file_size(in.path);
        ASSERT_FALSE(seen.empty());
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i].bytes_read, seen[i - 1].bytes_read);
        EXPECT_EQ(seen.back().bytes_read, stored);
        EXPECT_EQ(seen.back().file_size, stored);
        EXPECT_EQ(seen.back().lines_read, r.lines_read);
    }
}

TEST_F(Inputs, EachInputIsGuessedOnItsOwn) {
    const std::string access = file("access.log", access_text);
    const std::string json_log =
        file("app.json.gz", compressed("gzip", "{\"url\":\"/j\",\"client_ip\":\"192.0.2.5\"}\n"));
    UrlTable guessed, named;
    LogRunReport r;
    process_log_inputs({{access, "auto"}, {json_log, "auto"}}, guessed, &r);
    process_log_inputs({{access, "apache_access"}, {json_log, "json_log"}}, named);
    EXPECT_EQ(table_of(guessed), table_of(named));
    ASSERT_EQ(r.inputs.size(), 2u);
    EXPECT_EQ(r.inputs[0].log_type, "apache_access");
    EXPECT_EQ(r.inputs[1].log_type, "json_log");
    EXPECT_EQ(r.log_type, "");  // of several types
    EXPECT_EQ(r.lines_parsed, 4u);
}

TEST_F(Inputs, AFailureNamesItsInputAndLineAndKeepsWhatCameBefore) {
    const std::string good = file("good.log", access_text);
    struct Case {
        const char* name;
        LogInput second;
        std::string message;  // the error holds it
    };
    const Case cases[] = {
        {"a failing line", {file("bad.json", "{\"url\":\"/x\"}\n\n"), "json_log"}, "bad.json:2: "},
        {"a failing line in gzip",
         {file("bad.json.gz", compressed("gzip", "{\"url\":\"/x\"}\n{\"url\":\"/y\"}\nno\n")),
          "json_log"},
         "bad.json.gz:3: "},
        {"a missing file", {(dir.path() / "absent.log").string(), "nginx_access"}, "cannot open"},
        {"an unknown format",
         {file("notes.txt", "these are notes\n"), "auto"},
         "notes.txt: the log format is not recognised (guessed 'unknown')"},
    };
    for (const auto& c : cases) {
        UrlTable t;
        LogRunReport r;
        EXPECT_THROW(process_log_inputs({{good, "nginx_access"}, c.second}, t, &r), Error)
            << c.name;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
        EXPECT_FALSE(r.completed);
        EXPECT_FALSE(t.global_stats);
        EXPECT_TRUE(t.urls.count(OptText("/a")) == 1) << c.name;  // the first file stays counted
        ASSERT_EQ(r.inputs.size(), 2u) << c.name;
        EXPECT_EQ(r.inputs[1].error, r.error);
        if (r.inputs[1].failed_line) {
            EXPECT_EQ(r.failed_line, r.inputs[0].lines_read + r.inputs[1].failed_line);
        }
    }
}

}  // namespace
}  // namespace vorlane::lumeno
