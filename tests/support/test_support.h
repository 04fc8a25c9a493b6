// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers shared by the test suites.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorlane::testing {

inline std::filesystem::path tests_dir() {
    return VORLANE_TESTS_DIR;
}
inline std::filesystem::path fixture(const std::string& name) {
    return tests_dir() / "fixtures" / name;
}
inline std::filesystem::path binary_dir() {
    return VORLANE_BINARY_DIR;
}
// The public captures, logs and attack corpora beside the repository, when present.
inline std::filesystem::path shared_data() {
    return VORLANE_SHARED_DATA_DIR;
}

// The (key, count) pairs of a counter in its own order, for comparing with ElementsAre.
template <class Counter>
std::vector<std::pair<std::string, std::int64_t>> items(const Counter& counter) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [k, v] : counter)
        out.emplace_back(k, v);
    return out;
}

#ifdef VORLANE_CLI
// vorlane-cli as built with these tests, quoted for a shell command line.
inline std::string cli() {
    return std::string("'") + VORLANE_CLI + "'";
}
#endif

// A fresh, empty directory for one test, removed when it goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Runs a shell command line; returns the exit status and fills `out` with its standard output.
int run_command(const std::string& command_line, std::string* out = nullptr);

}  // namespace vorlane::testing

// Expects `statement` to throw `type` with `substring` in its message.
#define EXPECT_THROW_MSG(statement, type, substring)                            \
    do {                                                                        \
        try {                                                                   \
            statement;                                                          \
            ADD_FAILURE() << "expected " #type " from " #statement;             \
        } catch (const type& e) {                                               \
            EXPECT_NE(std::string(e.what()).find(substring), std::string::npos) \
                << "message: " << e.what();                                     \
        }                                                                       \
    } while (0)
