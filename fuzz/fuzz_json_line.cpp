// SPDX-License-Identifier: Apache-2.0
// The JSON log line parser.

#include <string>

#include "fuzz/fuzz_support.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::lumeno::initialise(VORLANE_SOURCE_DIR "/config.yaml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    UrlTable table;
    for (std::string_view view : fuzz::lines_of(fuzz::as_text(data, size))) {
        try {
            (void)lumeno::parse_json_web_log(std::string(view), table);
        } catch (const Error&) {
        }
    }
    return 0;
}
