// SPDX-License-Identifier: Apache-2.0
// The history file: creation, the 100-row bound, members carried over, the byte layout, text that
// is not JSON, and every failure leaving the file as it was.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/error.h"
#include "oplog/ledgra_core.h"
#include "tests/support/test_support.h"

namespace vorlane::ledgra {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::read_file;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

// The file as the writer lays it out, from JSON text written compactly here.
std::string laid_out(const std::string& compact) {
    return render(json::Value::parse(compact));
}

// A "recent" array of rows "0", "1", ... as compact JSON.
std::string rows_json(int count) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) {
        if (i)
            s += ",";
        s += "[\"" + std::to_string(i) + "\",\"a\",\"f\",\"s\"]";
    }
    return s + "]";
}

std::vector<std::string> times_of(const fs::path& file) {
    std::vector<std::string> out;
    const auto history = json::Value::parse(read_file(file));
    for (const auto& row : history["recent"])
        out.push_back(row[0].get<std::string>());
    return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

class LedgraHistory : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "history" / "vorlane_data.json"; }
    void put(const std::string& content) {
        fs::create_directories(file().parent_path());
        write_file(file(), content);
    }
    TempDir dir_;
};

TEST_F(LedgraHistory, FirstCallInWorkingDirectoryCreatesFolderAndExactFile) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_.path());
    append_history({"2026-03-01 09:15", "打开抓包", "/tmp/a.pcap", "成功"});
    fs::current_path(old_cwd);

    ASSERT_TRUE(fs::is_directory(dir_.path() / "history"));
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"recent\": [\n"
              "    [\n"
              "      \"2026-03-01 09:15\",\n"
              "      \"打开抓包\",\n"
              "      \"/tmp/a.pcap\",\n"
              "      \"成功\"\n"
              "    ]\n"
              "  ]\n"
              "}");
    EXPECT_THAT(files_in(dir_.path() / "history"), ::testing::ElementsAre("vorlane_data.json"));
}

TEST_F(LedgraHistory, KeepsTheNewestHundredRows) {
    struct Case {
        int before;
        std::size_t after;
        std::string first;
    };
    for (const Case& c :
         {Case{0, 1, "new"}, Case{99, 100, "0"}, Case{100, 100, "1"}, Case{250, 100, "151"}}) {
        SCOPED_TRACE(c.before);
        put(laid_out("{\"recent\":" + rows_json(c.before) + "}"));
        append_history({"new", "a", "f", "s"}, file());
        const auto times = times_of(file());
        ASSERT_EQ(times.size(), c.after);
        EXPECT_EQ(times.front(), c.first);
        EXPECT_EQ(times.back(), "new");
        // The survivors stay in their order, oldest first.
        if (c.before > 1) {
            EXPECT_EQ(times[times.size() - 2], std::to_string(c.before - 1));
        }
    }
}

TEST_F(LedgraHistory, OtherMembersKeepTheirPlaceAndValues) {
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {R"({"recent":[],"theme":{"dark":true,"sizes":[1,2.5,-3]}})",
         R"({"recent":[["t","a","f","s"]],"theme":{"dark":true,"sizes":[1,2.5,-3]}})"},
        {R"({"zeta":"最后","alpha":null})",
         R"({"zeta":"最后","alpha":null,"recent":[["t","a","f","s"]]})"},
        {R"({"a":1,"recent":[["old",1,{"x":[]},"s"]],"b":{}})",
         R"({"a":1,"recent":[["old",1,{"x":[]},"s"],["t","a","f","s"]],"b":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        put(c.before);
        append_history({"t", "a", "f", "s"}, file());
        EXPECT_EQ(read_file(file()), laid_out(c.after));
    }
}

TEST_F(LedgraHistory, TextThatIsNotJsonStartsAnEmptyHistory) {
    const std::string keep = R"({"recent":[["old","a","f","s"]],"keep":1})";
    for (const std::string& content :
         {std::string(), std::string("{"), std::string(" \n\t"), "\xEF\xBB\xBF" + keep, keep + ",",
          std::string("{'a': 1}"), std::string(R"({"recent": [NaN]})")}) {
        SCOPED_TRACE(content);
        put(content);
        EXPECT_EQ(read_history(file()).state, FileState::not_json);
        append_history({"t", "a", "f", "s"}, file());
        EXPECT_EQ(read_file(file()), laid_out(R"({"recent":[["t","a","f","s"]]})"));
    }
}

TEST_F(LedgraHistory, TextThatIsNotJsonIsKeptAsideBeforeANewHistory) {
    const std::string keep = R"({"recent":[["old","a","f","s"]],"keep":1})";
    const std::vector<std::string> bad = {"{", "\xEF\xBB\xBF" + keep, keep + ",", " \n\t"};
    std::set<std::string> asides;
    for (const std::string& content : bad) {
        SCOPED_TRACE(content);
        put(content);
        const AppendReport report = append_history({"t", "a", "f", "s"}, file());
        ASSERT_FALSE(report.set_aside.empty());
        EXPECT_EQ(report.set_aside.parent_path(), file().parent_path());
        EXPECT_THAT(
            report.set_aside.filename().string(),
            ::testing::MatchesRegex(R"(vorlane_data\.json\.corrupt-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?)"));
        EXPECT_EQ(read_file(report.set_aside), content);
        EXPECT_EQ(read_file(file()), laid_out(R"({"recent":[["t","a","f","s"]]})"));
        // Several in one second each keep a name of their own.
        EXPECT_TRUE(asides.insert(report.set_aside.string()).second);
    }
    // An empty file holds no rows: nothing to keep.
    put("");
    EXPECT_TRUE(append_history({"t", "a", "f", "s"}, file()).set_aside.empty());
    // Nor is a good file ever set aside.
    EXPECT_TRUE(append_history({"u", "a", "f", "s"}, file()).set_aside.empty());
    EXPECT_EQ(files_in(file().parent_path()).size(), bad.size() + 1);
}

// After `writers` writers each appended "W-0", "W-1", ...: every row is there once, each
// writer's in its own order, and the lock file went with its last holder.
void expect_rows_of_every_writer(const fs::path& file, int writers, int rows_each) {
    const std::vector<std::string> times = times_of(file);
    EXPECT_EQ(times.size(), std::size_t(writers * rows_each));
    const std::set<std::string> distinct(times.begin(), times.end());
    EXPECT_EQ(distinct.size(), std::size_t(writers * rows_each));
    for (int w = 0; w < writers; ++w) {
        int next = 0;
        for (const auto& t : times) {
            if (t.starts_with(std::to_string(w) + "-")) {
                EXPECT_EQ(t, std::to_string(w) + "-" + std::to_string(next++));
            }
        }
    }
    EXPECT_THAT(files_in(file.parent_path()), ::testing::ElementsAre("vorlane_data.json"));
}

TEST_F(LedgraHistory, AppendsFromSeveralProcessesAtOnceAllKeepTheirRows) {
    // Each writer reads, changes and renames the whole file: without a lock between the read
    // and the rename, rows of the other writer are lost.
    constexpr int writers = 2, rows_each = 50;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < rows_each; ++i)
                    append_history({std::to_string(w) + "-" + std::to_string(i), "a", "f", "s"},
                                   file());
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_rows_of_every_writer(file(), writers, rows_each);
}

TEST_F(LedgraHistory, AppendsFromSeveralThreadsAtOnceAllKeepTheirRows) {
    // Each append locks through a descriptor of its own, so threads of one process exclude
    // each other as processes do.
    constexpr int writers = 2, rows_each = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            try {
                for (int i = 0; i < rows_each; ++i)
                    append_history({std::to_string(w) + "-" + std::to_string(i), "a", "f", "s"},
                                   file());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    expect_rows_of_every_writer(file(), writers, rows_each);
}

TEST_F(LedgraHistory, RejectedFilesStayUnchanged) {
    struct Case {
        std::string content, message;
    };
    const Case cases[] = {
        {"[]", "top-level JSON value is an array, not an object"},
        {"\"text\"", "is a string"},
        {"42", "is a number"},
        {"false", "is false"},
        {"null", "is null"},
        {R"({"recent": null})", "member \"recent\" is null, not an array"},
        {R"({"recent": {"a": 1}})", "member \"recent\" is an object"},
        {R"({"recent": "x"})", "member \"recent\" is a string"},
        {R"({"recent": [1e400]})", "number overflow"},
        {"{\"recent\": [" + std::string(2000, '[') + std::string(2000, ']') + "]}",
         "nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        put(c.content);
        EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), ParseError, c.message);
        EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), ParseError,
                         "'" + file().string() + "'");
        EXPECT_EQ(read_file(file()), c.content);
        EXPECT_THAT(files_in(file().parent_path()), ::testing::ElementsAre("vorlane_data.json"));
    }
}

TEST_F(LedgraHistory, BytesThatAreNotUtf8AreAnErrorNamingTheLine) {
    const std::string content = "{\n  \"recent\": [\n    \"ok\",\n    \"\xC3\x28\"\n  ]\n}";
    put(content);
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), DecodeError,
                     "vorlane_data.json' line 4: bytes that are not valid UTF-8");
    EXPECT_EQ(read_file(file()), content);
    // A row text that is not UTF-8 is refused before the file is read.
    put("{}");
    EXPECT_THROW_MSG(append_history({"t", "a", "\xFF", "s"}, file()), DecodeError,
                     "the file text is not valid UTF-8");
    EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(LedgraHistory, WritesTextsAsThemselvesWithOnlyJsonEscapes) {
    append_history(
        {"2026-03-01 09:15", "说 \"你好\" \\ 路径", "a\tb\nc\rd\be\ff\x01g\x1f\x7f", "é✓😀"},
        file());
    const std::string bytes = read_file(file());
    EXPECT_THAT(bytes, ::testing::HasSubstr(R"("说 \"你好\" \\ 路径")"));
    EXPECT_THAT(bytes, ::testing::HasSubstr(R"("a\tb\nc\rd\be\ff\u0001g\u001f)"
                                            "\x7f\""));
    EXPECT_THAT(bytes, ::testing::HasSubstr("\"é✓😀\""));
    EXPECT_EQ(bytes.find("\\u00"), bytes.find("\\u0001"));  // no other \u escapes
    EXPECT_EQ(bytes.find('\r'), std::string::npos);         // the platform separator is LF
    EXPECT_EQ(bytes.back(), '}');
    // What was written reads back as the same texts.
    const auto row = read_history(file()).object["recent"][0];
    EXPECT_EQ(row[1].get<std::string>(), "说 \"你好\" \\ 路径");
    EXPECT_EQ(row[2].get<std::string>(), "a\tb\nc\rd\be\ff\x01g\x1f\x7f");
}

TEST_F(LedgraHistory, EmptyContainersAreWrittenOnOneLine) {
    EXPECT_EQ(render(json::Value::parse(R"({"recent":[],"o":{},"n":[[],{}]})")),
              "{\n  \"recent\": [],\n  \"o\": {},\n  \"n\": [\n    [],\n    {}\n  ]\n}");
}

TEST_F(LedgraHistory, FolderProblemsAreErrors) {
    // "history" exists as a plain file.
    write_file(dir_.path() / "history", "not a folder");
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), IoError,
                     "exists and is not a directory");
    EXPECT_EQ(read_file(dir_.path() / "history"), "not a folder");
    fs::remove(dir_.path() / "history");

    // The history file is itself a folder.
    fs::create_directories(file());
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), IoError,
                     "cannot read '" + file().string() + "'");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(LedgraHistory, FolderThatTakesNoFilesIsAnError) {
    // /proc takes neither new folders nor new files, not even from root.
    EXPECT_THROW_MSG(
        append_history({"t", "a", "f", "s"}, "/proc/vorlane-history/vorlane_data.json"), IoError,
        "cannot create directory '/proc/vorlane-history'");
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, "/proc/vorlane_data.json"), IoError,
                     "cannot write '/proc/vorlane_data.json'");
}

TEST_F(LedgraHistory, UnwritableFolderLeavesTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "access rights do not bind root";
    const std::string old = laid_out(R"({"recent":[["old","a","f","s"]]})");
    put(old);
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), IoError,
                     "cannot write '" + file().string() + "'");
    fs::permissions(file().parent_path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(file()), old);
    EXPECT_THAT(files_in(file().parent_path()), ::testing::ElementsAre("vorlane_data.json"));

    fs::permissions(file(), fs::perms::none);
    EXPECT_THROW_MSG(append_history({"t", "a", "f", "s"}, file()), IoError,
                     "cannot read '" + file().string() + "'");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LedgraHistory, KeepsTheAccessRightsOfTheFile) {
    put("{}");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    append_history({"t", "a", "f", "s"}, file());
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(times_of(file()), std::vector<std::string>{"t"});
}

TEST_F(LedgraHistory, ReadsRecentRowsForListing) {
    EXPECT_EQ(read_history(file()).state, FileState::missing);
    EXPECT_EQ(recent_rows(read_history(file())), json::Value::array());
    EXPECT_FALSE(fs::exists(file().parent_path()));  // reading creates nothing
    put(R"({"x":1})");
    EXPECT_EQ(read_history(file()).state, FileState::loaded);
    EXPECT_EQ(recent_rows(read_history(file())), json::Value::array());
    put(R"({"recent":[["a","b","c","d"]]})");
    EXPECT_EQ(recent_rows(read_history(file())), json::Value::parse(R"([["a","b","c","d"]])"));
}

}  // namespace
}  // namespace vorlane::ledgra
