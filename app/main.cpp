// SPDX-License-Identifier: Apache-2.0
// vorlane: the desktop program.

#include <iostream>

#include <QApplication>
#include <QIcon>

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
    // Where QSettings keeps the window's state (~/.config/Vorlane/).
    if (QApplication::organizationName().isEmpty())
        QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    // Ties the window to vorlane.desktop, and so to its icon, on Wayland and in task bars.
    QGuiApplication::setDesktopFileName(QStringLiteral("vorlane"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("vorlane")));
    vorlane::app::apply_look(app);

    helmdeck::MainWindow window;
    window.show();
    return QApplication::exec();
}
