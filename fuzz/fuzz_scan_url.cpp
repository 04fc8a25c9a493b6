// SPDX-License-Identifier: Apache-2.0
// The rule scanner on a request target.

#include <optional>
#include <string>

#include "collab/sentrel.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

namespace {
const vorlane::sentrel::SecurityScanner* scanner = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scanner = new vorlane::sentrel::SecurityScanner();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string target(fuzz::as_text(data, size));
    try {
        const sentrel::ScanResult result = scanner->scan_url(target);
        const std::string summary = scanner->pretty_print_results(result);
        VORLANE_FUZZ_CHECK(!summary.empty());
        for (const auto& [type, matches] : result)
            for (const auto& m : matches) {
                VORLANE_FUZZ_CHECK(!m.rule_name.empty());
                // The offset refers to the target as received.
                if (!m.position.empty() &&
                    m.position.find_first_not_of("0123456789") == std::string::npos)
                    VORLANE_FUZZ_CHECK(std::stoull(m.position) <= target.size());
            }
    } catch (const Error&) {
    }
    return 0;
}
