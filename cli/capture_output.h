// SPDX-License-Identifier: Apache-2.0
#pragma once
// The outputs the two capture commands (capture, packets) share: the main output (-o), one JSON
// line per record (--records), the URL statistics (--stats), and with --json one document that
// holds the records as they come, the URL table and the summary.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.h"
#include "model/json.h"
#include "model/json_stream.h"

namespace vorlane::cli {

class CaptureOutput {
public:
    // Opens every output the arguments name; with --json, starts the document for `capture`.
    CaptureOutput(const Args& args, bool as_json, const std::string& capture)
        : as_json_(as_json),
          records_path_(args.option("--records")),
          stats_path_(args.option("--stats")),
          out_(args.option("-o"), as_json ? Output::Form::data : Output::Form::text) {
        if (records_path_)
            records_ = std::make_unique<Output>(records_path_);
        if (stats_path_)
            stats_ = std::make_unique<Output>(stats_path_);
        // With records or statistics on standard output the summary moves to standard error.
        const bool stdout_taken =
            (records_path_ && *records_path_ == "-") || (stats_path_ && *stats_path_ == "-");
        summary_ = !as_json && stdout_taken && !args.option("-o") ? &std::cerr : &out_.stream();
        if (as_json)
            out_.stream() << "{\"file\":" << json::dump(json::Value(capture)) << ",\"records\":[";
    }

    std::ostream& out() { return out_.stream(); }
    std::ostream& summary() { return *summary_; }
    // Whether records are written at all, so a command can skip building their lines.
    bool wants_records() const { return records_ || as_json_; }
    // Records go to standard output as they come with --json, or with --records -.
    bool records_on_stdout() {
        return (as_json_ && out_.to_stdout()) || (records_path_ && *records_path_ == "-");
    }

    void record(const HttpRecord& r) {
        if (!wants_records())
            return;
        line_.clear();
        json::append_record_line(line_, r);
        if (records_)
            records_->stream() << line_ << '\n';
        if (as_json_) {
            out_.stream() << (first_record_ ? "\n" : ",\n") << line_;
            first_record_ = false;
        }
    }

    // Writes the statistics file, and with --json closes the document with the URL table and
    // `summary`, which is only built then.
    template <typename MakeSummary>
    void finish(const UrlTable& table, MakeSummary&& make_summary) {
        if (stats_) {
            json::write_table(stats_->stream(), table, 2);
            stats_->stream() << '\n';
        }
        if (as_json_) {
            out_.stream() << "\n],\"url_count\":";
            json::write_table(out_.stream(), table);
            out_.stream() << ",\"summary\":" << json::dump(make_summary()) << "}\n";
        }
    }

    // Checks and puts every output in place; the first that fails throws IoError.
    void close() {
        if (records_)
            records_->close();
        if (stats_)
            stats_->close();
        out_.close();
    }

private:
    bool as_json_;
    std::optional<std::string> records_path_, stats_path_;
    Output out_;
    std::unique_ptr<Output> records_, stats_;
    std::ostream* summary_ = nullptr;
    bool first_record_ = true;
    std::string line_;  // one record's line, its buffer kept from record to record
};

}  // namespace vorlane::cli
