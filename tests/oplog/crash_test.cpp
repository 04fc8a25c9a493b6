// SPDX-License-Identifier: Apache-2.0
// A writer killed at random moments leaves the old history file or the new one, never a torn or
// partial file, and never loses the members it carries over.

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oplog/ledgra_core.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace vorlane::ledgra {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::read_file;

// Starts the writer and returns once it has read the file and is about to append.
pid_t start_writer(const fs::path& file) {
    const std::string program = LEDGRA_CRASH_WRITER, path = file.string(), bytes = "4096";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(bytes.c_str()), nullptr};
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, ready[0]);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // End of the pipe without a byte means the writer failed early; waitpid then shows how.
    char c = 0;
    while (rc == 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return rc == 0 ? pid : -1;
}

TEST(LedgraCrash, KilledWriterNeverTearsTheFile) {
    vorlane::testing::TempDir dir;
    const fs::path file = dir.path() / "history" / "vorlane_data.json";
    fs::create_directories(file.parent_path());
    const json::Value before = json::Value::parse(R"({"目录": "保留", "n": [1, 2.5]})");
    const json::Value after = json::Value::parse(R"([true, null, "\"quoted\""])");
    json::Value start = json::Value::object();
    start["before"] = before;
    start["recent"] = json::Value::array();
    start["after"] = after;
    vorlane::testing::write_file(file, render(start));

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20000);
    long last_seen = -1;
    constexpr int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = start_writer(file);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

        const std::string bytes = read_file(file);
        json::Value v;
        ASSERT_NO_THROW(v = json::Value::parse(bytes))
            << "torn file of " << bytes.size() << " bytes";
        ASSERT_EQ(render(v), bytes);
        ASSERT_TRUE(v.is_object());
        std::vector<std::string> keys;
        for (const auto& [k, value] : v.items())
            keys.push_back(k);
        ASSERT_THAT(keys, ::testing::ElementsAre("before", "recent", "after"));
        EXPECT_EQ(v["before"], before);
        EXPECT_EQ(v["after"], after);

        const auto& recent = v["recent"];
        ASSERT_LE(recent.size(), history_limit);
        if (recent.empty()) {
            ASSERT_EQ(last_seen, -1);
            continue;
        }
        // Consecutive times, ending at the newest row: nothing lost, nothing doubled.
        const long last = std::stol(recent.back()[0].get<std::string>());
        ASSERT_GE(last, last_seen);
        ASSERT_EQ(recent.size(), static_cast<std::size_t>(std::min<long>(last + 1, history_limit)));
        for (std::size_t i = 0; i < recent.size(); ++i) {
            ASSERT_EQ(recent[i].size(), 4u);
            ASSERT_EQ(recent[i][0],
                      std::to_string(last - static_cast<long>(recent.size() - 1 - i)));
            ASSERT_EQ(recent[i][3], "\"ok\"");
        }
        last_seen = last;
    }
    EXPECT_GE(last_seen, 0) << "no writer ever finished an append";
    // Each kill during a rewrite leaves its unfinished temporary file behind, never the history.
    const auto leftovers = std::distance(fs::directory_iterator(file.parent_path()), {}) - 1;
    std::cout << "[ rows ] " << last_seen + 1 << " appends survived " << rounds << " kills, "
              << leftovers << " unfinished temporary files left\n";
    // The next append clears what dead writers left.
    append_history({"last", "a", "f", "s"}, file);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

}  // namespace
}  // namespace vorlane::ledgra
