#pragma once
// tarvik: capture analysis. Starts the dissector on a capture and turns its output into HTTP
// records and statistics.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "capture/process.h"
#include "collab/sentrel.h"
#include "model/record.h"
#include "model/stats.h"

namespace vorlane::tarvik {

// Longest field of a dissector line: bodies can be this large.
inline constexpr std::size_t field_size_limit = 1000ull * 1048576ull;

// Module state, created once by initialise() and read-only afterwards.
struct ModuleState {
    sentrel::SecurityScanner scanner;
    std::string current_os;  // "Windows", "Linux" or another system name
    OptText tshark;          // the dissector; unset on other systems
};

// Creates the module state (the scanner first). Start-up calls it before the window exists;
// the other functions call it on first use. Throws when the scanner cannot be created.
[[gnu::visibility("default")]] void initialise();
[[gnu::visibility("default")]] const ModuleState& state();

// The dissector path for an operating-system name: ".\lib\tshark.exe" on Windows (relative to
// the working directory), "tshark" on the search path on Linux, unset elsewhere.
[[gnu::visibility("default")]] OptText tshark_for_os(const std::string& os_name);

// The dissector's argument vector for a capture: 39 elements, 41 with a non-empty key-log.
// Throws Error when `tshark` is unset.
[[gnu::visibility("default")]] std::vector<std::string> tshark_command(
    const OptText& tshark, const std::string& traffic_file, const OptText& sslkeylogfile);

// Starts the dissector on a capture. When it cannot start, prints "发生错误: " and the reason
// on standard output and returns nullptr. Throws when the module has no dissector path.
[[gnu::visibility("default")]] std::unique_ptr<Process> based_on_tshark(
    const std::string& traffic_file, const OptText& sslkeylogfile = std::nullopt);

}  // namespace vorlane::tarvik
