// SPDX-License-Identifier: Apache-2.0
// parse_headers on a header block, and uri_path on the same bytes.

#include "capture/tarvik.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string_view text = fuzz::as_text(data, size);
    try {
        const HeaderMap headers = tarvik::parse_headers(text);
        VORLANE_FUZZ_CHECK(headers.size() <= text.size());
    } catch (const Error&) {
    }
    try {
        const std::string path = tarvik::uri_path(text);
        VORLANE_FUZZ_CHECK(path.size() <= text.size());
    } catch (const Error&) {
    }
    return 0;
}
