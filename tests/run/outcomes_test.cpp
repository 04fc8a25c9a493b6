// SPDX-License-Identifier: Apache-2.0
// What became of the attacks of the committed outcome capture and log, on every road and with
// several workers: each attack in its class and flag.

#include <gmock/gmock.h>

#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "model/outcome.h"
#include "run/run.h"
#include "tests/log_parsing/lumeno_test_support.h"
#include "tests/support/test_support.h"

namespace vorlane::run {
namespace {

using vorlane::testing::fixture;

struct Expected {
    const char* target;
    Outcome outcome;
    bool possibly_successful;
    const char* status;
    const char* telltale = "";
    const char* block_marker = "";
};

void expect_attacks(const AttackLog& log, const std::vector<Expected>& expected) {
    ASSERT_TRUE(log.settled);
    ASSERT_EQ(log.attacks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Attack& a = log.attacks[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.target);
        EXPECT_EQ(a.target, e.target);
        EXPECT_EQ(a.outcome, e.outcome);
        EXPECT_EQ(a.possibly_successful, e.possibly_successful);
        EXPECT_EQ(a.status, e.status);
        EXPECT_EQ(a.telltale, e.telltale);
        EXPECT_EQ(a.block_marker, e.block_marker);
        EXPECT_FALSE(a.types.empty());
    }
}

// Recorded by tests/fixtures/make_captures.sh: three usual answers of /shop/item, then the
// attacks of outcome_requests().
const std::vector<Expected> capture_attacks = {
    {"/shop/item?id=1%27%20or%20%271%27=%271", Outcome::answered, true, "200", "mysql_error"},
    {"/shop/item?id=1%20union%20select%20name,pass%20from%20users--", Outcome::answered, true,
     "200"},
    {"/shop/item?id=<script>alert(1)</script>", Outcome::answered, false, "200"},
    {"/shop/file?name=../../../../etc/passwd", Outcome::answered, true, "200", "passwd_file"},
    {"/shop/admin?cmd=;cat%20/etc/passwd", Outcome::blocked, false, "403"},
    {"/shop/search?q=<script>alert(2)</script>", Outcome::blocked, false, "200", "", "modsecurity"},
    {"/shop/missing?f=../../etc/shadow", Outcome::failed, false, "404"},
    {"/shop/slow?id=1%20or%201=1", Outcome::no_answer, false, ""},
};

TEST(AttackOutcomes, EveryAttackOfTheCaptureLandsInItsClassOnEveryRoad) {
    struct Road {
        run::Road road;
        unsigned jobs;
    };
    for (const Road& r : {Road{run::Road::messages, 1}, Road{run::Road::messages, 3},
                          Road{run::Road::fields, 1}, Road{run::Road::packets, 1}}) {
        SCOPED_TRACE(std::string(road_name(r.road)) + " jobs " + std::to_string(r.jobs));
        AttackLog log;
        Request request;
        request.road = r.road;
        request.input = fixture("outcomes.pcapng").string();
        request.jobs = r.jobs;
        request.split_always = r.jobs > 1;
        request.attacks = &log;
        UrlTable table;
        const Result result = run::run(request, table, std::make_shared<SessionList>());
        ASSERT_TRUE(result.ok()) << result.error;
        expect_attacks(log, capture_attacks);
        // The requests are numbered in the run, the clean ones too.
        EXPECT_EQ(log.attacks.front().position, 4u);
        EXPECT_EQ(log.attacks[0].size, 191);
        EXPECT_EQ(log.attacks.back().size, std::nullopt);
        const auto usual = log.sizes.usual("http://127.0.0.1:18080/shop/item");
        ASSERT_TRUE(usual);
        EXPECT_EQ(usual->samples, 6u);
    }
}

TEST(AttackOutcomes, ARunWithoutAnAttackLogKeepsItsTable) {
    const auto table_of = [](AttackLog* log) {
        Request request;
        request.input = fixture("outcomes.pcapng").string();
        request.attacks = log;
        UrlTable table;
        run::run(request, table, std::make_shared<SessionList>());
        return json::dump(json::to_value(table));
    };
    AttackLog log;
    EXPECT_EQ(table_of(&log), table_of(nullptr));
}

// The same attacks in an access log: no bodies there, so a leak shows only by its size.
const std::vector<Expected> log_attacks = {
    {"/shop/item?id=1%27%20or%20%271%27=%271", Outcome::answered, true, "200"},
    {"/shop/item?id=<script>alert(1)</script>", Outcome::answered, false, "200"},
    {"/shop/file?name=../../../../etc/passwd", Outcome::answered, true, "200"},
    {"/shop/admin?cmd=;cat%20/etc/passwd", Outcome::blocked, false, "403"},
    {"/shop/missing?f=../../etc/shadow", Outcome::failed, false, "404"},
    {"/shop/slow?id=1%20or%201=1", Outcome::no_answer, false, "-"},
    {"/shop/item?id=1%20union%20select%20name,pass%20from%20users--", Outcome::failed, false,
     "500"},
    {"/shop/item?id=1%20union%20select%20name,pass%20from%20users--", Outcome::answered, true,
     "200"},
    {"/shop/search?q=<script>alert(2)</script>", Outcome::blocked, false, "429"},
};

TEST(AttackOutcomes, EveryAttackOfTheLogLandsInItsClassWhateverTheWorkers) {
    vorlane::testing::lumeno_state();
    const std::string file = vorlane::testing::log_fixture("outcomes.log");
    std::string first_table;
    for (const unsigned jobs : {1u, 2u, 4u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        AttackLog log;
        Request request;
        request.road = run::Road::log;
        request.input = file;
        request.log_type = "apache_access";
        request.jobs = jobs;
        request.attacks = &log;
        UrlTable table;
        const Result result = run::run(request, table, nullptr);
        ASSERT_TRUE(result.ok()) << result.error;
        expect_attacks(log, log_attacks);
        std::vector<std::uint64_t> lines;
        for (const Attack& a : log.attacks)
            lines.push_back(a.position);
        EXPECT_THAT(lines, ::testing::ElementsAre(8, 9, 10, 11, 12, 13, 14, 15, 16));
        EXPECT_EQ(log.attacks[0].client.rfind("203.0.113.50", 0), 0u);
        EXPECT_EQ(log.attacks[0].time, "2026-12-25 10:05");
        EXPECT_EQ(log.attacks[0].user_agent, "sqlmap/1.7");
        EXPECT_EQ(log.attacks[5].size, std::nullopt);  // "-"
        // /shop/file: 2048, 2050, 0 (304 without a body), 2047 and the leak.
        EXPECT_EQ(log.sizes.usual("/shop/file")->samples, 5u);
        const std::string text = json::dump(json::to_value(table));
        if (first_table.empty())
            first_table = text;
        EXPECT_EQ(text, first_table);
    }
}

TEST(AttackOutcomes, SmallRangesOnSeveralWorkersGiveWhatOnePassGives) {
    vorlane::testing::lumeno_state();
    const std::string file = vorlane::testing::log_fixture("outcomes.log");
    for (const std::size_t chunk : {std::size_t{150}, std::size_t{400}, std::size_t{1000}}) {
        SCOPED_TRACE("ranges of " + std::to_string(chunk) + " bytes");
        AttackLog log;
        lumeno::ProcessOptions options;
        options.jobs = 3;
        options.chunk_bytes = chunk;
        options.attacks = &log;
        UrlTable table;
        lumeno::process_log_file(file, table, "apache_access", nullptr, options);
        settle(log);
        expect_attacks(log, log_attacks);
        std::vector<std::uint64_t> lines;
        for (const Attack& a : log.attacks)
            lines.push_back(a.position);
        EXPECT_THAT(lines, ::testing::ElementsAre(8, 9, 10, 11, 12, 13, 14, 15, 16));
    }
}

}  // namespace
}  // namespace vorlane::run
