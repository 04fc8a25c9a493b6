// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view{}
                     : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at line feeds (the line feeds dropped).
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size())
                out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// A folder of this process's own under the temporary folder ("vorlane_fuzz_<name>_<pid>"),
// made now and removed when the process ends.
std::filesystem::path scratch_folder(const std::string& name);

// Writes the input to `file`, replacing what it held.
void write_input(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size);

// A failed check inside a target: a finding, reported as a crash.
[[noreturn]] void fail(const char* what);

}  // namespace vorlane::fuzz

#define VORLANE_FUZZ_CHECK(cond)                                      \
    do {                                                              \
        if (!(cond))                                                  \
            ::vorlane::fuzz::fail(__FILE__ ": check failed: " #cond); \
    } while (0)
