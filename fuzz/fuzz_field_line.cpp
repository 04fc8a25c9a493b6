// SPDX-License-Identifier: Apache-2.0
// process_tshark_line over dissector output: one field line per input line, all into one table
// and session list so that responses meet the requests before them.

#include <memory>

#include "capture/tarvik.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::tarvik::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    if (size == 0)
        return 0;
    // The first byte picks how the body field is read.
    const auto form = (data[0] & 1) ? tarvik::BodyForm::hex : tarvik::BodyForm::text;
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    for (std::string_view line : fuzz::lines_of(fuzz::as_text(data + 1, size - 1))) {
        try {
            (void)tarvik::split_field_line(line);
        } catch (const Error&) {
        }
        try {
            (void)tarvik::process_tshark_line(line, table, sessions, form);
        } catch (const Error&) {
        }
    }
    return 0;
}
