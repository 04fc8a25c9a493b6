// SPDX-License-Identifier: Apache-2.0
// The window's resident memory while it analyses a capture: the main window offscreen, VmRSS
// sampled every 250 ms from the start of the run to its end, and once the table has settled.
// One run per process, so the figures of one do not carry the heap of another.
//
//   bench_window_run --capture FILE.pcapng [--store 0|1] [--dir DIR]
//
// The store (on by default) goes to DIR (the working folder and the data folder both).

#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "ui/analysis_runner.h"
#include "ui/analysis_store.h"
#include "ui/main_window.h"

namespace {

// VmRSS or VmHWM of this process, in MB.
double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) / 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string capture, dir = QDir::tempPath().toStdString();
    bool store = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--capture")
            capture = argv[i + 1];
        else if (a == "--store")
            store = std::string(argv[i + 1]) != "0";
        else if (a == "--dir")
            dir = argv[i + 1];
    }
    if (capture.empty()) {
        std::fprintf(stderr, "usage: bench_window_run --capture FILE [--store 0|1] [--dir DIR]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VorlaneBench"));
    QApplication::setApplicationName(QStringLiteral("bench-window-run"));
    QDir::setCurrent(QString::fromStdString(dir));
    vorlane::corvane::initialise();
    vorlane::tarvik::initialise();
    vorlane::lumeno::initialise();
    helmdeck::setStoreAnalysesSetting(store);

    const double before = status_mb("VmRSS:");
    helmdeck::MainWindow window;
    window.show();
    double peak = 0, sum = 0;
    int samples = 0;
    QTimer sampler;
    sampler.setInterval(250);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double rss = status_mb("VmRSS:");
        peak = std::max(peak, rss);
        sum += rss;
        ++samples;
    });
    QElapsedTimer clock;
    helmdeck::AnalysisResult result;
    QObject::connect(window.runner(), &helmdeck::AnalysisRunner::finished,
                     [&](const helmdeck::AnalysisResult& r) {
                         sampler.stop();
                         result = r;
                         QTimer::singleShot(1000, &app, &QApplication::quit);
                     });
    clock.start();
    sampler.start();
    window.analyseCapture(QString::fromStdString(capture));
    app.exec();
    std::printf("store %s: %llu records in %.1f s%s%s\n", store ? "on" : "off",
                static_cast<unsigned long long>(result.counts.records),
                double(clock.elapsed()) / 1000, result.failed ? ", the run failed" : "",
                result.storeError.isEmpty()
                    ? ""
                    : (", store failed: " + result.storeError.toStdString()).c_str());
    std::printf(
        "resident: %.0f MB before the window; during the run %.0f MB at most, %.0f MB on "
        "average (%d samples); %.0f MB a second after it (peak of the process %.0f MB)\n",
        before, peak, samples ? sum / samples : 0.0, samples, status_mb("VmRSS:"),
        status_mb("VmHWM:"));
    if (!result.storePath.isEmpty())
        QFile::remove(result.storePath);
    return result.failed ? 1 : 0;
}
