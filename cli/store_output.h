// SPDX-License-Identifier: Apache-2.0
#pragma once
// --store FILE of the analysis commands: the store is written as the run goes (records in
// batches, on a thread of its own, so the disk work overlaps the dissector's), then the table,
// the attacks with their answers, a log's panels and the summary. A failed write stops the
// store, not the run; the command reports it when the run is over.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "model/error.h"
#include "model/json.h"
#include "store/vorlane_store.h"
#include "store/writer_thread.h"

namespace vorlane::cli {

class StoreOutput {
public:
    // Records waiting for the writer's thread at most (the run's batches, as they come): memory
    // stays flat, and the run waits when the disk cannot keep up.
    static constexpr std::size_t queue_limit = 4096;

    // Creates the store when the arguments name one; `inputs` are described (size, SHA-256)
    // beside the run and written with the table, so the run starts at once.
    StoreOutput(const Args& args, const std::string& command, const std::vector<std::string>& raw,
                const std::vector<std::string>& inputs);
    StoreOutput(const StoreOutput&) = delete;
    StoreOutput& operator=(const StoreOutput&) = delete;
    ~StoreOutput();

    bool active() const { return thread_ != nullptr; }

    // Queues the records, moved from `records` (no copy on the run's thread); nothing once the
    // store has failed.
    void take(std::vector<HttpRecord>& records);

    // The table, what follows it in the statistics file, the session list, the attacks, a
    // log's panels (or null) and the summary; throws the first error of the store, which is
    // then left incomplete.
    void finish(const UrlTable& table, const json::Value& after, const SessionList* sessions,
                const AttackLog& attacks, const Panels* panels, const json::Value& summary);

private:
    std::optional<std::string> path_;
    std::string command_;
    std::vector<std::string> raw_;
    std::future<std::vector<store::Source>> sources_;
    std::unique_ptr<store::WriterThread> thread_;
    bool failed_ = false;  // the store was given up
};

}  // namespace vorlane::cli
