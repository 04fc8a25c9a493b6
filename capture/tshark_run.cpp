// SPDX-License-Identifier: Apache-2.0
#include <mutex>

#include <sys/utsname.h>

#include "capture/tarvik.h"
#include "model/error.h"

namespace vorlane::tarvik {
namespace {

std::string platform_os_name() {
#ifdef _WIN32
    return "Windows";
#else
    utsname u{};
    if (::uname(&u) != 0)
        return "";
    return u.sysname;
#endif
}

// VORLANE_OS_OVERRIDE lets tests see how the module behaves on another system.
std::string detect_os() {
    if (const char* forced = std::getenv("VORLANE_OS_OVERRIDE"); forced && *forced)
        return forced;
    return platform_os_name();
}

std::unique_ptr<ModuleState>& state_slot() {
    static std::unique_ptr<ModuleState> slot;
    return slot;
}

std::once_flag& once() {
    static std::once_flag flag;
    return flag;
}

const char* const field_names[] = {
    "tcp.stream",
    "http.request.method",
    "http.request.uri",
    "http.request.version",
    "http.request.line",
    "http.response.version",
    "http.response.code",
    "http.response.phrase",
    "http.response.line",
    "http.file_data",
    "ip.src",
    "http.request.full_uri",
    "http.x_forwarded_for",
    "frame.time",
};

}  // namespace

void initialise() {
    std::call_once(once(), [] {
        auto s = std::make_unique<ModuleState>();
        s->current_os = detect_os();
        s->tshark = tshark_for_os(s->current_os);
        state_slot() = std::move(s);
    });
}

const ModuleState& state() {
    initialise();
    return *state_slot();
}

OptText tshark_for_os(const std::string& os_name) {
    if (os_name == "Windows")
        return std::string(".\\lib\\tshark.exe");
    if (os_name == "Linux")
        return std::string("tshark");
    return std::nullopt;
}

std::vector<std::string> tshark_command(const OptText& tshark, const std::string& traffic_file,
                                        const OptText& sslkeylogfile) {
    if (!tshark)
        throw Error("no dissector path is defined for this operating system ('tshark' is unset)");
    std::vector<std::string> argv{*tshark,  "-r", traffic_file,   "-T",
                                  "fields", "-Y", "http || http2"};
    for (const char* field : field_names) {
        argv.emplace_back("-e");
        argv.emplace_back(field);
    }
    argv.insert(argv.end(), {"-E", "separator=|", "-E", "quote=d"});
    if (sslkeylogfile && !sslkeylogfile->empty()) {
        argv.emplace_back("-o");
        argv.push_back("ssl.keylog_file:" + *sslkeylogfile);
    }
    return argv;
}

std::unique_ptr<Process> based_on_tshark(const std::string& traffic_file,
                                         const OptText& sslkeylogfile) {
    const auto argv = tshark_command(state().tshark, traffic_file, sslkeylogfile);
    try {
        return Process::start(argv);
    } catch (const std::exception& e) {
        print_diagnostic(std::string("发生错误: ") + e.what());
        return nullptr;
    }
}

}  // namespace vorlane::tarvik
