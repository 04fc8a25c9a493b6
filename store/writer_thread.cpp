// SPDX-License-Identifier: Apache-2.0
#include "store/writer_thread.h"

namespace vorlane::store {

WriterThread::WriterThread(std::unique_ptr<Writer> writer, Options options)
    : writer_(std::move(writer)), options_(std::move(options)), thread_([this] { loop(); }) {}

WriterThread::~WriterThread() {
    stop();
}

bool WriterThread::push(std::vector<HttpRecord> records) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queued_ < options_.queue_limit || !error_.empty(); });
    if (!error_.empty())
        return false;
    queued_ += records.size();
    queue_.push_back(std::move(records));
    ready_.notify_one();
    return true;
}

std::unique_ptr<Writer> WriterThread::finish(std::string& error) {
    stop();
    if (!error_.empty()) {
        error = error_;
        return nullptr;
    }
    return std::move(writer_);
}

void WriterThread::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void WriterThread::commit() {
    writer_->commit();
    uncommitted_ = 0;
    if (options_.committed)
        options_.committed(writer_->records());
}

void WriterThread::loop() {
    const bool paced = options_.pause.count() > 0;
    for (;;) {
        std::vector<HttpRecord> batch;
        {
            std::unique_lock lock(mutex_);
            auto ready = [this] { return !queue_.empty() || closing_; };
            const bool waited = uncommitted_ == 0 || !paced
                                    ? (ready_.wait(lock, ready), true)
                                    : ready_.wait_until(lock, oldest_ + options_.pause, ready);
            if (queue_.empty() && (closing_ || !waited)) {
                // Closing: the run commits the rest itself. A pause: the rows go out now.
                if (closing_)
                    return;
                lock.unlock();
                if (!guarded([this] { commit(); }))
                    return;
                continue;
            }
            batch = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= batch.size();
        }
        room_.notify_one();
        const bool written = guarded([&] {
            for (const HttpRecord& r : batch) {
                if (uncommitted_++ == 0)
                    oldest_ = Clock::now();
                writer_->add(r);
                if (uncommitted_ >= options_.batch)
                    commit();
            }
            if (paced && uncommitted_ > 0 && Clock::now() - oldest_ >= options_.pause)
                commit();
        });
        if (!written)
            return;
    }
}

// Runs a write; on a failure the store is given up and false returned.
template <class F>
bool WriterThread::guarded(F write) {
    try {
        write();
        return true;
    } catch (const std::exception& e) {
        {
            const std::lock_guard lock(mutex_);
            error_ = e.what();
            queue_.clear();
            queued_ = 0;
        }
        room_.notify_all();
        if (options_.failed)
            options_.failed(error_);
        return false;
    }
}

}  // namespace vorlane::store
