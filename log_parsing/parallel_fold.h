// SPDX-License-Identifier: Apache-2.0
#pragma once
// Folds the ranges of a file on worker threads and hands the results on in file order, so that
// what the merges build is what one thread folding the ranges one after the other would build.
// Internal to lumeno.
//
// The caller's thread reads the ranges, takes each result in file order and reports progress;
// worker threads fold; merge lanes (threads too) merge the parts of every result, each part in
// file order and by one lane at a time. With more parts than lanes, a lane takes
// whichever part waits longest, so a part that gets more work than the others (the one holding
// a log's busiest path) does not hold every other lane's ranges back. A run stops on a cancel
// flag, on the first failure in file order, or when everything read is merged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vorlane::lumeno::detail {

// What a fold may ask between lines: whether the run still needs its range. Once an earlier
// range has failed or the run has stopped, the result is dropped, so the fold may end early.
class FoldStop {
public:
    FoldStop(std::size_t index, const std::atomic<std::size_t>& first_failed,
             const std::atomic<std::size_t>& end)
        : index_(index), first_failed_(first_failed), end_(end) {}
    bool requested() const {
        return index_ > first_failed_.load(std::memory_order_relaxed) ||
               index_ >= end_.load(std::memory_order_relaxed);
    }

private:
    std::size_t index_;
    const std::atomic<std::size_t>& first_failed_;
    const std::atomic<std::size_t>& end_;
};

// At most one "due" per interval, the first one interval after construction; a zero interval
// makes every call due.
class ProgressGate {
public:
    explicit ProgressGate(std::chrono::milliseconds interval)
        : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}
    bool due() {
        if (interval_.count() <= 0)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_)
            return false;
        next_ = now + interval_;
        return true;
    }

private:
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point next_;
};

struct FoldPlan {
    unsigned workers = 1;           // threads that fold
    unsigned lanes = 1;             // threads that merge
    unsigned parts = 0;             // parts of every result, each merged on its own; 0: lanes
    std::size_t max_in_flight = 0;  // ranges read and not yet merged; 0: 3 per worker
    // Ranges read and not yet folding (each holds its text); 0: as many as max_in_flight.
    std::size_t max_queued = 0;
    // Polled on the caller's thread between results (from any thread it may become true).
    const std::atomic<bool>* cancel = nullptr;
    // Called on the caller's thread after a result is taken, at most once per interval (0:
    // after every result). An exception from it ends the run as a failure.
    std::function<void()> progress;
    std::chrono::milliseconds progress_interval{0};
};

enum class FoldEnd { finished, cancelled };

// The steps of a run, by range index (0, 1, ... in file order).
struct FoldSteps {
    // Caller's thread: reads range `index`; false when there is none. An exception ends the
    // reading: the ranges before are still folded, taken and merged, then it is rethrown
    // unless the run was cancelled or an earlier range failed.
    std::function<bool(std::size_t index)> read;
    // A worker thread. An exception fails the range: what it had folded is still taken and
    // merged, later ranges are dropped, and the exception is rethrown on the caller's thread.
    std::function<void(std::size_t index, const FoldStop& stop)> fold;
    // Caller's thread, in file order, before any lane merges the range. An exception ends the
    // run as a failure after this range is merged.
    std::function<void(std::size_t index)> take;
    // Part `part` of range `index`, on a lane: a part's ranges in file order, one at a time;
    // different parts at once, so each touches only its own. An exception ends the run as a
    // failure.
    std::function<void(unsigned part, std::size_t index)> merge;
    // Caller's thread, once every part of a range is taken and merged.
    std::function<void(std::size_t index)> release;
};

inline unsigned part_count(const FoldPlan& plan) {
    return plan.parts ? plan.parts : (plan.lanes ? plan.lanes : 1);
}

inline std::size_t in_flight_limit(const FoldPlan& plan) {
    const std::size_t workers = plan.workers ? plan.workers : 1;
    return plan.max_in_flight ? plan.max_in_flight : 3 * workers;
}

// Runs the steps; at most in_flight_limit(plan) ranges are read and not yet released. Every
// thread it starts has ended when it returns or throws. The first failure in file order is
// rethrown as it was thrown.
[[gnu::visibility("default")]] FoldEnd run_parallel_fold(const FoldPlan& plan,
                                                         const FoldSteps& steps);

// The same over typed ranges and results, each kept until every part of it is merged:
//   read(Task&) -> bool                       fills the next range; false at the end
//   fold(Task&, Result&, const FoldStop&)     the task is freed when the fold returns
//   take(std::size_t index, Result&)
//   merge(unsigned part, std::size_t index, Result&)
template <class Task, class Result, class Read, class Fold, class Take, class Merge>
FoldEnd parallel_fold(const FoldPlan& plan, Read&& read, Fold&& fold, Take&& take, Merge&& merge) {
    struct Slot {
        std::optional<Task> task;
        std::optional<Result> result;
    };
    // A ring: the scheduler reads range i only once range i - size is released.
    std::vector<Slot> slots(in_flight_limit(plan));
    auto at = [&](std::size_t index) -> Slot& { return slots[index % slots.size()]; };
    FoldSteps steps;
    steps.read = [&](std::size_t index) {
        Slot& slot = at(index);
        slot.result.emplace();
        return read(slot.task.emplace());
    };
    steps.fold = [&](std::size_t index, const FoldStop& stop) {
        Slot& slot = at(index);
        Task task = std::move(*slot.task);
        slot.task.reset();
        fold(task, *slot.result, stop);
    };
    steps.take = [&](std::size_t index) { take(index, *at(index).result); };
    steps.merge = [&](unsigned part, std::size_t index) { merge(part, index, *at(index).result); };
    steps.release = [&](std::size_t index) { at(index).result.reset(); };
    return run_parallel_fold(plan, steps);
}

}  // namespace vorlane::lumeno::detail
