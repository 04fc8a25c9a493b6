// SPDX-License-Identifier: Apache-2.0
#pragma once
// The answers of a capture's flagged requests (model/outcome.h): fed the records of a run in
// order, it pairs each flagged request with the response filed to it (the same stream, HTTP/2
// stream and URL, oldest request first, as the roads attribute responses) and keeps the
// answered sizes of every path.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "collab/outcome_signatures.h"
#include "model/outcome.h"
#include "model/record.h"

namespace vorlane::tarvik {

class [[gnu::visibility("default")]] AttackCollector {
public:
    // Fills `log`, which must outlive the collector.
    explicit AttackCollector(AttackLog & log);

    // One record of the run, in the order the run made them. Requests are scanned with the
    // module's scanner.
    void add(const HttpRecord& record);

private:
    AttackLog& log_;
    sentrel::ResponseSignatures signatures_;
    // Requests waiting for their answer, flagged or not (so that answers pair in order), by
    // stream, HTTP/2 stream and URL: the index of the attack, or -1 for a clean request.
    std::unordered_map<std::string, std::deque<std::int64_t>> pending_;
    std::uint64_t requests_ = 0;
};

}  // namespace vorlane::tarvik
