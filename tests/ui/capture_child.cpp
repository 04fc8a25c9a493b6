// SPDX-License-Identifier: Apache-2.0
// The window in a process of its own, analysing the capture named by the first argument until
// it is killed: the window tests kill it outright and look at the dissector it started.

#include <iostream>

#include <QApplication>

#include "app/startup.h"
#include "ui/main_window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    vorlane::app::apply_look(app);
    if (argc < 2 || !vorlane::app::initialise_libraries(std::cerr))
        return 2;
    helmdeck::MainWindow window;
    window.show();
    window.analyseCapture(QString::fromLocal8Bit(argv[1]));
    return app.exec();
}
