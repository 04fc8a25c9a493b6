// SPDX-License-Identifier: Apache-2.0
// A whole log file: the line reader (every line ending, chunk boundaries), the format guess and
// the file run with the guessed type.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace {
std::filesystem::path log_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::lumeno::initialise(VORLANE_SOURCE_DIR "/config.yaml");
    log_path = std::filesystem::temp_directory_path() /
               ("vorlane_fuzz_log_" + std::to_string(::getpid()) + ".log");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    {
        std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const std::string type = lumeno::guess_log_format(log_path.string());
        UrlTable table;
        lumeno::LogRunReport report;
        try {
            lumeno::process_log_file(log_path.string(), table, type, &report);
            VORLANE_FUZZ_CHECK(report.completed);
        } catch (const Error&) {
            VORLANE_FUZZ_CHECK(!report.completed);
        }
        VORLANE_FUZZ_CHECK(report.lines_parsed + report.lines_skipped + report.blank_lines <=
                           report.lines_read);
    } catch (const Error&) {
    }
    std::error_code ec;
    std::filesystem::remove(log_path, ec);
    return 0;
}
