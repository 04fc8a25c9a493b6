// SPDX-License-Identifier: Apache-2.0
// format_time_str: the log time stamps of every format.

#include <optional>

#include "fuzz/fuzz_support.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    try {
        const std::string shown = lumeno::format_time_str(std::string(fuzz::as_text(data, size)));
        VORLANE_FUZZ_CHECK(!shown.empty());
    } catch (const Error&) {
    }
    return 0;
}
