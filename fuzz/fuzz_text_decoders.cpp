// SPDX-License-Identifier: Apache-2.0
// The shared text helpers: hexadecimal and percent decoders, lossy UTF-8, trim.

#include "fuzz/fuzz_support.h"
#include "model/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string_view in = fuzz::as_text(data, size);

    if (const auto bytes = text::hex_decode(in))
        VORLANE_FUZZ_CHECK(bytes->size() <= in.size() / 2);
    const auto round = text::hex_decode(text::hex_encode(in));
    VORLANE_FUZZ_CHECK(round && *round == in);

    const std::string lossy = text::utf8_lossy(in);
    VORLANE_FUZZ_CHECK(text::is_valid_utf8(lossy));
    VORLANE_FUZZ_CHECK(text::is_valid_utf8(in) == (lossy == in));

    for (const bool plus : {false, true}) {
        const std::string decoded = text::percent_decode(in, plus);
        VORLANE_FUZZ_CHECK(text::is_valid_utf8(decoded));
    }

    const std::string trimmed = text::trim(in);
    VORLANE_FUZZ_CHECK(trimmed.size() <= in.size());
    VORLANE_FUZZ_CHECK(in.find(trimmed) != std::string_view::npos);
    VORLANE_FUZZ_CHECK(text::trim(trimmed) == trimmed);
    VORLANE_FUZZ_CHECK(text::trim_left(text::trim_right(in)) == trimmed);
    return 0;
}
