// SPDX-License-Identifier: Apache-2.0
#pragma once
// The sample capture (HTTP and HTTPS with its key log), read once through the capture run.

#include <memory>
#include <vector>

#include "capture/run.h"

namespace helmdeck_test {

struct SampleCapture {
    vorlane::UrlTable table;
    std::vector<vorlane::HttpRecord> records;
    vorlane::tarvik::RunResult result;
};

inline const SampleCapture& sample_capture() {
    static const SampleCapture sample = [] {
        SampleCapture s;
        vorlane::tarvik::RunOptions options;
        options.on_records = [&](std::vector<vorlane::HttpRecord>& batch) {
            for (auto& r : batch)
                s.records.push_back(std::move(r));
        };
        s.result = vorlane::tarvik::run_capture(
            VORLANE_SOURCE_DIR "/samples/sample.pcapng",
            std::string(VORLANE_SOURCE_DIR "/samples/sample.keys"), s.table,
            std::make_shared<vorlane::SessionList>(), options);
        return s;
    }();
    return sample;
}

}  // namespace helmdeck_test
