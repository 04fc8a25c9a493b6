// SPDX-License-Identifier: Apache-2.0
#include "model/sessions.h"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlane {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t npos = SessionList::npos;

// The answers the index must give: a search from the oldest entry, with the responses each
// entry still waits for kept per position.
class Linear {
public:
    void append(const SessionEntry& e) {
        entries_.push_back(e);
        open_.push_back(1);
    }
    std::size_t first_match(const std::string& stream, const std::string& url) const {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].stream_id == stream && entries_[i].url == url)
                return i;
        return npos;
    }
    std::size_t oldest_pending(const std::string& stream) const {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].stream_id == stream && open_[i] > 0)
                return i;
        return npos;
    }
    void answer(std::size_t i) {
        if (open_[i] > 0)
            --open_[i];
    }
    void expect_answers(std::size_t i, std::size_t n) { open_[i] = std::max<std::size_t>(1, n); }
    void rewrite(std::size_t i, const SessionEntry& e) { entries_[i] = e; }

private:
    std::vector<SessionEntry> entries_;
    std::vector<std::size_t> open_;
};

struct Step {
    enum Kind { append, first, pending, answer, expect } kind;
    std::string stream, url;
    std::size_t n = 0;                // the entry of answer and expect, the count of expect
    std::optional<std::size_t> want;  // the answer of first and pending, where worth stating
};

// Runs the steps on a list and on the linear search; every answer must agree.
void run(const std::vector<Step>& steps, SessionList& list, Linear& linear) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        SCOPED_TRACE("step " + std::to_string(k));
        switch (s.kind) {
            case Step::append:
                list.push_back({s.stream, "client" + std::to_string(k), s.url});
                linear.append({s.stream, "client" + std::to_string(k), s.url});
                break;
            case Step::first: {
                const std::size_t got = list.first_match(s.stream, s.url);
                EXPECT_EQ(got, linear.first_match(s.stream, s.url));
                if (s.want) {
                    EXPECT_EQ(got, *s.want);
                }
                break;
            }
            case Step::pending: {
                const std::size_t got = list.oldest_pending(s.stream);
                EXPECT_EQ(got, linear.oldest_pending(s.stream));
                if (s.want) {
                    EXPECT_EQ(got, *s.want);
                }
                break;
            }
            case Step::answer:
                list.answer(s.n);
                linear.answer(s.n);
                break;
            case Step::expect:
                list.expect_answers(s.n, s.url.empty() ? 0 : std::stoul(s.url));
                linear.expect_answers(s.n, s.url.empty() ? 0 : std::stoul(s.url));
                break;
        }
    }
}

Step add(std::string stream, std::string url) {
    return {Step::append, std::move(stream), std::move(url), 0, std::nullopt};
}
Step first(std::string stream, std::string url, std::optional<std::size_t> want = std::nullopt) {
    return {Step::first, std::move(stream), std::move(url), 0, want};
}
Step pending(std::string stream, std::optional<std::size_t> want = std::nullopt) {
    return {Step::pending, std::move(stream), "", 0, want};
}
Step answer(std::size_t i) {
    return {Step::answer, "", "", i, std::nullopt};
}
Step expect(std::size_t i, std::size_t n) {
    return {Step::expect, "", std::to_string(n), i, std::nullopt};
}

TEST(SessionList, IndexAnswersAsALinearSearch) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the oldest entry of a stream and URL wins",
         {add("1", "/a"), add("1", "/a"), first("1", "/a", 0)}},
        {"the same URL on another stream is no match",
         {add("1", "/a"), first("2", "/a", npos), first("1", "/b", npos)}},
        {"entries appended after a question are found",
         {first("1", "/a", npos), pending("1", npos), add("2", "/x"), add("1", "/a"),
          first("1", "/a", 1), pending("1", 1), add("1", "/a"), first("1", "/a", 1)}},
        {"answers move the oldest pending request along its stream",
         {add("1", "/a"), add("1", "/b"), add("2", "/c"), pending("1", 0), answer(0),
          pending("1", 1), pending("2", 2), answer(1), pending("1", npos), add("1", "/d"),
          pending("1", 3)}},
        {"a request line of three requests waits for three answers",
         {add("1", "/a"), expect(0, 3), add("1", "/b"), answer(0), pending("1", 0), answer(0),
          pending("1", 0), answer(0), pending("1", 1)}},
        {"an answer found by URL leaves older requests waiting",
         {add("1", "/a"), add("1", "/b"), first("1", "/b", 1), answer(1), pending("1", 0),
          answer(0), pending("1", npos)}},
        {"answering an answered entry changes nothing",
         {add("1", "/a"), add("1", "/b"), answer(0), answer(0), pending("1", 1)}},
        {"an entry opened again is pending again",
         {add("1", "/a"), add("1", "/b"), answer(0), pending("1", 1), answer(1), pending("1", npos),
          expect(0, 2), pending("1", 0)}},
        {"empty stream and URL are keys like any other",
         {add("", ""), first("", "", 0), pending("", 0), first("0", "", npos)}},
        {"expecting zero answers still waits for one",
         {add("1", "/a"), expect(0, 0), pending("1", 0), answer(0), pending("1", npos)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionList list;
        Linear linear;
        run(c.steps, list, linear);
    }
}

TEST(SessionList, ManyMixedStepsAgreeWithTheLinearSearch) {
    std::mt19937 rng(11);
    std::vector<Step> steps;
    std::size_t entries = 0;
    for (int k = 0; k < 4000; ++k) {
        const std::string stream = std::to_string(rng() % 30);
        const std::string url = "/p" + std::to_string(rng() % 12);
        switch (rng() % 6) {
            case 0:
            case 1:
                steps.push_back(add(stream, url));
                ++entries;
                break;
            case 2:
                steps.push_back(first(stream, url));
                break;
            case 3:
                steps.push_back(pending(stream));
                break;
            case 4:
                if (entries)
                    steps.push_back(answer(rng() % entries));
                break;
            default:
                if (entries)
                    steps.push_back(expect(entries - 1, rng() % 4));
        }
    }
    SessionList list;
    Linear linear;
    // Halfway, the run goes on in a copy: it carries the answers given so far.
    const std::vector<Step> head(steps.begin(), steps.begin() + 2000);
    const std::vector<Step> tail(steps.begin() + 2000, steps.end());
    run(head, list, linear);
    SessionList copy = list;
    Linear copy_linear = linear;
    run(tail, copy, copy_linear);
    // ... and the original goes on by itself, untouched by the copy.
    run(tail, list, linear);
    EXPECT_EQ(list, copy);
}

TEST(SessionList, ReadsLikeAVector) {
    SessionList list{{"0", "a", "/x"}};
    list.push_back({"1", "b", "/y"});
    list.emplace_back(SessionEntry{"2", "c", "/z"});
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.front().client_ip, "a");
    EXPECT_EQ(list.back().client_ip, "c");
    EXPECT_EQ(list.at(1).url, "/y");
    EXPECT_THROW((void)std::as_const(list).at(3), std::out_of_range);
    EXPECT_THAT(list, ElementsAre(SessionEntry{"0", "a", "/x"}, SessionEntry{"1", "b", "/y"},
                                  SessionEntry{"2", "c", "/z"}));
    EXPECT_EQ(list, (SessionList{{"0", "a", "/x"}, {"1", "b", "/y"}, {"2", "c", "/z"}}));
}

TEST(SessionList, CopiesAndMovesKeepTheirOwnCorrectIndex) {
    SessionList a{{"1", "a", "/x"}, {"1", "b", "/y"}};
    EXPECT_EQ(a.oldest_pending("1"), 0u);
    a.answer(0);
    EXPECT_EQ(a.first_match("1", "/y"), 1u);

    SessionList b = a;  // the answer travels along, the index is the copy's own
    EXPECT_EQ(b.oldest_pending("1"), 1u);
    b.push_back({"2", "c", "/z"});
    EXPECT_EQ(b.first_match("2", "/z"), 2u);
    EXPECT_EQ(a.first_match("2", "/z"), npos);

    SessionList c{{"2", "other", "/z"}};
    EXPECT_EQ(c.first_match("2", "/z"), 0u);
    c = a;  // no trace of c's former entries
    EXPECT_EQ(c.first_match("2", "/z"), npos);
    EXPECT_EQ(c.oldest_pending("1"), 1u);

    SessionList d = std::move(b);
    EXPECT_EQ(d.first_match("2", "/z"), 2u);
    EXPECT_EQ(d.oldest_pending("1"), 1u);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from list starts over
    b.push_back({"9", "n", "/n"});
    EXPECT_EQ(b.first_match("9", "/n"), 0u);
    EXPECT_EQ(b.oldest_pending("1"), npos);

    a.clear();
    EXPECT_EQ(a.first_match("1", "/x"), npos);
    a.push_back({"1", "again", "/x"});
    EXPECT_EQ(a.oldest_pending("1"), 0u);  // a cleared list keeps no answers
}

TEST(SessionList, EntriesRewrittenInPlaceAreReadAsTheyAreNow) {
    SessionList list{{"1", "a", "/x"}, {"1", "b", "/y"}};
    Linear linear;
    linear.append({"1", "a", "/x"});
    linear.append({"1", "b", "/y"});
    EXPECT_EQ(list.first_match("1", "/y"), 1u);
    list.answer(0);
    linear.answer(0);

    list[0] = SessionEntry{"1", "a", "/y"};
    linear.rewrite(0, {"1", "a", "/y"});
    EXPECT_EQ(list.first_match("1", "/y"), linear.first_match("1", "/y"));
    // A reference written after a question is seen by the next one.
    SessionEntry& kept = list[1];
    EXPECT_EQ(list.oldest_pending("1"), linear.oldest_pending("1"));
    kept.stream_id = "2";
    linear.rewrite(1, {"2", "b", "/y"});
    EXPECT_EQ(list.oldest_pending("1"), linear.oldest_pending("1"));
    EXPECT_EQ(list.oldest_pending("2"), linear.oldest_pending("2"));
    EXPECT_EQ(list.first_match("2", "/y"), linear.first_match("2", "/y"));
    EXPECT_EQ(list.first_match("1", "/x"), npos);
}

}  // namespace
}  // namespace vorlane
