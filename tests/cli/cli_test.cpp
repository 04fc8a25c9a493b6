// SPDX-License-Identifier: Apache-2.0
// vorlane-cli as a user runs it: help, version, exit codes, and the dissector start cases.

#include <map>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using vorlane::testing::cli;
using vorlane::testing::fixture;
using vorlane::testing::run_command;

TEST(Cli, HelpVersionAndUsageErrors) {
    std::string out;
    EXPECT_EQ(run_command(cli() + " --help", &out), 0);
    EXPECT_THAT(out, HasSubstr("Usage: vorlane-cli COMMAND"));
    EXPECT_THAT(out, HasSubstr("\n  capture  "));
    EXPECT_THAT(out, HasSubstr("\n  log  "));
    EXPECT_EQ(run_command(cli() + " --version", &out), 0);
    EXPECT_THAT(out, ::testing::MatchesRegex("vorlane-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    EXPECT_EQ(run_command(cli() + " 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " frobnicate 2>&1", &out), 2);
    EXPECT_THAT(out, HasSubstr("unknown command 'frobnicate'"));
    EXPECT_EQ(run_command(cli() + " capture 2>&1", &out), 2);
    EXPECT_THAT(out, HasSubstr("missing capture file"));
    EXPECT_EQ(run_command(cli() + " capture --bogus x 2>&1", &out), 2);
    EXPECT_EQ(run_command(cli() + " capture --help", &out), 0);
    EXPECT_THAT(out, HasSubstr("--keylog"));
}

TEST(Cli, DissectorMissingFromTheSearchPath) {
    // The start's own line goes to standard error: standard output holds data only.
    std::string out;
    EXPECT_EQ(run_command(
                  "PATH=/nonexistent " + cli() + " capture x.pcap --road fields 2>/dev/null", &out),
              1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(
        run_command("PATH=/nonexistent " + cli() + " capture x.pcap --road fields 2>&1 >/dev/null",
                    &out),
        1);
    EXPECT_THAT(out, ::testing::StartsWith("发生错误: "));
    // The message road says it on standard error, and names the dissector.
    EXPECT_EQ(run_command("PATH=/nonexistent " + cli() + " capture x.pcap 2>&1 >/dev/null", &out),
              1);
    EXPECT_THAT(out, HasSubstr("tshark"));
}

TEST(Cli, WindowsLooksForTheDissectorUnderTheWorkingDirectory) {
    // ".\lib\tshark.exe" does not exist here, so the start fails and says so.
    std::string out;
    EXPECT_EQ(run_command("VORLANE_OS_OVERRIDE=Windows " + cli() +
                              " capture x.pcap --road fields 2>&1 >/dev/null",
                          &out),
              1);
    EXPECT_THAT(out, ::testing::StartsWith("发生错误: "));
    EXPECT_THAT(out, HasSubstr(".\\lib\\tshark.exe"));
}

TEST(Cli, UnknownOperatingSystemFailsWithoutPrinting) {
    std::string out, err;
    for (const std::string road : {"fields", "messages"}) {
        const std::string command =
            "VORLANE_OS_OVERRIDE=Plan9 " + cli() + " capture x.pcap --road " + road;
        EXPECT_EQ(run_command(command + " 2>/dev/null", &out), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(run_command(command + " 2>&1", &err), 1);
        EXPECT_THAT(err, HasSubstr("no dissector path"));
    }
}

TEST(Cli, CaptureRunsTheRealDissector) {
    std::string out;
    EXPECT_EQ(
        run_command(cli() + " capture --lines '" + fixture("http.pcapng").string() + "'", &out), 0);
    EXPECT_THAT(out, ::testing::StartsWith("\"0\"|\"GET\"|\"/\"|"));
    EXPECT_EQ(run_command(cli() + " capture /nonexistent.pcap 2>&1", &out), 1);
    EXPECT_THAT(out, HasSubstr("/nonexistent.pcap"));
}

}  // namespace

namespace {

// URL -> (requests, status code -> count), summed over clients.
struct UrlCounts {
    std::int64_t requests = 0;
    std::map<std::string, std::int64_t> statuses;
    bool operator==(const UrlCounts&) const = default;
};

std::map<std::string, UrlCounts> url_counts(const std::string& stats_json) {
    std::map<std::string, UrlCounts> out;
    const auto table = nlohmann::json::parse(stats_json);
    for (const auto& [url, entry] : table.items()) {
        if (url == "_global_stats")
            continue;
        auto& c = out[url];
        c.requests += entry["count"].get<std::int64_t>();
        for (const auto& [label, source] : entry["source_ips"].items())
            for (const auto& [code, n] : source["status_codes"].items())
                c.statuses[code] += n.get<std::int64_t>();
    }
    return out;
}

TEST(Cli, BothCaptureRoadsCountTheSameRequestsAndStatusCodes) {
    vorlane::testing::TempDir dir;
    const std::string capture = "'" + fixture("http.pcapng").string() + "'";
    const auto fields = dir.path() / "fields.json";
    const auto packets = dir.path() / "packets.json";
    std::string out;
    ASSERT_EQ(
        run_command(cli() + " capture " + capture + " --stats '" + fields.string() + "'", &out), 0);
    ASSERT_EQ(
        run_command(cli() + " capture --packets " + capture + " --stats '" + packets.string() + "'",
                    &out),
        0);
    const auto by_fields = url_counts(vorlane::testing::read_file(fields));
    const auto by_packets = url_counts(vorlane::testing::read_file(packets));
    EXPECT_EQ(by_fields.size(), 8u);
    EXPECT_EQ(by_fields, by_packets);
    EXPECT_EQ(run_command(cli() + " capture --packets --lines " + capture + " 2>&1", &out), 2);
}

TEST(Cli, PacketsWritesEveryMessageOfAFrameWithItsInnermostClient) {
    std::string out;
    ASSERT_EQ(run_command(cli() + " packets '" + fixture("http_layers.pcapng").string() +
                              "' --json 2>/dev/null",
                          &out),
              0);
    const auto doc = nlohmann::json::parse(out);
    const auto& summary = doc["summary"];
    EXPECT_EQ(summary["packets"], 6);
    EXPECT_EQ(summary["requests"], 4);
    EXPECT_EQ(summary["responses"], 3);
    EXPECT_EQ(summary["clients"], 3);
    EXPECT_EQ(summary["requests_with_findings"], 1);  // the attack behind the benign request
    std::vector<std::pair<std::string, std::string>> requests;
    for (const auto& r : doc["records"])
        if (r["http_type"] == "Request")
            requests.emplace_back(r["ip"], r["url"]);
    EXPECT_THAT(
        requests,
        ::testing::ElementsAre(
            std::pair<std::string, std::string>("127.0.0.1", "http://pipe/index.html"),
            std::pair<std::string, std::string>(
                "127.0.0.1",
                "http://pipe/item?id=1%27%20union%20select%20password%20from%20users--"),
            std::pair<std::string, std::string>("::1", "http://[::1]:18080/api/items?v=6"),
            std::pair<std::string, std::string>("192.0.2.44", "http://inner/tunnelled?x=1")));
}

}  // namespace
