// SPDX-License-Identifier: Apache-2.0
#pragma once
// A store written on a thread of its own beside the run: the run hands over its records and
// waits only when too many are queued, so memory stays flat and the disk work overlaps the
// dissector's. A few threads ahead of the writer make the rows' blobs (headers, packed and
// compressed bodies), batch by batch, so the writer only binds them and the order stays that of
// the run. The first failed write gives the store up, never the run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/vorlane_store.h"

namespace vorlane::store {

class [[gnu::visibility("default")]] WriterThread {
public:
    using Committed = std::function<void(std::int64_t records)>;   // on the writer's thread
    using Failed = std::function<void(const std::string& error)>;  // on the writer's thread

    // Enough to keep ahead of the writer: zstd and the packing cost about as much as SQLite.
    static constexpr unsigned default_encoders = 3;

    struct Options {
        std::size_t batch = Writer::default_batch;  // records per transaction
        std::size_t queue_limit = 5000;             // records queued before the run waits
        // The longest a record waits for its commit (zero: only whole batches are committed
        // before the end), so a reader beside the writer sees the rows soon.
        std::chrono::milliseconds pause{0};
        // Threads making the blobs ahead of the writer (0: the writer makes them itself).
        unsigned encoders = default_encoders;
        Committed committed;
        Failed failed;
    };

    WriterThread(std::unique_ptr<Writer> writer, Options options);
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;
    // Writes what is queued, then lets the writer go (the store stays incomplete).
    ~WriterThread();

    // Queues the records; false (and nothing queued) once the store has failed.
    bool push(std::vector<HttpRecord> records);

    // Waits until every queued record is written and hands the writer back; nullptr, with
    // `error` set, when the store failed.
    std::unique_ptr<Writer> finish(std::string & error);

private:
    using Clock = std::chrono::steady_clock;

    // A batch as the run handed it over and, once `ready`, the blobs of its records (whose
    // headers and bodies are then dropped: the writer needs only the blobs).
    struct Batch {
        std::vector<HttpRecord> records;
        std::vector<EncodedRecord> encoded;
        bool ready = false;
    };

    void stop();
    void commit();
    void loop();
    void encode_loop();
    void write_batch(Batch & batch);
    template <class F>
    bool guarded(F write);

    std::unique_ptr<Writer> writer_;
    Options options_;
    std::size_t uncommitted_ = 0;  // records added since the last commit (this thread's)
    Clock::time_point oldest_;     // when the first of them was added
    std::mutex mutex_;
    // ready_: the writer waits for the oldest batch; work_: encoders for one to take.
    std::condition_variable ready_, room_, work_;
    std::deque<std::shared_ptr<Batch>> queue_;  // oldest first
    std::size_t taken_ = 0;   // batches at the front of queue_ an encoder has taken
    std::size_t queued_ = 0;  // records in queue_
    bool closing_ = false;
    std::string error_;
    std::vector<std::thread> encoders_;
    std::thread thread_;  // last: starts once the rest is there
};

}  // namespace vorlane::store
