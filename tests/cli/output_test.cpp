// SPDX-License-Identifier: Apache-2.0
// vorlane-cli's outputs under faults: writes that fail, outputs that name an input, a dissector
// that a signal ends, diagnostics beside data and traffic text shown on a terminal.

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/replay/test_server.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs `command` in `cwd` with standard output to `stdout_to` (or captured when empty).
Outcome run_in(const fs::path& cwd, const std::string& command, const std::string& stdout_to = "") {
    const fs::path err = cwd / ".stderr.txt";
    Outcome r;
    std::string line = "cd '" + cwd.string() + "' && " + command + " 2>'" + err.string() + "'";
    if (!stdout_to.empty())
        line += " >" + stdout_to;
    r.status = run_command(line, &r.out);
    r.err = read_file(err);
    fs::remove(err);
    return r;
}

std::string in_quotes(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Copies of the fixtures in a folder of their own, so a command that wrongly overwrites its
// input never harms the repository's files.
class CliOutput : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_environment();
        fs::copy_file(fixture("http.pcapng"), in("http.pcapng"));
        fs::copy_file(fixture("logs/apache_combined.log"), in("access.log"));
        fs::copy_file(fixture("https.keys"), in("https.keys"));
        fs::copy_file(tests_dir().parent_path() / "config.yaml", in("config.yaml"));
        fs::copy_file(tests_dir().parent_path() / "collab" / "sentrel_rules.yaml",
                      in("rules.yaml"));
        const Outcome records = run_in(dir.path(), cli() + " capture http.pcapng --records -");
        ASSERT_EQ(records.status, 0) << records.err;
        write_file(in("records.jsonl"), records.out);
        std::string targets;
        for (int i = 0; i < 200; ++i)
            targets += "/item.php?id=" + std::to_string(i) + "' union select 1--\n";
        write_file(in("targets.txt"), targets);
    }
    fs::path in(const std::string& name) const { return dir.path() / name; }
    nlohmann::json first_record() const {
        const std::string lines = read_file(in("records.jsonl"));
        return nlohmann::json::parse(lines.substr(0, lines.find('\n')));
    }

    TempDir dir;
};

// Every output, standard output included, checks its writes: /dev/full fails the command.
// Outputs named on the command line reach /dev/full through a link in the test's folder, so a
// writer that wrongly replaces its target replaces the link, never the machine's device.
TEST_F(CliOutput, WriteToAFullDeviceFailsAndSaysWhy) {
    ASSERT_TRUE(fs::is_character_file("/dev/full"));
    const fs::path full = dir.path() / "full";
    fs::create_symlink("/dev/full", full);
    TestServer server([](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "text/plain"}}, "hello");
    });
    auto record = first_record();
    record["url"] = server.url("/x");
    write_file(in("replay.json"), record.dump());

    const std::string to_file = "/dev/null";  // standard output when the output is -o
    const struct {
        std::string args;
        std::string stdout_to;
    } cases[] = {
        {"capture http.pcapng --records FULL", to_file},
        {"capture http.pcapng --stats FULL", to_file},
        {"capture http.pcapng --sessions FULL", to_file},
        {"capture http.pcapng -o FULL", to_file},
        {"capture http.pcapng --road fields --records FULL", to_file},
        {"capture http.pcapng --json", "/dev/full"},
        {"capture http.pcapng --records -", "/dev/full"},
        {"capture http.pcapng --lines -o FULL", to_file},
        {"packets http.pcapng --records FULL", to_file},
        {"packets http.pcapng --json", "/dev/full"},
        {"render records.jsonl -o FULL", to_file},
        {"render records.jsonl --json", "/dev/full"},
        {"prompts records.jsonl --url -o FULL", to_file},
        {"prompts --log-uris targets.txt", "/dev/full"},
        {"scan targets.txt -o FULL", to_file},
        {"scan targets.txt", "/dev/full"},
        {"log access.log -o FULL", to_file},
        {"log access.log --stats FULL", to_file},
        {"log access.log --json", "/dev/full"},
        {"report log access.log --html FULL", to_file},
        {"report capture http.pcapng --html -", "/dev/full"},
        {"replay replay.json -o FULL", to_file},
        {"replay replay.json --json", "/dev/full"},
        {"history --json", "/dev/full"},
        {"geo 127.0.0.1", "/dev/full"},
        {"guess access.log", "/dev/full"},
        {"--help", "/dev/full"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        const auto at = args.find("FULL");
        if (at != std::string::npos)
            args.replace(at, 4, in_quotes(full));
        const Outcome r = run_in(dir.path(), cli() + " " + args, c.stdout_to);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(at != std::string::npos ? full.string() : "/dev/full"))
            << args;
        EXPECT_THAT(r.err, HasSubstr("No space left on device")) << args;
        EXPECT_TRUE(fs::is_symlink(full)) << args;
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // /dev/null is written in place, never replaced.
    const fs::path null = dir.path() / "null";
    fs::create_symlink("/dev/null", null);
    const Outcome r = run_in(dir.path(), cli() + " render records.jsonl -o " + in_quotes(null));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(null));
    EXPECT_TRUE(fs::is_character_file(null));
}

// A disk that fills up (here a file-size limit) fails the command and leaves the file that was
// there before untouched, with nothing half-written beside it.
TEST_F(CliOutput, FullDiskLeavesTheOldFileUntouched) {
    if (run_command("command -v prlimit >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const fs::path out_dir = dir.path() / "out";
    fs::create_directory(out_dir);
    const fs::path out = out_dir / "result";
    const std::string o = in_quotes(out);
    const std::string cases[] = {
        "capture http.pcapng --records " + o,
        "capture http.pcapng --road fields --stats " + o,
        "packets http.pcapng --records " + o,
        "render records.jsonl -o " + o,
        "prompts records.jsonl --url --headers -o " + o,
        "scan targets.txt -o " + o,
        "log access.log --stats " + o,
        "report log access.log --html " + o,
    };
    const std::string good = "the good result of an earlier run\n";
    for (const auto& args : cases) {
        write_file(out, good);
        const Outcome r =
            run_in(dir.path(), "prlimit --fsize=2048 " + cli() + " " + args, "/dev/null");
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(out.string())) << args;
        EXPECT_THAT(r.err, HasSubstr("File too large")) << args;
        EXPECT_EQ(read_file(out), good) << args;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(out_dir))
            ++entries;
        EXPECT_EQ(entries, 1u) << args;
        // Without the limit the same command replaces the file whole.
        const Outcome ok = run_in(dir.path(), cli() + " " + args, "/dev/null");
        EXPECT_EQ(ok.status, 0) << args << "\n" << ok.err;
        EXPECT_GT(fs::file_size(out), 2048u) << args;
    }
}

// An output that is an input, named directly or through a symbolic link, is refused before
// anything is written; the input stays as it was.
TEST_F(CliOutput, RefusesAnOutputThatIsAnInput) {
    const struct {
        std::string args;  // OUT stands for the output
        std::string input;
    } cases[] = {
        {"capture http.pcapng -o OUT", "http.pcapng"},
        {"capture http.pcapng --records OUT", "http.pcapng"},
        {"capture http.pcapng --stats OUT", "http.pcapng"},
        {"capture http.pcapng --sessions OUT", "http.pcapng"},
        {"capture http.pcapng --lines -o OUT", "http.pcapng"},
        {"capture http.pcapng --keylog https.keys --records OUT", "https.keys"},
        {"packets http.pcapng --stats OUT", "http.pcapng"},
        {"report capture http.pcapng --html OUT", "http.pcapng"},
        {"report capture http.pcapng --keylog https.keys --html OUT", "https.keys"},
        {"report log access.log --html OUT", "access.log"},
        {"report log access.log --config config.yaml --html OUT", "config.yaml"},
        {"render records.jsonl -o OUT", "records.jsonl"},
        {"prompts records.jsonl --url -o OUT", "records.jsonl"},
        {"prompts --log-uris targets.txt -o OUT", "targets.txt"},
        {"scan targets.txt -o OUT", "targets.txt"},
        {"scan targets.txt --rules rules.yaml -o OUT", "rules.yaml"},
        {"log access.log -o OUT", "access.log"},
        {"log access.log --stats OUT", "access.log"},
        {"log access.log --config config.yaml --stats OUT", "config.yaml"},
        {"replay records.jsonl -o OUT", "records.jsonl"},
    };
    fs::create_directory(dir.path() / "links");
    for (const auto& c : cases) {
        const std::string before = read_file(in(c.input));
        const fs::path link = dir.path() / "links" / ("to-" + c.input);
        if (!fs::exists(fs::symlink_status(link)))
            fs::create_symlink(in(c.input), link);
        for (const std::string& out : {c.input, link.string()}) {
            std::string args = c.args;
            args.replace(args.find("OUT"), 3, in_quotes(out));
            const Outcome r = run_in(dir.path(), cli() + " " + args);
            EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
            EXPECT_THAT(r.err, HasSubstr("is the same file as the input '" + c.input + "'"))
                << args;
            EXPECT_EQ(read_file(in(c.input)), before) << args;
            EXPECT_TRUE(fs::is_symlink(link)) << args;
        }
    }
    // Standard output appended to the input would feed the command its own output.
    const std::string before = read_file(in("records.jsonl"));
    const Outcome r = run_in(dir.path(), cli() + " render records.jsonl", ">records.jsonl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("standard output is the same file as the input"));
    EXPECT_EQ(read_file(in("records.jsonl")), before);
}

// A dissector that a signal ends is reported by the signal, not by a bare 137.
TEST_F(CliOutput, DissectorKilledBySignalIsNamed) {
    const fs::path bin = dir.path() / "bin";
    fs::create_directory(bin);
    write_file(bin / "tshark", "#!/bin/sh\nkill -9 $$\n");
    fs::permissions(bin / "tshark", fs::perms::owner_all);
    const std::string path = "PATH='" + bin.string() + "':\"$PATH\" ";
    const std::string cases[] = {
        "capture http.pcapng",
        "capture http.pcapng --road fields",
        "capture http.pcapng --lines",
        "packets http.pcapng",
        "report capture http.pcapng --html report.html",
    };
    for (const auto& args : cases) {
        const Outcome r = run_in(dir.path(), path + cli() + " " + args, "/dev/null");
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr("killed by signal 9 (SIGKILL)")) << args;
        EXPECT_THAT(r.err, Not(HasSubstr("137"))) << args;
    }
}

// With the URL table on standard output, the text summary goes to standard error.
TEST_F(CliOutput, LogStatsOnStandardOutputIsOnlyTheTable) {
    const Outcome r = run_in(dir.path(), cli() + " log access.log --stats -");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto table = nlohmann::json::parse(r.out);  // throws on anything after the JSON
    EXPECT_TRUE(table.contains("_global_stats"));
    EXPECT_THAT(r.err, HasSubstr("lines read"));
    // --json as well would put two documents there.
    EXPECT_EQ(run_in(dir.path(), cli() + " log access.log --stats - --json").status, 2);
}

// A frame time that cannot be read: the converter's line goes to standard error, cut short and
// escaped, and the records on standard output stay valid JSON.
TEST_F(CliOutput, UnreadableFrameTimeKeepsTheRecordsValid) {
    std::string real;
    if (run_command("command -v tshark", &real) != 0)
        GTEST_SKIP() << "tshark is not installed";
    real.erase(real.find_last_not_of('\n') + 1);
    const std::string attacker(100 * 1024, 'A');
    const struct {
        std::string road;
        std::string bad_time;  // as the dissector's output writes it
        std::string quote;     // around a field: the field road quotes, the message road not
    } roads[] = {
        {"fields", "\x1b]0;owned\x07" + attacker, "\""},
        {"messages", "\x1b]0;owned\x07" + attacker, ""},
    };
    const fs::path bin = dir.path() / "bin";
    fs::create_directory(bin);
    for (const auto& road : roads) {
        // The real dissector, with every frame time replaced.
        write_file(bin / "tshark", "#!/bin/sh\n'" + real + "' \"$@\" | sed 's/" + road.quote +
                                       "Dec 24, 2026 [0-9:.]* UTC" + road.quote + "/" + road.quote +
                                       road.bad_time + road.quote + "/g'\n");
        fs::permissions(bin / "tshark", fs::perms::owner_all);
        const std::string command = "PATH='" + bin.string() + "':\"$PATH\" " + cli() +
                                    " capture http.pcapng --road " + road.road;
        const Outcome lines = run_in(dir.path(), command + " --records -");
        ASSERT_EQ(lines.status, 0) << road.road << "\n" << lines.err.substr(0, 2000);
        std::istringstream stream(lines.out);
        std::string line;
        std::size_t records = 0;
        while (std::getline(stream, line)) {
            EXPECT_TRUE(nlohmann::json::accept(line)) << road.road << ": " << line.substr(0, 200);
            ++records;
        }
        EXPECT_EQ(records, 16u) << road.road;
        EXPECT_THAT(lines.err, HasSubstr("[时间解析失败] 原始字符串: '")) << road.road;
        EXPECT_THAT(lines.err, HasSubstr("\\x1b]0;owned\\x07")) << road.road;
        EXPECT_THAT(lines.err, Not(HasSubstr("\x1b]0;"))) << road.road;
        std::istringstream err(lines.err);
        while (std::getline(err, line))
            EXPECT_LT(line.size(), 1200u) << road.road;

        const Outcome doc = run_in(dir.path(), command + " --json");
        EXPECT_EQ(doc.status, 0) << road.road;
        EXPECT_TRUE(nlohmann::json::accept(doc.out)) << road.road;
        if (!nlohmann::json::accept(doc.out))
            continue;
        EXPECT_EQ(nlohmann::json::parse(doc.out)["records"].size(), 16u) << road.road;
    }
}

// Runs `command` with standard output and standard error on a pseudo-terminal and returns what
// the terminal showed; false when util-linux's script is missing.
bool under_terminal(const TempDir& dir, const std::string& command, std::string* shown) {
    if (run_command("command -v script >/dev/null 2>&1") != 0)
        return false;
    const auto sh = (dir.path() / "run.sh").string();
    write_file(sh, "cd '" + dir.path().string() + "' && " + command + "\n");
    run_command("script -qfec 'sh " + sh + "' /dev/null </dev/null", shown);
    return true;
}

// Escape sequences from the traffic reach a terminal as text; a pipe gets the bytes as they are.
TEST_F(CliOutput, TerminalShowsControlCharactersEscaped) {
    const std::string hostile =
        "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
        "31m 中文";
    const std::string shown_hostile = "\\x1b]0;owned\\x07\\x1b[2J\\u009b31m 中文";

    auto record = first_record();
    record["headers"]["X-Note"] = hostile;
    write_file(in("hostile.jsonl"), record.dump() + "\n");
    write_file(in("hostile.log"), read_file(in("access.log")) + hostile + "\n");
    TestServer server([&](const ReceivedRequest&) {
        return http_response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, hostile);
    });
    record["url"] = server.url("/x");
    write_file(in("replay.json"), record.dump());

    const std::string commands[] = {
        "render hostile.jsonl",
        "log hostile.log --type apache_access",
        "replay replay.json",
    };
    for (const auto& args : commands) {
        std::string shown;
        if (!under_terminal(dir, cli() + " " + args, &shown))
            GTEST_SKIP() << "script (util-linux) is not installed";
        EXPECT_THAT(shown, HasSubstr(shown_hostile)) << args;
        EXPECT_THAT(shown, Not(HasSubstr("\x1b]0;"))) << args;
        EXPECT_THAT(shown, Not(HasSubstr("\x1b[2J"))) << args;
        EXPECT_THAT(shown, Not(HasSubstr("\xc2\x9b"))) << args;

        const Outcome piped = run_in(dir.path(), cli() + " " + args);
        EXPECT_EQ(piped.status, 0) << args << "\n" << piped.err;
        EXPECT_THAT(piped.out, HasSubstr(hostile)) << args;
    }
}

}  // namespace
}  // namespace vorlane::testing
