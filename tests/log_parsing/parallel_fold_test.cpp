// SPDX-License-Identifier: Apache-2.0
// The fold scheduler on its own, with folds that count bytes: results reach the caller and each
// part of them its merge in file order however uneven the work, the first failure in file order
// is rethrown on the caller's thread, and a cancel keeps a gap-free prefix.

#include "log_parsing/parallel_fold.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "model/error.h"
#include "tests/support/test_support.h"

namespace vorlane::lumeno::detail {
namespace {

using namespace std::chrono_literals;

// Ranges of uneven sizes, some of them slow to fold.
std::vector<std::string> make_ranges(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(rng() % 300, static_cast<char>('a' + rng() % 26));
    return out;
}

// What one range folds to: its byte count, and per part the bytes merged as that part (the
// letters whose code modulo the part count is the part).
struct Counted {
    std::size_t bytes = 0;
    std::vector<std::string> parts;
};

// What a run saw, each vector written by one thread only.
struct Seen {
    std::vector<std::size_t> taken;
    std::vector<std::size_t> bytes;
    std::vector<std::vector<std::size_t>> merged;  // per part
    std::vector<std::string> part_text;            // per part
    bool took_on_caller = true;                    // take and progress
    bool merged_after_take = true;
    bool one_lane_per_part = true;  // no part merged on two lanes at once
    std::size_t progress_calls = 0;
    FoldEnd end = FoldEnd::finished;
    std::string error;
};

struct FoldCase {
    FoldPlan plan;
    std::vector<std::string> ranges;
    std::size_t read_fails_at = SIZE_MAX;
    std::size_t cancel_at = SIZE_MAX;  // the take of this range sets the cancel flag
    std::size_t slow_every = 5;        // these ranges sleep
};

Seen run(const FoldCase& fold_case) {
    const unsigned parts = part_count(fold_case.plan);
    Seen seen;
    seen.merged.resize(parts);
    seen.part_text.resize(parts);
    std::vector<std::atomic<bool>> merging(parts);
    std::atomic<bool> overlap{false};
    std::atomic<bool> cancel{false};
    FoldPlan plan = fold_case.plan;
    if (fold_case.cancel_at != SIZE_MAX)
        plan.cancel = &cancel;
    const auto caller = std::this_thread::get_id();
    if (plan.progress)
        plan.progress = [&] {
            ++seen.progress_calls;
            seen.took_on_caller = seen.took_on_caller && std::this_thread::get_id() == caller;
        };
    std::atomic<std::size_t> taken{0};
    std::size_t next = 0;
    try {
        seen.end = parallel_fold<std::string, Counted>(
            plan,
            [&](std::string& range) {
                if (next == fold_case.read_fails_at)
                    throw IoError("cannot read range " + std::to_string(next));
                if (next == fold_case.ranges.size())
                    return false;
                range = fold_case.ranges[next++];
                return true;
            },
            [&](std::string& range, Counted& out, const FoldStop&) {
                out.parts.resize(parts);
                for (const char c : range) {
                    ++out.bytes;
                    out.parts[static_cast<unsigned char>(c) % parts] += c;
                }
                if (range.size() % fold_case.slow_every == 0)
                    std::this_thread::sleep_for(2ms);
            },
            [&](std::size_t index, Counted& out) {
                seen.took_on_caller = seen.took_on_caller && std::this_thread::get_id() == caller;
                seen.taken.push_back(index);
                seen.bytes.push_back(out.bytes);
                taken.store(index + 1);
                if (index == fold_case.cancel_at)
                    cancel = true;
            },
            [&](unsigned part, std::size_t index, Counted& out) {
                if (merging[part].exchange(true))
                    overlap = true;
                if (index >= taken.load())
                    seen.merged_after_take = false;
                seen.merged[part].push_back(index);
                seen.part_text[part] += out.parts[part];
                if (index % 7 == 0)  // a slow merge, for another lane to overtake
                    std::this_thread::sleep_for(100us);
                merging[part] = false;
            });
    } catch (const std::exception& e) {
        seen.error = e.what();
    }
    seen.one_lane_per_part = !overlap;
    return seen;
}

std::vector<std::size_t> first(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = i;
    return out;
}

// What one thread folding the ranges one after the other gives.
void expect_sequential(const Seen& seen, const std::vector<std::string>& ranges, std::size_t n,
                       unsigned parts, const std::string& where) {
    EXPECT_TRUE(seen.took_on_caller) << where;
    EXPECT_TRUE(seen.merged_after_take) << where;
    EXPECT_TRUE(seen.one_lane_per_part) << where;
    EXPECT_EQ(seen.taken, first(n)) << where;
    std::vector<std::size_t> bytes;
    std::vector<std::string> text(parts);
    for (std::size_t i = 0; i < n; ++i) {
        bytes.push_back(ranges[i].size());
        for (const char c : ranges[i])
            text[static_cast<unsigned char>(c) % parts] += c;
    }
    EXPECT_EQ(seen.bytes, bytes) << where;
    for (unsigned part = 0; part < parts; ++part) {
        EXPECT_EQ(seen.merged[part], first(n)) << where << " part " << part;
        EXPECT_EQ(seen.part_text[part], text[part]) << where << " part " << part;
    }
}

TEST(ParallelFold, ResultsArriveInFileOrderHoweverUnevenTheWork) {
    const auto ranges = make_ranges(80, 1);
    struct Split {
        unsigned lanes, parts;  // parts 0: one per lane
    };
    for (const unsigned workers : {1u, 2u, 5u})
        for (const Split split : {Split{1, 0}, Split{3, 0}, Split{3, 7}, Split{4, 2}})
            for (const std::size_t in_flight : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
                const std::string where = "workers " + std::to_string(workers) + " lanes " +
                                          std::to_string(split.lanes) + " parts " +
                                          std::to_string(split.parts) + " in flight " +
                                          std::to_string(in_flight);
                FoldCase fold_case;
                fold_case.plan.workers = workers;
                fold_case.plan.lanes = split.lanes;
                fold_case.plan.parts = split.parts;
                fold_case.plan.max_in_flight = in_flight;
                fold_case.ranges = ranges;
                const Seen seen = run(fold_case);
                EXPECT_EQ(seen.end, FoldEnd::finished) << where;
                EXPECT_EQ(seen.error, "") << where;
                expect_sequential(seen, ranges, ranges.size(), part_count(fold_case.plan), where);
            }
    FoldCase none;
    none.plan.workers = 3;
    const Seen empty = run(none);
    EXPECT_EQ(empty.end, FoldEnd::finished);
    EXPECT_TRUE(empty.taken.empty());
}

// Ranges read and not yet released never pass the limit, nor those not yet folded the workers
// and the queue's limit, and each is released once, after it is taken and merged.
TEST(ParallelFold, KeepsABoundedNumberOfRangesInFlight) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        FoldPlan plan;
        plan.workers = 4;
        plan.lanes = 2;
        plan.max_in_flight = limit;
        plan.max_queued = 2;  // read, not yet handed to a worker
        std::atomic<std::size_t> folded{0};
        std::size_t most_unfolded = 0;
        std::size_t read = 0, released = 0, most = 0;
        std::atomic<std::size_t> taken{0};
        std::vector<std::atomic<int>> merges(60);
        bool in_order = true;
        FoldSteps steps;
        steps.read = [&](std::size_t index) {
            if (index != read || index == 60)
                return false;
            ++read;
            most = std::max(most, read - released);
            most_unfolded = std::max(most_unfolded, read - folded.load());
            return true;
        };
        steps.fold = [&](std::size_t index, const FoldStop&) {
            if (index % 3 == 0)
                std::this_thread::sleep_for(1ms);
            ++folded;
        };
        steps.take = [&](std::size_t index) { taken.store(index + 1); };
        steps.merge = [&](unsigned, std::size_t index) { ++merges[index]; };
        steps.release = [&](std::size_t index) {
            in_order =
                in_order && index == released && index < taken.load() && merges[index].load() == 2;
            ++released;
        };
        EXPECT_EQ(run_parallel_fold(plan, steps), FoldEnd::finished);
        EXPECT_EQ(read, 60u);
        EXPECT_EQ(released, 60u) << limit;
        EXPECT_LE(most, limit);
        EXPECT_LE(most_unfolded, std::min<std::size_t>(limit, 2 + 4)) << limit;  // + the workers'
        EXPECT_TRUE(in_order) << limit;
    }
}

TEST(ParallelFold, TheFirstFailureInFileOrderIsRethrownOnTheCallersThread) {
    const auto ranges = make_ranges(40, 2);
    struct Case {
        std::size_t fails_at;
        std::size_t later_fast_failure;  // fails at once, after the slow failure it must not pass
    };
    for (const Case c : {Case{0, SIZE_MAX}, Case{1, 3}, Case{17, 18}, Case{39, SIZE_MAX}})
        for (const unsigned workers : {1u, 4u}) {
            const std::string where =
                "fails at " + std::to_string(c.fails_at) + " workers " + std::to_string(workers);
            FoldPlan plan;
            plan.workers = workers;
            plan.lanes = 2;
            std::vector<std::size_t> taken, taken_bytes;
            std::vector<std::vector<std::size_t>> merged(2);
            std::size_t next = 0;
            std::string error;
            try {
                parallel_fold<std::size_t, std::size_t>(
                    plan,
                    [&](std::size_t& index) {
                        index = next;
                        return next++ < ranges.size();
                    },
                    [&](std::size_t& index, std::size_t& bytes, const FoldStop&) {
                        bytes = ranges[index].size() / 2;  // what it counted before it failed
                        if (index == c.later_fast_failure)
                            throw ParseError("range " + std::to_string(index) + " failed");
                        if (index == c.fails_at) {
                            std::this_thread::sleep_for(5ms);
                            throw ParseError("range " + std::to_string(index) + " failed");
                        }
                        bytes = ranges[index].size();
                    },
                    [&](std::size_t index, std::size_t& bytes) {
                        taken.push_back(index);
                        taken_bytes.push_back(bytes);
                    },
                    [&](unsigned lane, std::size_t index, std::size_t&) {
                        merged[lane].push_back(index);
                    });
                ADD_FAILURE() << where << ": nothing thrown";
            } catch (const ParseError& e) {
                error = e.what();
            }
            EXPECT_EQ(error, "range " + std::to_string(c.fails_at) + " failed") << where;
            // The failed range is taken and merged with what it had counted; nothing after it.
            EXPECT_EQ(taken, first(c.fails_at + 1)) << where;
            ASSERT_FALSE(taken_bytes.empty()) << where;
            EXPECT_EQ(taken_bytes.back(), ranges[c.fails_at].size() / 2) << where;
            EXPECT_EQ(merged[0], first(c.fails_at + 1)) << where;
            EXPECT_EQ(merged[1], first(c.fails_at + 1)) << where;
        }
}

TEST(ParallelFold, FailuresOfTheOtherSteps) {
    const auto ranges = make_ranges(30, 3);
    {  // A read error: every range before it counts, then it is rethrown.
        FoldCase fold_case;
        fold_case.plan.workers = 3;
        fold_case.ranges = ranges;
        fold_case.read_fails_at = 12;
        const Seen seen = run(fold_case);
        EXPECT_EQ(seen.error, "cannot read range 12");
        expect_sequential(seen, ranges, 12, 1, "read error");
    }
    {  // A progress callback that throws: the range before it is merged, nothing after.
        FoldPlan plan;
        plan.workers = 3;
        plan.progress_interval = 0ms;
        std::size_t calls = 0;
        plan.progress = [&] {
            if (++calls == 5)
                throw std::runtime_error("window closed");
        };
        std::size_t next = 0, last_merged = SIZE_MAX;
        std::vector<std::size_t> taken;
        EXPECT_THROW_MSG((parallel_fold<std::size_t, int>(
                             plan,
                             [&](std::size_t& index) {
                                 index = next;
                                 return next++ < ranges.size();
                             },
                             [](std::size_t&, int&, const FoldStop&) {},
                             [&](std::size_t index, int&) { taken.push_back(index); },
                             [&](unsigned, std::size_t index, int&) { last_merged = index; })),
                         std::runtime_error, "window closed");
        EXPECT_EQ(taken, first(5));
        EXPECT_EQ(last_merged, 4u);
    }
    {  // A merge that throws ends the run with its error.
        FoldPlan plan;
        plan.workers = 2;
        plan.lanes = 3;
        std::size_t next = 0;
        EXPECT_THROW_MSG((parallel_fold<std::size_t, int>(
                             plan,
                             [&](std::size_t& index) {
                                 index = next;
                                 return next++ < ranges.size();
                             },
                             [](std::size_t&, int&, const FoldStop&) {}, [](std::size_t, int&) {},
                             [](unsigned lane, std::size_t index, int&) {
                                 if (lane == 2 && index == 7)
                                     throw std::runtime_error("out of room");
                             })),
                         std::runtime_error, "out of room");
    }
}

// Once a range has failed, the folds of later ranges see a stop request.
TEST(ParallelFold, FoldsAfterAFailureAreAskedToStop) {
    FoldPlan plan;
    plan.workers = 4;
    plan.max_in_flight = 8;
    std::size_t next = 0;
    std::atomic<int> stopped_early{0};
    std::atomic<bool> another_started{false};
    EXPECT_THROW((parallel_fold<std::size_t, int>(
                     plan,
                     [&](std::size_t& index) {
                         index = next;
                         return next++ < 200;
                     },
                     [&](std::size_t& index, int&, const FoldStop& stop) {
                         if (index == 0) {
                             // Fails only once another fold runs: on a loaded machine the
                             // other workers may not have started before the run ends.
                             const auto give_up = std::chrono::steady_clock::now() + 10s;
                             while (!another_started && std::chrono::steady_clock::now() < give_up)
                                 std::this_thread::sleep_for(100us);
                             throw ParseError("first range failed");
                         }
                         another_started = true;
                         // Until the failure reaches the run: on a loaded machine the
                         // failing range may start long after the others.
                         const auto give_up = std::chrono::steady_clock::now() + 10s;
                         while (std::chrono::steady_clock::now() < give_up) {
                             if (stop.requested()) {
                                 ++stopped_early;
                                 return;
                             }
                             std::this_thread::sleep_for(100us);
                         }
                     },
                     [](std::size_t, int&) {}, [](unsigned, std::size_t, int&) {})),
                 ParseError);
    EXPECT_GT(stopped_early.load(), 0);
}

TEST(ParallelFold, CancelKeepsAGapFreePrefix) {
    const auto ranges = make_ranges(60, 4);
    for (const std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{58}})
        for (const unsigned workers : {1u, 4u}) {
            const std::string where =
                "cancel at " + std::to_string(at) + " workers " + std::to_string(workers);
            FoldCase fold_case;
            fold_case.plan.workers = workers;
            fold_case.plan.lanes = 2;
            fold_case.ranges = ranges;
            fold_case.cancel_at = at;
            const Seen seen = run(fold_case);
            EXPECT_EQ(seen.end, FoldEnd::cancelled) << where;
            EXPECT_EQ(seen.error, "") << where;
            expect_sequential(seen, ranges, at + 1, 2, where);
        }

    // From another thread, while the run goes on.
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> taken_count{0};
    FoldPlan plan;
    plan.workers = 3;
    plan.lanes = 2;
    plan.cancel = &cancel;
    std::thread canceller([&] {
        while (taken_count.load() < 10)
            std::this_thread::yield();
        cancel = true;
    });
    std::size_t next = 0;
    std::vector<std::size_t> taken;
    std::vector<std::vector<std::size_t>> merged(2);
    const FoldEnd end = parallel_fold<std::size_t, int>(
        plan,
        [&](std::size_t& index) {
            index = next;
            return next++ < 100000;
        },
        [](std::size_t&, int&, const FoldStop&) { std::this_thread::sleep_for(200us); },
        [&](std::size_t index, int&) {
            taken.push_back(index);
            taken_count.store(taken.size());
        },
        [&](unsigned lane, std::size_t index, int&) { merged[lane].push_back(index); });
    canceller.join();
    EXPECT_EQ(end, FoldEnd::cancelled);
    EXPECT_GE(taken.size(), 10u);
    EXPECT_LT(taken.size(), 100000u);
    EXPECT_EQ(taken, first(taken.size()));
    EXPECT_EQ(merged[0], taken);
    EXPECT_EQ(merged[1], taken);
}

TEST(ParallelFold, ProgressIsCalledOnTheCallersThreadAfterTakenResults) {
    const auto ranges = make_ranges(25, 5);
    for (const auto interval : {0ms, 3600000ms}) {
        FoldCase fold_case;
        fold_case.plan.workers = 3;
        fold_case.plan.progress = [] {};
        fold_case.plan.progress_interval = interval;
        fold_case.ranges = ranges;
        const Seen seen = run(fold_case);
        EXPECT_EQ(seen.progress_calls, interval.count() == 0 ? ranges.size() : 0u);
        expect_sequential(seen, ranges, ranges.size(), 1, "progress");
    }
}

}  // namespace
}  // namespace vorlane::lumeno::detail
