// SPDX-License-Identifier: Apache-2.0
// The geolocation label of client address text, as hostile headers and log lines supply it.

#include <optional>
#include <string>

#include "collab/corvane.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string ip(fuzz::as_text(data, size));
    // Never throws for malformed text, and the same text always gives the same label.
    const std::string label = corvane::Offline_IP_query(ip);
    VORLANE_FUZZ_CHECK(!label.empty());
    VORLANE_FUZZ_CHECK(corvane::Offline_IP_query(ip) == label);
    return 0;
}
