// SPDX-License-Identifier: Apache-2.0
#pragma once
// --store FILE of the analysis commands: the store is written as the run goes (records in
// batches), then the table, the attacks with their answers, a log's panels and the summary. A
// failed write stops the store, not the run; the command reports it when the run is over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "model/error.h"
#include "model/json.h"
#include "store/vorlane_store.h"

namespace vorlane::cli {

class StoreOutput {
public:
    // Creates the store when the arguments name one; `inputs` are described (size, SHA-256).
    StoreOutput(const Args& args, const std::string& command, const std::vector<std::string>& raw,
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
    }

    bool active() const { return writer_ != nullptr; }

    void record(const HttpRecord& r) {
        if (!writer_ || error_)
            return;
        try {
            writer_->add(r);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    // The table, what follows it in the statistics file, the session list, the attacks, a
    // log's panels (or null) and the summary; throws the first error of the store, which is
    // then left incomplete.
    void finish(const UrlTable& table, const json::Value& after, const SessionList* sessions,
                const AttackLog& attacks, const Panels* panels, const json::Value& summary) {
        if (!writer_)
            return;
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

private:
    std::optional<std::string> path_;
    std::unique_ptr<store::Writer> writer_;
    std::optional<std::string> error_;
};

}  // namespace vorlane::cli
