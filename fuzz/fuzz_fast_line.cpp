// SPDX-License-Identifier: Apache-2.0
// The line splitters against the shipped patterns and the JSON reader: every input line goes
// through both ways for every format, and a line a splitter takes must get exactly the fields
// of the pattern (the reader).

#include <string>

#include "fuzz/fuzz_support.h"
#include "log_parsing/line_fields.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace {

using namespace vorlane::lumeno::detail;

// The pattern's answer on a line the splitter took: it must match and agree.
template <class Fields, class Fast, class Slow>
void compare(const std::string& line, Fast fast, Slow slow) {
    Fields by_splitter;
    if (!fast(line, by_splitter))
        return;
    Fields by_pattern;
    bool matched = false;
    try {
        matched = slow(line, by_pattern);
    } catch (const vorlane::Error&) {
        vorlane::fuzz::fail("the pattern failed on a line the splitter took");
    }
    VORLANE_FUZZ_CHECK(matched);
    VORLANE_FUZZ_CHECK(by_splitter == by_pattern);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::lumeno::initialise(VORLANE_SOURCE_DIR "/config.yaml");
    const FastPathState s = fast_path_state(vorlane::lumeno::state().CONFIG);
    if (!s.access || !s.haproxy || !s.iis || !s.json)
        vorlane::fuzz::fail("the shipped config.yaml no longer has the splitters' patterns");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::string_view view : vorlane::fuzz::lines_of(vorlane::fuzz::as_text(data, size))) {
        const std::string line(view);
        compare<AccessFields>(line, access_fields_fast, access_fields_by_pattern);
        compare<HaproxyFields>(line, haproxy_fields_fast, haproxy_fields_by_pattern);
        compare<IisFields>(line, iis_fields_fast, iis_fields_by_pattern);
        JsonFields by_scan;
        if (json_fields_fast(line, by_scan)) {
            JsonFields by_reader;
            try {
                json_fields_by_reader(line, by_reader);
            } catch (const vorlane::Error&) {
                vorlane::fuzz::fail("the JSON reader failed on a line the scanner took");
            }
            VORLANE_FUZZ_CHECK(by_scan == by_reader);
        }
    }
    return 0;
}
