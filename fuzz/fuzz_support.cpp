// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace vorlane::fuzz {

std::filesystem::path scratch_folder(const std::string& name) {
    static std::filesystem::path made;  // one per target, removed at exit
    made = std::filesystem::temp_directory_path() /
           ("vorlane_fuzz_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}

void write_input(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace vorlane::fuzz
