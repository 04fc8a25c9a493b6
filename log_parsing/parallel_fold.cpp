// SPDX-License-Identifier: Apache-2.0
#include "log_parsing/parallel_fold.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace vorlane::lumeno::detail {

namespace {

// Where one range in flight stands, under the lock.
struct RangeState {
    bool folded = false;
    unsigned merged = 0;  // parts merged
    std::exception_ptr error;
};

// Who waits for what, each on its own condition: a change wakes only the threads it concerns,
// not every worker and lane of the run (hundreds of ranges make thousands of changes).
struct Wakeups {
    std::condition_variable work;   // workers: a range was read
    std::condition_variable lanes;  // lanes: a range was taken
    std::condition_variable owner;  // the caller's thread: a range was folded or merged

    void all() {
        work.notify_all();
        lanes.notify_all();
        owner.notify_all();
    }
};

// Every exit from a run, a throw included, stops and joins its threads.
struct Join {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    Wakeups& wake;
    bool& closing;
    std::atomic<std::size_t>& fold_end;

    void operator()() {
        {
            std::lock_guard lock(mutex);
            closing = true;
            fold_end.store(0);
        }
        wake.all();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    ~Join() { (*this)(); }
};

}  // namespace

FoldEnd run_parallel_fold(const FoldPlan& plan, const FoldSteps& steps) {
    const unsigned workers = std::max(1u, plan.workers);
    const unsigned parts = part_count(plan);
    const unsigned lanes = std::min(std::max(1u, plan.lanes), parts);
    const std::size_t capacity = std::max<std::size_t>(1, in_flight_limit(plan));
    const std::size_t queue_limit = plan.max_queued ? plan.max_queued : capacity;

    std::mutex mutex;
    Wakeups wake;
    // Under the lock:
    std::vector<RangeState> ring(capacity);  // range i at i % capacity
    std::size_t base = 0;                    // the oldest range not yet released
    std::size_t produced = 0;                // ranges read
    std::size_t next_take = 0;
    std::size_t merge_end = 0;  // lanes merge the ranges before it: those taken
    std::vector<std::size_t> part_next(parts, 0);
    std::vector<char> part_busy(parts, 0);  // a lane is merging it
    std::deque<std::size_t> queue;          // read, waiting for a worker
    bool closing = false;
    bool halted = false;         // cancelled or failed: nothing more is taken
    std::exception_ptr failure;  // of the last range taken, or of its take or progress
    std::exception_ptr lane_failure;
    // Read without the lock by the folds, through FoldStop.
    std::atomic<std::size_t> first_failed{SIZE_MAX};
    std::atomic<std::size_t> fold_end{SIZE_MAX};
    auto state = [&](std::size_t index) -> RangeState& { return ring[index % capacity]; };

    std::vector<std::thread> threads;
    Join join{threads, mutex, wake, closing, fold_end};
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            while (true) {
                std::size_t index;
                bool unblocked;
                {
                    std::unique_lock lock(mutex);
                    wake.work.wait(lock, [&] { return closing || !queue.empty(); });
                    if (closing)
                        return;
                    index = queue.front();
                    queue.pop_front();
                    unblocked = queue.size() + 1 == queue_limit;
                }
                if (unblocked)  // the reader waits for room in the queue
                    wake.owner.notify_one();
                std::exception_ptr error;
                try {
                    steps.fold(index, FoldStop(index, first_failed, fold_end));
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    std::size_t seen = first_failed.load();
                    while (index < seen && !first_failed.compare_exchange_weak(seen, index)) {
                    }
                }
                {
                    std::lock_guard lock(mutex);
                    state(index).folded = true;
                    state(index).error = error;
                }
                wake.owner.notify_one();
            }
        });
    // For lane `lane`, the free part with the oldest range waiting (the next range to release
    // waits for it), its own parts (part % lanes == lane) first; another lane's part only once
    // that lane has fallen behind on it. A part merged where its table was allocated frees into
    // that thread's heap, not into another thread's under its lock. `parts` when none waits.
    // Under the lock.
    const auto waiting_part = [&](unsigned lane) {
        unsigned best = parts;
        bool best_own = false;
        for (unsigned p = 0; p < parts; ++p) {
            const bool own = p % lanes == lane;
            if (part_busy[p] || part_next[p] + (own ? 0 : 1) >= merge_end)
                continue;
            if (best == parts || (own && !best_own) ||
                (own == best_own && part_next[p] < part_next[best])) {
                best = p;
                best_own = own;
            }
        }
        return best;
    };
    for (unsigned lane = 0; lane < lanes; ++lane)
        threads.emplace_back([&, lane] {
            while (true) {
                unsigned part = parts;
                std::size_t index, end;
                {
                    std::unique_lock lock(mutex);
                    wake.lanes.wait(
                        lock, [&] { return closing || (part = waiting_part(lane)) != parts; });
                    if (closing)
                        return;
                    part_busy[part] = 1;
                    index = part_next[part];
                    end = merge_end;
                }
                // Every range of the part taken by now, then the part is free again.
                for (; index < end; ++index) {
                    try {
                        if (steps.merge)
                            steps.merge(part, index);
                    } catch (...) {
                        {
                            std::lock_guard lock(mutex);
                            if (!lane_failure)
                                lane_failure = std::current_exception();
                            fold_end.store(0);
                        }
                        wake.owner.notify_one();
                        return;
                    }
                    bool released, more = false;
                    {
                        std::lock_guard lock(mutex);
                        released = ++state(index).merged == parts;
                        part_next[part] = index + 1;
                        if (index + 1 == end) {
                            part_busy[part] = 0;
                            // Taken meanwhile: its own lane may have found it busy.
                            more = end < merge_end;
                        }
                    }
                    if (released)  // the caller's thread waits for whole ranges only
                        wake.owner.notify_one();
                    if (more)
                        wake.lanes.notify_all();
                }
            }
        });

    const auto cancelled = [&] { return plan.cancel && plan.cancel->load(); };
    const auto halt = [&] {  // under the lock
        halted = true;
        fold_end.store(merge_end);
    };
    ProgressGate gate(plan.progress_interval);

    // Takes the folded ranges in order and releases the merged ones. Returns true once the run is
    // over (cancelled, failed, or everything read merged when until_done), false when another
    // range may be read.
    auto settle = [&](bool until_done) {
        std::unique_lock lock(mutex);
        while (true) {
            if (lane_failure)
                return true;
            if (!halted && cancelled())
                halt();
            while (!halted && next_take < produced && state(next_take).folded) {
                const std::size_t index = next_take;
                std::exception_ptr error = state(index).error;
                lock.unlock();  // only this thread moves next_take
                try {
                    if (steps.take)
                        steps.take(index);
                } catch (...) {
                    if (!error)
                        error = std::current_exception();
                }
                lock.lock();
                next_take = merge_end = index + 1;  // the lanes may merge it now
                wake.lanes.notify_all();
                if (!error && plan.progress && gate.due()) {
                    lock.unlock();
                    try {
                        plan.progress();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    lock.lock();
                }
                if (error) {
                    failure = error;
                    halt();
                } else if (cancelled()) {
                    halt();
                }
            }
            std::size_t merged_to = base;
            while (merged_to < next_take && state(merged_to).merged == parts)
                ++merged_to;
            if (merged_to > base) {
                lock.unlock();  // no other thread touches a range whose parts are all merged
                if (steps.release)
                    for (std::size_t i = base; i < merged_to; ++i)
                        steps.release(i);
                lock.lock();
                for (; base < merged_to; ++base)
                    state(base) = RangeState{};
                continue;
            }
            const bool merged = std::all_of(part_next.begin(), part_next.end(),
                                            [&](std::size_t next) { return next == merge_end; });
            if (merged && (halted || (until_done && next_take == produced)))
                return halted;
            if (!until_done && !halted && produced - base < capacity && queue.size() < queue_limit)
                return false;
            if (lane_failure)  // set while a take had the lock released
                return true;
            if (plan.cancel)  // a cancel from another thread wakes nobody
                wake.owner.wait_for(lock, std::chrono::milliseconds(20));
            else
                wake.owner.wait(lock);
        }
    };

    std::exception_ptr read_error;
    bool over = false;
    while (!(over = settle(false))) {
        bool more;
        try {
            more = steps.read(produced);
        } catch (...) {
            read_error = std::current_exception();
            break;
        }
        if (!more)
            break;
        {
            std::lock_guard lock(mutex);
            queue.push_back(produced);
            ++produced;
        }
        wake.work.notify_one();
    }
    if (!over)
        settle(true);
    join();

    if (lane_failure)
        std::rethrow_exception(lane_failure);
    if (failure)
        std::rethrow_exception(failure);
    if (halted)
        return FoldEnd::cancelled;
    if (read_error)
        std::rethrow_exception(read_error);
    return FoldEnd::finished;
}

}  // namespace vorlane::lumeno::detail
