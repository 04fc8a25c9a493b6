// SPDX-License-Identifier: Apache-2.0
// The history file on a disk that fills up during an append: the append fails with an error
// and the old file stays as it was. The full disk is a file-size limit (RLIMIT_FSIZE) in a
// child process, which needs no privileges and no special file system.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "oplog/ledgra_core.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;

// Runs `call` in a child whose files cannot grow past `limit` bytes; returns its outcome.
std::string with_file_size_limit(rlim_t limit, const std::function<void()>& call) {
    return text_from_child([&] {
        // Without this the kernel ends the writer with SIGXFSZ; with it, write() fails (EFBIG)
        // as it does on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return std::string("cannot set the limit");
        return outcome(call);
    });
}

TEST(HistoryFullDisk, FailedAppendLeavesTheOldFile) {
    TempDir dir;
    const fs::path file = dir.path() / "history" / "vorlane_data.json";
    for (int i = 0; i < 3; ++i)
        ledgra::append_history(
            {"2026-12-24 01:0" + std::to_string(i), "打开流量包", "capture.pcapng", "成功"}, file);
    const std::string before = read_file(file);

    const std::string text = with_file_size_limit(before.size() + 8, [&] {
        ledgra::append_history({"2026-12-24 02:00", "打开日志", "access.log", "成功"}, file);
    });
    EXPECT_EQ(text.rfind("IoError: ", 0), 0u) << text;
    EXPECT_NE(text.find("vorlane_data.json"), std::string::npos) << text;
    EXPECT_EQ(read_file(file), before);
    // Nothing half-written is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // With room again, the next append works and keeps the old rows.
    ledgra::append_history({"2026-12-24 02:01", "打开日志", "access.log", "成功"}, file);
    const ledgra::History h = ledgra::read_history(file);
    EXPECT_EQ(ledgra::recent_rows(h).size(), 4u);
}

// The other bad files: each gives an error that names the file, or (missing, not JSON) an
// empty history, as the window expects.
TEST(HistoryBadInput, EachBadFileHasAClearOutcome) {
    TempDir dir;
    const fs::path file = dir.path() / "vorlane_data.json";
    auto read = [&] {
        return outcome([&] {
            const ledgra::History h = ledgra::read_history(file);
            if (h.state != ledgra::FileState::loaded)
                throw Error(h.state == ledgra::FileState::missing ? "missing" : "not_json");
        });
    };
    EXPECT_EQ(read(), "Error: missing");
    write_file(file, "{\n  \"recent\": [\n    [\"2026-12-24 01:00\", \"打开");
    EXPECT_EQ(read(), "Error: not_json");
    write_file(file, "{\"recent\": [[\"caf\xe9\"]]}");
    EXPECT_EQ(read().rfind("DecodeError: ", 0), 0u) << read();
    EXPECT_NE(read().find(file.string()), std::string::npos) << read();
    // An append never replaces a file it could not read.
    const std::string latin1 = read_file(file);
    EXPECT_NE(outcome([&] { ledgra::append_history({"a", "b", "c", "d"}, file); }), "ok");
    EXPECT_EQ(read_file(file), latin1);

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(read().rfind("IoError: ", 0), 0u) << read();
    EXPECT_NE(outcome([&] { ledgra::append_history({"a", "b", "c", "d"}, file); }), "ok");
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);

    write_file(file, "{\"recent\": []}");
    const std::string text = outcome_unreadable(dir.path(), file, [&] {
        return read() + " | " + outcome([&] {
                   ledgra::append_history({"a", "b", "c", "d"}, file);
               });
    });
    EXPECT_EQ(text.rfind("IoError: ", 0), 0u) << text;
    EXPECT_NE(text.find(" | IoError: "), std::string::npos) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(file), "{\"recent\": []}");
}

}  // namespace
}  // namespace vorlane::testing
