// SPDX-License-Identifier: Apache-2.0
// The text of a replayed answer: the body decoded with the character set a hostile server names
// (first line of the input: the content type; the rest: the body).

#include <string>

#include "fuzz/fuzz_support.h"
#include "model/error.h"
#include "model/text.h"
#include "replay/kestrix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string_view in = fuzz::as_text(data, size);
    const auto nl = in.find('\n');
    kestrix::Answer answer;
    answer.status_code = 200;
    if (nl != std::string_view::npos) {
        answer.headers.emplace_back("Content-Type", std::string(in.substr(0, nl)));
        answer.body = std::string(in.substr(nl + 1));
    } else {
        answer.body = std::string(in);
    }
    try {
        const std::string shown = kestrix::process_response(answer);
        VORLANE_FUZZ_CHECK(text::is_valid_utf8(shown.substr(shown.find("\n\n") + 2)));
    } catch (const Error&) {
    }
    return 0;
}
