// SPDX-License-Identifier: Apache-2.0
#include "cli/store_output.h"

namespace vorlane::cli {

StoreOutput::StoreOutput(const Args& args, const std::string& command,
                         const std::vector<std::string>& raw,
                         const std::vector<std::string>& inputs)
    : path_(args.option("--store")), command_(command), raw_(raw) {
    if (!path_)
        return;
    if (*path_ == "-")
        throw UsageError{"--store needs a file, not standard output"};
    auto writer = std::make_unique<store::Writer>(*path_);
    std::vector<store::Source> named;
    named.reserve(inputs.size());
    for (const auto& in : inputs)
        named.push_back(store::Source{in, std::nullopt, std::nullopt});
    writer->set_run(command, raw, named);
    // Hashing a large capture takes about a second: on a core of its own while the run goes.
    sources_ = std::async(std::launch::async, [inputs] {
        std::vector<store::Source> described;
        described.reserve(inputs.size());
        for (const auto& in : inputs)
            described.push_back(store::describe_source(in));
        return described;
    });
    store::WriterThread::Options options;
    options.queue_limit = queue_limit;
    thread_ = std::make_unique<store::WriterThread>(std::move(writer), std::move(options));
}

// A run that failed keeps what it had read: the writer's thread writes what is queued.
StoreOutput::~StoreOutput() = default;

void StoreOutput::take(std::vector<HttpRecord>& records) {
    if (!thread_ || failed_ || records.empty())
        return;
    if (!thread_->push(std::move(records)))
        failed_ = true;
    records.clear();
}

void StoreOutput::finish(const UrlTable& table, const json::Value& after,
                         const SessionList* sessions, const AttackLog& attacks,
                         const Panels* panels, const json::Value& summary) {
    if (!thread_)
        return;
    // The table's blobs are made while the writer's thread writes the last records.
    const store::EncodedTable encoded = store::encode_table(table, after);
    std::string error;
    std::unique_ptr<store::Writer> writer = thread_->finish(error);
    thread_.reset();
    if (writer) {
        try {
            writer->commit();
            writer->set_run(command_, raw_, sources_.get());
            writer->set_table(table, encoded, sessions);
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
