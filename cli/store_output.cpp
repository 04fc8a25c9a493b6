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
    auto writer = std::make_unique<store::Writer>(*path_);
    std::vector<store::Source> sources;
    sources.reserve(inputs.size());
    for (const auto& in : inputs)
        sources.push_back(store::describe_source(in));
    writer->set_run(command, raw, sources);
    batch_.reserve(hand_over);
    store::WriterThread::Options options;
    options.queue_limit = hand_over * queue_limit;
    thread_ = std::make_unique<store::WriterThread>(std::move(writer), std::move(options));
}

StoreOutput::~StoreOutput() {
    // A run that failed keeps what it had read, as when each record went in at once.
    if (thread_ && !failed_) {
        try {
            push();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor cannot report
        }
    }
}

void StoreOutput::record(const HttpRecord& r) {
    if (!thread_ || failed_)
        return;
    batch_.push_back(r);
    if (batch_.size() >= hand_over)
        push();
}

void StoreOutput::push() {
    if (batch_.empty())
        return;
    if (!thread_->push(std::move(batch_)))
        failed_ = true;
    batch_ = {};
    batch_.reserve(hand_over);
}

void StoreOutput::finish(const UrlTable& table, const json::Value& after,
                         const SessionList* sessions, const AttackLog& attacks,
                         const Panels* panels, const json::Value& summary) {
    if (!thread_)
        return;
    if (!failed_)
        push();
    std::string error;
    std::unique_ptr<store::Writer> writer = thread_->finish(error);
    thread_.reset();
    if (writer) {
        try {
            writer->commit();
            writer->set_table(table, after, sessions);
            writer->set_outcomes(attacks);
            if (panels)
                writer->set_panels(*panels);
            writer->finish(summary);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    writer.reset();
    if (!error.empty())
        throw IoError("the store was not finished: " + error);
}

}  // namespace vorlane::cli
