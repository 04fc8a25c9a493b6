// SPDX-License-Identifier: Apache-2.0
// Attack outcomes: the classes of answers, the usual size of a path, the flag, the attackers.

#include "model/outcome.h"

#include <gmock/gmock.h>

namespace vorlane {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(AttackOutcome, AnswersFallIntoTheirClass) {
    struct Case {
        const char* status;
        bool marker;
        Outcome outcome;
    };
    for (const Case& c : {Case{"200", false, Outcome::answered}, {"204", false, Outcome::answered},
                          {"302", false, Outcome::answered},     {"304", false, Outcome::answered},
                          {"403", false, Outcome::blocked},      {"406", false, Outcome::blocked},
                          {"429", false, Outcome::blocked},      {"200", true, Outcome::blocked},
                          {"404", true, Outcome::blocked},       {"", true, Outcome::blocked},
                          {"400", false, Outcome::failed},       {"404", false, Outcome::failed},
                          {"499", false, Outcome::failed},       {"500", false, Outcome::failed},
                          {"503", false, Outcome::failed},       {"", false, Outcome::no_answer},
                          {"-", false, Outcome::no_answer},      {"0", false, Outcome::no_answer},
                          {"100", false, Outcome::no_answer},    {"20x", false, Outcome::no_answer},
                          {"2000", false, Outcome::no_answer}}) {
        SCOPED_TRACE(std::string(c.status) + (c.marker ? " with a block marker" : ""));
        EXPECT_EQ(classify_answer(c.status, c.marker), c.outcome);
    }
    EXPECT_STREQ(outcome_name(Outcome::no_answer), "no_answer");
    EXPECT_STREQ(outcome_label(Outcome::blocked), "已拦截");
}

TEST(AttackOutcome, PathIsTheTargetWithoutItsQuery) {
    EXPECT_EQ(path_of("/a/b?x=1#f"), "/a/b");
    EXPECT_EQ(path_of("/a#f?x"), "/a");
    EXPECT_EQ(path_of("http://h/p?q"), "http://h/p");
    EXPECT_EQ(path_of(""), "");
}

TEST(AttackOutcome, UsualSizeNeedsThreeSamplesAndKeepsTheFirstOnes) {
    PathSizes sizes;
    sizes.add("/p", 100);
    sizes.add("/p", 300);
    EXPECT_FALSE(sizes.usual("/p"));
    sizes.add("/p", 200);
    sizes.add("/p", 10000);
    const auto u = sizes.usual("/p");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->samples, 4u);
    EXPECT_DOUBLE_EQ(u->median, 250);
    EXPECT_DOUBLE_EQ(u->mad, 100);  // deviations 150 50 50 9750
    EXPECT_FALSE(sizes.usual("/other"));

    // Merged in input order, the parts keep what one pass keeps: the first `kept` of a path.
    PathSizes whole, first, second;
    for (int i = 0; i < 50; ++i) {
        whole.add("/q", i);
        (i < 20 ? first : second).add("/q", i);
    }
    first.merge(std::move(second));
    EXPECT_EQ(first.usual("/q")->median, whole.usual("/q")->median);
    EXPECT_EQ(whole.usual("/q")->samples, PathSizes::kept);
    EXPECT_DOUBLE_EQ(whole.usual("/q")->median, 15);
}

Attack answered(std::string path, std::int64_t size) {
    Attack a;
    a.client = "c";
    a.target = path + "?x";
    a.path = std::move(path);
    a.status = "200";
    a.size = size;
    return a;
}

TEST(AttackOutcome, AnAnsweredAttackFarFromItsPathsUsualSizeIsFlagged) {
    // Usual answers of 1000 bytes with a spread of a few bytes: the spread is taken as at least
    // 64 bytes and 5% of the median (here 64), so only more than 192 bytes away flags.
    struct Case {
        std::int64_t size;
        bool flagged;
    };
    for (const Case& c : {Case{1000, false},
                          {1190, false},
                          {810, false},
                          {1200, true},
                          {790, true},
                          {0, true},
                          {50000, true}}) {
        SCOPED_TRACE(c.size);
        AttackLog log;
        for (std::int64_t s : {998, 1000, 1003, 1001})
            log.sizes.add("/p", s);
        log.attacks.push_back(answered("/p", c.size));
        settle(log);
        EXPECT_EQ(log.attacks[0].outcome, Outcome::answered);
        EXPECT_EQ(log.attacks[0].possibly_successful, c.flagged);
        EXPECT_EQ(log.attacks[0].evidence.empty(), !c.flagged);
    }
    // 5% of a large median: 100000 bytes usual, 5000 bytes of spread, 15000 away to flag.
    AttackLog big;
    for (std::int64_t s : {100000, 100000, 100000})
        big.sizes.add("/b", s);
    big.attacks = {answered("/b", 114000), answered("/b", 116000)};
    settle(big);
    EXPECT_FALSE(big.attacks[0].possibly_successful);
    EXPECT_TRUE(big.attacks[1].possibly_successful);
}

TEST(AttackOutcome, OnlyAnsweredAttacksAreFlagged) {
    AttackLog log;
    for (int i = 0; i < 3; ++i)
        log.sizes.add("/p", 1000);
    log.attacks = {answered("/p", 5), answered("/p", 5), answered("/few", 5), answered("/p", 1000)};
    log.attacks[1].status = "404";
    log.attacks[3].telltale = "passwd_file";
    Attack blocked = answered("/p", 1000);
    blocked.telltale = "passwd_file";
    blocked.block_marker = "modsecurity";
    log.attacks.push_back(blocked);
    Attack unanswered = answered("/p", 5);
    unanswered.status.clear();
    unanswered.size.reset();
    log.attacks.push_back(unanswered);
    settle(log);
    std::vector<std::pair<Outcome, bool>> got;
    for (const Attack& a : log.attacks)
        got.emplace_back(a.outcome, a.possibly_successful);
    EXPECT_THAT(got, ElementsAre(Pair(Outcome::answered, true), Pair(Outcome::failed, false),
                                 Pair(Outcome::answered, false), Pair(Outcome::answered, true),
                                 Pair(Outcome::blocked, false), Pair(Outcome::no_answer, false)));
    EXPECT_EQ(log.attacks[3].evidence, "响应内容含特征: passwd_file");
    const OutcomeCounts c = count_outcomes(log.attacks);
    EXPECT_EQ(c.total(), 6);
    EXPECT_EQ(c.possibly_successful, 2);
    EXPECT_EQ(c.by_outcome[static_cast<std::size_t>(Outcome::answered)], 3);
}

TEST(AttackOutcome, AttackersSortBySuccessThenAnsweredThenCount) {
    std::vector<Attack> attacks;
    const auto add = [&](const char* client, Outcome o, bool flagged, const char* time,
                         const char* type) {
        Attack a;
        a.client = client;
        a.target = std::string("/t/") + type;
        a.time = time;
        a.user_agent = "ua";
        a.types = {type};
        a.outcome = o;
        a.possibly_successful = flagged;
        attacks.push_back(a);
    };
    add("many", Outcome::failed, false, "2026-01-01 10:00", "xss");
    add("many", Outcome::failed, false, "2026-01-01 09:00", "xss");
    add("many", Outcome::blocked, false, "2026-01-01 11:00", "sql_injection");
    add("answered", Outcome::answered, false, "2026-01-01 10:00", "xss");
    add("success", Outcome::answered, true, "Unknown", "path_traversal");
    add("answered2", Outcome::answered, false, "2026-01-01 10:00", "xss");
    const std::vector<Attacker> who = attackers_of(attacks);
    std::vector<std::string> order;
    for (const Attacker& a : who)
        order.push_back(a.client);
    EXPECT_THAT(order, ElementsAre("success", "answered", "answered2", "many"));
    const Attacker& many = who[3];
    EXPECT_EQ(many.first_seen, "2026-01-01 09:00");
    EXPECT_EQ(many.last_seen, "2026-01-01 11:00");
    EXPECT_EQ(many.counts.total(), 3);
    ASSERT_EQ(many.types.size(), 2u);
    EXPECT_EQ(many.types[0].type, "xss");
    EXPECT_EQ(many.types[0].counts.by_outcome[static_cast<std::size_t>(Outcome::failed)], 2);
    EXPECT_THAT(many.timeline, ElementsAre(Pair("2026-01-01 09:00", 1), Pair("2026-01-01 10:00", 1),
                                           Pair("2026-01-01 11:00", 1)));
    EXPECT_EQ(many.targets.size(), 2u);
    EXPECT_EQ(who[0].first_seen, "Unknown");
    EXPECT_TRUE(who[0].timeline.empty());

    const nlohmann::ordered_json j = attackers_json(who);
    EXPECT_EQ(j[3]["counts"].dump(),
              R"({"attacks":3,"blocked":1,"failed":2,"answered":0,"no_answer":0,)"
              R"("possibly_successful":0})");
    EXPECT_EQ(j[3]["types"][0].dump(),
              R"({"type":"xss","attacks":2,"blocked":0,"failed":2,"answered":0,"no_answer":0,)"
              R"("possibly_successful":0})");
    EXPECT_EQ(j[3]["user_agents"].dump(), R"([["ua",3]])");
}

TEST(AttackOutcome, JsonOfAnAttackKeepsItsFieldsInOrder) {
    AttackLog log;
    Attack a = answered("/p", 12);
    a.position = 7;
    a.method = "GET";
    a.time = "2026-01-01 10:00";
    a.types = {"xss"};
    a.rules = {"xss_script_tag"};
    log.attacks.push_back(a);
    settle(log);
    const nlohmann::ordered_json j = outcomes_json(log);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["attacks"][0].items())
        keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("position", "client", "target", "method", "time", "types",
                                  "rules", "status", "size", "response_ms", "block_marker",
                                  "telltale", "outcome", "possibly_successful", "evidence"));
    EXPECT_EQ(j["attacks"][0]["outcome"], "answered");
    EXPECT_TRUE(j["attacks"][0]["response_ms"].is_null());
    EXPECT_EQ(j["counts"]["answered"], 1);
}

}  // namespace
}  // namespace vorlane
