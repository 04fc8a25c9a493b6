// SPDX-License-Identifier: Apache-2.0
// The rule scanner on a request target, and on the same bytes as a request body: the first line
// is the Content-Type, the rest the body.

#include <optional>
#include <string>
#include <string_view>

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
                VORLANE_FUZZ_CHECK(!m.decoding.empty());
            }
    } catch (const Error&) {
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    const std::string_view content_type = input.substr(0, eol);
    const std::string_view body =
        eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    try {
        const sentrel::BodyScan scan = scanner->scan_body(content_type, body);
        VORLANE_FUZZ_CHECK(scan.findings.size() <= sentrel::max_body_findings);
        for (const auto& f : scan.findings) {
            VORLANE_FUZZ_CHECK(f.part.rfind("body", 0) == 0);
            VORLANE_FUZZ_CHECK(!f.match.rule_name.empty() && !f.match.decoding.empty());
        }
    } catch (const Error&) {
    }
    return 0;
}
