// vorlane: the desktop program.

#include <iostream>

#include <QApplication>

#include "app/startup.h"
#include "ui/main_window.h"

int main(int argc, char* argv[]) {
    // A worker child of this executable runs its job and exits without a window.
    if (const auto job = vorlane::app::worker_job(argc, argv)) {
        return vorlane::app::run_worker(*job, argc, argv);
    }
    // Libraries whose state cannot be created stop the program before the window exists.
    if (!vorlane::app::initialise_libraries(std::cerr))
        return 1;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationVersion(QStringLiteral(VORLANE_VERSION));
    vorlane::app::apply_look(app);

    helmdeck::MainWindow window;
    window.show();
    return QApplication::exec();
}
