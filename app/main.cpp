// vorlane: the desktop program.

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <QApplication>
#include <QFont>

#include "app/startup.h"
#include "ui/main_window.h"

int main(int argc, char* argv[]) {
    // A worker child of this executable runs its job and exits without a window.
    if (const auto job = vorlane::app::worker_job(argc, argv)) {
        return vorlane::app::run_worker(*job, argc, argv);
    }
    // Libraries whose state cannot be created stop the program before the window exists.
    if (!vorlane::app::initialise_libraries(std::cerr)) return 1;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationVersion(QStringLiteral(VORLANE_VERSION));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QFont font;
    font.setFamily(QStringLiteral("Segoe UI"));
    font.setPointSize(10);
    QApplication::setFont(font);

    helmdeck::MainWindow window;
    window.show();
    return QApplication::exec();
}
