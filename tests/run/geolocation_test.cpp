// SPDX-License-Identifier: Apache-2.0
// Without a geolocation database the run's reporter gets the warning, and nothing reaches
// standard error. The database is opened once per process, so this program holds one test.

#include <gmock/gmock.h>
#include <stdlib.h>

#include "run/run.h"
#include "tests/log_parsing/lumeno_test_support.h"

namespace vorlane::run {
namespace {

TEST(RunGeolocation, AMissingDatabaseIsAWarningToTheReporter) {
    vorlane::testing::TempDir empty;
    ::unsetenv("VORLANE_GEOIP_DB");
    ::setenv("VORLANE_DATA_DIR", empty.path().c_str(), 1);  // the only place looked at
    vorlane::testing::lumeno_state();
    Request request;
    request.road = Road::log;
    request.input = vorlane::testing::log_fixture("apache_combined.log");
    request.log_type = "apache_access";
    request.jobs = 1;  // the database opens on the run's own thread
    std::vector<std::string> diagnostics;
    Reporter reporter;
    reporter.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
    UrlTable table;
    ::testing::internal::CaptureStderr();
    const Result r = run(request, table, nullptr, reporter);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_GT(r.requests, 0u);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_THAT(diagnostics[0], ::testing::StartsWith("vorlane: warning: no geolocation database"));
}

}  // namespace
}  // namespace vorlane::run
