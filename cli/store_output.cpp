// SPDX-License-Identifier: Apache-2.0
#include "cli/store_output.h"

namespace vorlane::cli {

StoreOutput::StoreOutput(const Args& args, const std::string& command,
                         const std::vector<std::string>& raw,
                         const std::vector<std::string>& inputs)
    : path_(args.option("--store")) {
    if (!path_)
        return;
    if (*path_ == "-")
        throw UsageError{"--store needs a file, not standard output"};
    writer_ = std::make_unique<store::Writer>(*path_);
    std::vector<store::Source> sources;
    sources.reserve(inputs.size());
    for (const auto& in : inputs)
        sources.push_back(store::describe_source(in));
    writer_->set_run(command, raw, sources);
    batch_.reserve(hand_over);
    thread_ = std::thread([this] { loop(); });
}

StoreOutput::~StoreOutput() {
    // A run that failed keeps what it had read, as when each record went in at once.
    if (writer_ && !failed_) {
        try {
            push();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report
        }
    }
    stop();
}

void StoreOutput::record(const HttpRecord& r) {
    if (!writer_ || failed_)
        return;
    batch_.push_back(r);
    if (batch_.size() >= hand_over)
        push();
}

void StoreOutput::push() {
    if (batch_.empty())
        return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < queue_limit || error_; });
    if (error_) {
        failed_ = true;
        batch_.clear();
        return;
    }
    queue_.push_back(std::move(batch_));
    batch_ = {};
    batch_.reserve(hand_over);
    ready_.notify_one();
}

void StoreOutput::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void StoreOutput::loop() {
    for (;;) {
        std::vector<HttpRecord> batch;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (queue_.empty())
                return;
            batch = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        try {
            for (const HttpRecord& r : batch)
                writer_->add(r);
        } catch (const std::exception& e) {
            const std::lock_guard lock(mutex_);
            error_ = e.what();
            queue_.clear();
            room_.notify_all();
            return;
        }
    }
}

void StoreOutput::finish(const UrlTable& table, const json::Value& after,
                         const SessionList* sessions, const AttackLog& attacks,
                         const Panels* panels, const json::Value& summary) {
    if (!writer_)
        return;
    if (!failed_)
        push();
    stop();
    if (!error_) {
        try {
            writer_->commit();
            writer_->set_table(table, after, sessions);
            writer_->set_outcomes(attacks);
            if (panels)
                writer_->set_panels(*panels);
            writer_->finish(summary);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    writer_.reset();
    if (error_)
        throw IoError("the store was not finished: " + *error_);
}

}  // namespace vorlane::cli
