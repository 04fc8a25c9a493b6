// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared set-up of the lumeno tests: the module state with the shipped catalogue, and small
// helpers to write logs and configurations.

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_parsing/line_fields.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {

inline std::string shipped_config() {
    return std::string(VORLANE_SOURCE_DIR) + "/config.yaml";
}

// The module state, loaded from the shipped config.yaml (tests do not run in the source tree).
inline const lumeno::ModuleState& lumeno_state() {
    lumeno::initialise(shipped_config());
    return lumeno::state();
}

// Each committed log and the format the shipped catalogue names it.
inline const std::vector<std::pair<const char*, const char*>>& bundled_log_types() {
    static const std::vector<std::pair<const char*, const char*>> logs = {
        {"apache_combined.log", "apache_access"},
        {"apache_common.log", "apache_access"},
        {"nginx_combined.log", "nginx_access"},
        {"tomcat_access.log", "tomcat_access_log"},
        {"f5_healthcheck.log", "f5_healthcheck"},
        {"json.log", "json_log"},
        {"caddy.log", "json_log"},
        {"haproxy.log", "haproxy_access"},
        {"iis_w3c.log", "iis_log"},
        {"iis_advanced.log", "iis_log"},
        {"w3c_fields_change.log", "iis_log"},
        {"httpsys_httperr.log", "iis_log"},
        {"w3c_quoted.log", "iis_log"},
        {"haproxy_unix.log", "haproxy_access"},
        {"haproxy_custom.log", "haproxy_access"},
    };
    return logs;
}

inline std::string log_fixture(const std::string& name) {
    return fixture("logs/" + name).string();
}

// A test with the module state loaded and a fresh directory for the logs it writes.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { lumeno_state(); }
    // Writes `content` to a new log file of the directory and returns its path.
    std::string log(const std::string& content) {
        auto p = (dir.path() / ("log" + std::to_string(++n) + ".log")).string();
        write_file(p, content);
        return p;
    }
    TempDir dir;

private:
    int n = 0;
};

// Runs of a log with the splitters and with the patterns only: the same table and report.
inline void expect_same_run(const std::string& path, const std::string& log_type) {
    SCOPED_TRACE(path + " as " + log_type);
    auto run = [&](bool splitters) {
        lumeno::detail::set_splitters_enabled(splitters);
        UrlTable table;
        lumeno::LogRunReport report;
        lumeno::ProcessOptions options;
        options.jobs = 1;
        try {
            lumeno::process_log_file(path, table, log_type, &report, options);
        } catch (const Error&) {
        }
        lumeno::detail::set_splitters_enabled(true);
        std::ostringstream out;
        out << json::dump(json::to_value(table)) << '\n'
            << report.lines_read << ' ' << report.lines_parsed << ' ' << report.lines_skipped << ' '
            << report.lines_refused << ' ' << report.completed << ' ' << report.failed_line << ' '
            << report.error;
        return out.str();
    };
    const std::string with = run(true);
    const std::string without = run(false);
    EXPECT_EQ(with, without);
}

}  // namespace vorlane::testing
