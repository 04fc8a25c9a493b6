// SPDX-License-Identifier: Apache-2.0
#include "app/startup.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <QApplication>
#include <QFont>

#include "capture/tarvik.h"
#include "carving/dredgen.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "ui/carve_actions.h"

namespace vorlane::app {

std::optional<std::string> worker_job(int argc, char** argv) {
    if (argc < 2)
        return std::nullopt;
    const std::size_t n = std::strlen(worker_marker);
    if (std::strncmp(argv[1], worker_marker, n) != 0)
        return std::nullopt;
    return std::string(argv[1] + n);
}

std::string carving_signatures_path() {
    std::error_code ec;
    return std::filesystem::is_regular_file(signatures_file, ec) ? std::string(signatures_file)
                                                                 : std::string();
}

bool initialise_libraries(std::ostream& err) {
    // The geolocation's warning (no database found) goes to standard error with start-up's own
    // messages: the window does not exist yet. The capture library's lines stay on standard
    // output, where the window's runs leave them too.
    corvane::set_warning_sink([](std::string_view line) { std::cerr << line << '\n'; });
    try {
        corvane::initialise();
        tarvik::initialise();
        lumeno::initialise();  // reads config.yaml from the working directory
        helmdeck::setCarvingSignatures(dredgen::load_signatures(carving_signatures_path()));
    } catch (const std::exception& e) {
        err << "vorlane: cannot initialise the analysis libraries: " << e.what() << '\n';
        return false;
    }
    return true;
}

void apply_look(QApplication& app) {
    app.setStyle(QStringLiteral("Fusion"));
    QFont font;
    font.setFamily(QStringLiteral("Segoe UI"));
    font.setPointSize(10);
    app.setFont(font);
}

int run_worker(const std::string& job, int /*argc*/, char** /*argv*/) {
    // "check": initialise every library and report, without a window.
    if (job == "check") {
        if (!initialise_libraries(std::cerr))
            return 1;
        std::cout << "ok\n";
        return 0;
    }
    std::cerr << "vorlane: unknown worker job '" << job << "'\n";
    return 2;
}

}  // namespace vorlane::app
