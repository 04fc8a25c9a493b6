// SPDX-License-Identifier: Apache-2.0
#include "store/writer_thread.h"

namespace vorlane::store {

WriterThread::WriterThread(std::unique_ptr<Writer> writer, Options options)
    : writer_(std::move(writer)), options_(std::move(options)), thread_([this] { loop(); }) {
    try {
        for (unsigned i = 0; i < options_.encoders; ++i)
            encoders_.emplace_back([this] { encode_loop(); });
    } catch (...) {
        stop();
        throw;
    }
}

WriterThread::~WriterThread() {
    stop();
}

bool WriterThread::push(std::vector<HttpRecord> records) {
    auto batch = std::make_shared<Batch>();
    batch->records = std::move(records);
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queued_ < options_.queue_limit || !error_.empty(); });
        if (!error_.empty())
            return false;
        queued_ += batch->records.size();
        if (encoders_.empty()) {
            // No one makes the blobs ahead: the batch is the writer's as it is.
            batch->ready = true;
            ++taken_;
        }
        queue_.push_back(std::move(batch));
    }
    if (encoders_.empty())
        ready_.notify_one();
    else
        work_.notify_one();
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
    work_.notify_all();
    ready_.notify_one();
    for (std::thread& t : encoders_)
        if (t.joinable())
            t.join();
    if (thread_.joinable())
        thread_.join();
}

void WriterThread::commit() {
    writer_->commit();
    uncommitted_ = 0;
    if (options_.committed)
        options_.committed(writer_->records());
}

void WriterThread::encode_loop() {
    std::unique_ptr<RecordEncoder> encoder;
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return taken_ < queue_.size() || closing_; });
            if (taken_ >= queue_.size())
                return;  // closing, and every batch is taken
            batch = queue_[taken_++];
        }
        try {
            if (!encoder)
                encoder = std::make_unique<RecordEncoder>();
            batch->encoded.resize(batch->records.size());
            for (std::size_t i = 0; i < batch->records.size(); ++i)
                encoder->encode(batch->records[i], batch->encoded[i]);
            // The blobs stand for these now; the queue holds them compressed.
            for (HttpRecord& r : batch->records) {
                r.headers = Headers();
                r.file_data.reset();
                r.body_findings = {};
                r.body_scan_note.reset();
            }
        } catch (const std::exception&) {
            // The writer makes the blobs itself and meets the error, which gives the store up.
            batch->encoded.clear();
        }
        {
            const std::lock_guard lock(mutex_);
            batch->ready = true;
        }
        ready_.notify_one();
    }
}

void WriterThread::write_batch(Batch& batch) {
    const bool encoded = batch.encoded.size() == batch.records.size();
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
        if (uncommitted_++ == 0)
            oldest_ = Clock::now();
        if (encoded)
            writer_->add(std::move(batch.records[i]), std::move(batch.encoded[i]));
        else
            writer_->add(batch.records[i]);
        if (uncommitted_ >= options_.batch)
            commit();
    }
}

void WriterThread::loop() {
    const bool paced = options_.pause.count() > 0;
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            auto ready = [this] {
                return (!queue_.empty() && queue_.front()->ready) || (closing_ && queue_.empty());
            };
            const bool waited = uncommitted_ == 0 || !paced
                                    ? (ready_.wait(lock, ready), true)
                                    : ready_.wait_until(lock, oldest_ + options_.pause, ready);
            if (!waited) {
                // A pause: the rows waiting go out now.
                lock.unlock();
                if (!guarded([this] { commit(); }))
                    return;
                continue;
            }
            if (queue_.empty())
                return;  // closing: the run commits the rest itself
            batch = std::move(queue_.front());
            queue_.pop_front();
            --taken_;
            queued_ -= batch->records.size();
        }
        room_.notify_one();
        const bool written = guarded([&] {
            write_batch(*batch);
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
            taken_ = 0;
            queued_ = 0;
        }
        room_.notify_all();
        if (options_.failed)
            options_.failed(error_);
        return false;
    }
}

}  // namespace vorlane::store
