// SPDX-License-Identifier: Apache-2.0
// The free-form time reader and the dissector frame-time converter.

#include <cstdio>

#include "capture/tarvik.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string_view text = fuzz::as_text(data, size);
    const tarvik::CivilDate today{2026, 12, 24};
    try {
        const tarvik::CivilDateTime t = tarvik::parse_date_time(text, today);
        const std::string shown = tarvik::format_display_time(t);
        VORLANE_FUZZ_CHECK(!shown.empty());
    } catch (const Error&) {
    }
    // Failures print a line and return the text: they never throw.
    (void)tarvik::convert_frame_time(text, today);
    std::fflush(stdout);
    return 0;
}
