// SPDX-License-Identifier: Apache-2.0
// The streaming writer against the document writer on what the committed logs and captures
// give: their tables (with the marker the log command adds to a failed run), session lists and
// records, on every road.

#include <gtest/gtest.h>

#include "run/run.h"
#include "tests/log_parsing/lumeno_test_support.h"
#include "tests/model/json_stream_test.h"
#include "tests/support/test_support.h"

namespace vorlane {
namespace {

using testing::expect_record_streams_as_document;
using testing::expect_sessions_stream_as_document;
using testing::expect_table_streams_as_document;
using testing::fixture;

class JsonStreamLogFixtures : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { testing::lumeno_state(); }
};

TEST_P(JsonStreamLogFixtures, TableWritesTheDocumentsBytes) {
    const std::string file = testing::log_fixture(GetParam());
    // The guessed type gives the full table; json_log fails on every other kind at its first
    // line and iis_log reads a JSON log without counting, so failed and empty runs come too.
    for (const std::string& type :
         {lumeno::guess_log_format(file), std::string("json_log"), std::string("iis_log")}) {
        SCOPED_TRACE(type);
        run::Request request;
        request.road = run::Road::log;
        request.input = file;
        request.log_type = type;
        request.jobs = 1;
        UrlTable table;
        const run::Result result = run::run(request, table, nullptr);
        json::Value after;
        if (!result.log.completed)
            after["_incomplete"] = {{"error", result.log.error},
                                    {"line", result.log.failed_line},
                                    {"lines_read", result.log.lines_read}};
        expect_table_streams_as_document(table, after);
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, JsonStreamLogFixtures,
                         ::testing::Values("apache_combined.log", "apache_common.log", "caddy.log",
                                           "f5_healthcheck.log", "haproxy.log", "iis_w3c.log",
                                           "json.log", "nginx_combined.log", "tomcat_access.log"));

struct CaptureCase {
    const char* name;
    run::Road road;
    const char* capture;
    const char* keylog = nullptr;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonStreamCaptureFixtures : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(JsonStreamCaptureFixtures, TableSessionsAndRecordsWriteTheDocumentsBytes) {
    const CaptureCase& c = GetParam();
    run::Request request;
    request.road = c.road;
    request.input = fixture(c.capture).string();
    if (c.keylog)
        request.keylog = fixture(c.keylog).string();
    UrlTable table;
    const auto sessions = std::make_shared<SessionList>();
    std::vector<HttpRecord> records;
    run::Reporter reporter;
    reporter.records = [&](std::vector<HttpRecord>& batch) {
        for (HttpRecord& r : batch)
            records.push_back(std::move(r));
    };
    const run::Result result = run::run(request, table, sessions, reporter);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_FALSE(records.empty());
    expect_table_streams_as_document(table);
    expect_sessions_stream_as_document(*sessions);
    for (const HttpRecord& r : records)
        expect_record_streams_as_document(r);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, JsonStreamCaptureFixtures,
    ::testing::Values(
        CaptureCase{"http_messages", run::Road::messages, "http.pcapng"},
        CaptureCase{"http_more_fields", run::Road::fields, "http_more.pcapng"},
        CaptureCase{"http_layers_messages", run::Road::messages, "http_layers.pcapng"},
        CaptureCase{"http_layers_packets", run::Road::packets, "http_layers.pcapng"},
        CaptureCase{"https_keylog_messages", run::Road::messages, "https.pcapng", "https.keys"},
        CaptureCase{"https_keylog_packets", run::Road::packets, "https.pcapng", "https.keys"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorlane
