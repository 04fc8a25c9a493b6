// SPDX-License-Identifier: Apache-2.0
// The public logs beside the repository: each is named as its kind, and every line its server
// wrote for a request is counted.

#include <filesystem>
#include <fstream>

#include "log_parsing/line_fields.h"
#include "log_parsing/lumeno.h"
#include "lumeno_test_support.h"
#include "model/error.h"
#include "model/json.h"
#include "model/text.h"

namespace vorlane::lumeno {
namespace {

namespace fs = std::filesystem;

fs::path logs_dir() {
    return vorlane::testing::shared_data() / "logs";
}

// Lines a server writes that are no requests: W3C directives, HAProxy's own messages.
bool is_request_line(const std::string& kind, const std::string& line) {
    if (kind == "iis_log")
        return line.rfind('#', 0) != 0;
    if (kind == "haproxy_access")
        return line.find(" started.") == std::string::npos &&
               line.find("SSL handshake failure") == std::string::npos;
    return true;
}

std::string kind_of(const fs::path& file) {
    const std::string folder = file.parent_path().filename().string();
    if (folder == "apache")
        return "apache_access";
    if (folder == "nginx")
        return "nginx_access";
    if (folder == "tomcat")
        return "tomcat_access_log";
    if (folder == "json")
        return "json_log";
    if (folder == "haproxy")
        return "haproxy_access";
    if (folder == "iis")
        return "iis_log";
    return "";
}

TEST(ExternalLogs, EachIsGuessedAsItsKindAndFullyCounted) {
    if (!fs::is_directory(logs_dir()))
        GTEST_SKIP() << "no " << logs_dir();
    const ModuleState& st = vorlane::testing::lumeno_state();
    int files = 0;
    for (const auto& item : fs::recursive_directory_iterator(logs_dir())) {
        if (!item.is_regular_file())
            continue;
        const std::string kind = kind_of(item.path());
        if (kind.empty())
            continue;
        ++files;
        const std::string path = item.path().string();
        EXPECT_EQ(guess_log_format(path), kind) << path;

        std::ifstream in(path, std::ios::binary);
        std::string raw;
        std::uint64_t expected = 0;
        while (std::getline(in, raw)) {
            const std::string line = vorlane::text::trim(raw);
            if (!line.empty() && is_request_line(kind, line))
                ++expected;
        }
        UrlTable table;
        LogRunReport report;
        process_log_file(path, table, kind, &report);
        ASSERT_TRUE(table.global_stats) << path;
        std::string missed;
        for (const auto& s : report.skipped_samples)
            if (is_request_line(kind, s.text))
                missed += "\n  line " + std::to_string(s.line_number) + ": " + s.text;
        EXPECT_EQ(static_cast<std::uint64_t>(table.global_stats->request_total), expected)
            << path << missed;
    }
    EXPECT_GT(files, 0);
    (void)st;
}

// The same runs with every line through its pattern: the same table and report, byte for byte.
TEST(ExternalLogs, RunsAreTheSameWithAndWithoutTheLineSplitters) {
    if (!fs::is_directory(logs_dir()))
        GTEST_SKIP() << "no " << logs_dir();
    vorlane::testing::lumeno_state();
    for (const auto& item : fs::recursive_directory_iterator(logs_dir())) {
        const std::string kind = item.is_regular_file() ? kind_of(item.path()) : "";
        if (kind.empty())
            continue;
        vorlane::testing::expect_same_run(item.path().string(), kind);
    }
}

}  // namespace
}  // namespace vorlane::lumeno
