// SPDX-License-Identifier: Apache-2.0
// The history file reader, then an append and a second read of what it wrote.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "model/error.h"
#include "oplog/ledgra_core.h"

namespace {
std::filesystem::path dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = vorlane::fuzz::scratch_folder("history");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::filesystem::path file = dir / "vorlane_data.json";
    fuzz::write_input(file, data, size);
    bool readable = false;
    try {
        const ledgra::History h = ledgra::read_history(file);
        (void)ledgra::recent_rows(h);
        (void)ledgra::render(h.object);
        readable = true;
    } catch (const Error&) {
    }
    try {
        ledgra::append_history({"2026-12-24 01:00", "fuzz", "a.pcapng", "ok"}, file);
        VORLANE_FUZZ_CHECK(readable);
        const ledgra::History again = ledgra::read_history(file);
        VORLANE_FUZZ_CHECK(again.state == ledgra::FileState::loaded);
        const auto rows = ledgra::recent_rows(again);
        VORLANE_FUZZ_CHECK(rows.is_array() && !rows.empty() &&
                           rows.size() <= ledgra::history_limit);
    } catch (const Error&) {
        // A file it cannot read is left as it was.
        std::ifstream in(file, std::ios::binary);
        const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        VORLANE_FUZZ_CHECK(now == fuzz::as_text(data, size));
    }
    return 0;
}
