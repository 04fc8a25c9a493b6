// SPDX-License-Identifier: Apache-2.0
// helmdeck_screenshots: opens a capture and a web log in the real window and saves a picture of
// every tab, the prompt and replay dialogs and the About box, so the window can be looked at
// without a display (run it under Xvfb).
//
// helmdeck_screenshots OUT_DIR CAPTURE KEYLOG LOG

#include <iostream>

#include <QApplication>
#include <QDir>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>

#include "app/startup.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "ui/charts_view.h"
#include "ui/main_window.h"
#include "ui/open_dialogs.h"
#include "ui/pages.h"
#include "ui/prompt_dialog.h"
#include "ui/replay_dialog.h"
#include "ui/request_model.h"

namespace {

void settle(int ms = 300) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget* w, const QString& dir, const QString& name) {
    w->raise();
    w->activateWindow();
    settle();
    // From the window system, as a user would see it; the widget's own rendering otherwise.
    QPixmap shot;
    if (QScreen* screen = w->screen())
        shot = screen->grabWindow(w->winId());
    if (shot.isNull() || QGuiApplication::platformName() == QLatin1String("offscreen"))
        shot = w->grab();
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    if (!shot.save(path)) {
        std::cerr << "helmdeck_screenshots: cannot write " << path.toStdString() << '\n';
        return false;
    }
    std::cout << path.toStdString() << '\n';
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::cerr << "usage: helmdeck_screenshots OUT_DIR CAPTURE KEYLOG LOG\n";
        return 2;
    }
    if (!vorlane::app::initialise_libraries(std::cerr))
        return 1;
    try {
        vorlane::lumeno::initialise();
    } catch (const std::exception& e) {
        std::cerr << "helmdeck_screenshots: " << e.what() << '\n';
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Vorlane-screenshots"));
    vorlane::app::apply_look(app);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString capture = QString::fromLocal8Bit(argv[2]);
    const QString keylog = QString::fromLocal8Bit(argv[3]);
    const QString log = QString::fromLocal8Bit(argv[4]);
    QDir().mkpath(out);

    helmdeck::MainWindow window;
    window.resize(1440, 900);
    window.show();
    settle(500);
    bool ok = true;

    {
        helmdeck::OpenCaptureDialog dialog(&window);
        dialog.setCapturePath(capture);
        dialog.setKeylogPath(keylog);
        dialog.show();
        ok &= save(&dialog, out, QStringLiteral("00-open-capture"));
    }
    window.analyseCapture(capture, keylog);
    if (!window.runner()->waitForFinished(120000)) {
        std::cerr << "helmdeck_screenshots: the capture run did not finish\n";
        return 1;
    }
    QTabWidget* tabs = window.tabs();
    QTableView* requests = window.requestView();
    if (requests->model()->rowCount() > 0)
        requests->selectRow(std::min(2, requests->model()->rowCount() - 1));
    tabs->setCurrentIndex(helmdeck::MainWindow::RequestsTab);
    ok &= save(&window, out, QStringLiteral("01-capture-requests"));
    tabs->setCurrentIndex(helmdeck::MainWindow::StatisticsTab);
    QTreeView* tree = window.statisticsPage()->view();
    tree->expandToDepth(1);
    ok &= save(&window, out, QStringLiteral("02-capture-statistics"));
    tabs->setCurrentIndex(helmdeck::MainWindow::FindingsTab);
    ok &= save(&window, out, QStringLiteral("03-capture-findings"));
    tabs->setCurrentIndex(helmdeck::MainWindow::SummaryTab);
    ok &= save(&window, out, QStringLiteral("04-capture-summary"));
    tabs->setCurrentIndex(helmdeck::MainWindow::ChartsTab);
    ok &= save(&window, out, QStringLiteral("11-capture-charts"));
    if (auto* scroll = window.chartsView()->findChild<QScrollArea*>()) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        ok &= save(&window, out, QStringLiteral("16-capture-finding-charts"));
        scroll->verticalScrollBar()->setValue(0);
    }

    // The prompts of the first three requests, with their headers; the replay of a GET.
    helmdeck::RequestModel* model = window.requestsPage()->model();
    std::vector<vorlane::HttpRecord> chosen;
    const vorlane::HttpRecord* get = nullptr;
    for (int row = 0; row < model->rowCount(); ++row) {
        const vorlane::HttpRecord* r = model->recordAt(row);
        if (r->http_type != "Request")
            continue;
        if (chosen.size() < 3)
            chosen.push_back(*r);
        if (!get && helmdeck::ReplayDialog::canReplay(*r) && r->method == std::string("GET") &&
            r->url.value_or("").rfind("http://", 0) == 0)
            get = r;
    }
    {
        helmdeck::PromptDialog dialog(&window);
        dialog.setRecords(chosen);
        dialog.setSelection(true, true, false);
        dialog.build();
        dialog.show();
        ok &= save(&dialog, out, QStringLiteral("12-prompt-dialog"));
    }
    if (get) {
        // Shown, not sent: the screenshots never leave the machine.
        helmdeck::ReplayDialog dialog(*get, &window);
        dialog.show();
        ok &= save(&dialog, out, QStringLiteral("13-replay-dialog"));
    } else {
        std::cerr << "helmdeck_screenshots: the capture has no GET request to replay\n";
        ok = false;
    }

    QString type;
    {
        helmdeck::OpenLogDialog dialog(&window);
        dialog.setLogPath(log);
        dialog.waitForGuess();
        dialog.show();
        ok &= save(&dialog, out, QStringLiteral("05-open-log"));
        type = dialog.logType();
    }
    window.analyseLog(log, type);
    if (!window.runner()->waitForFinished(120000)) {
        std::cerr << "helmdeck_screenshots: the log run did not finish\n";
        return 1;
    }
    tabs->setCurrentIndex(helmdeck::MainWindow::RequestsTab);
    ok &= save(&window, out, QStringLiteral("06-log-requests"));
    tabs->setCurrentIndex(helmdeck::MainWindow::StatisticsTab);
    tree->expandToDepth(0);
    ok &= save(&window, out, QStringLiteral("07-log-statistics"));
    tabs->setCurrentIndex(helmdeck::MainWindow::FindingsTab);
    ok &= save(&window, out, QStringLiteral("08-log-findings"));
    tabs->setCurrentIndex(helmdeck::MainWindow::SummaryTab);
    ok &= save(&window, out, QStringLiteral("09-log-summary"));
    tabs->setCurrentIndex(helmdeck::MainWindow::ChartsTab);
    ok &= save(&window, out, QStringLiteral("14-log-charts"));
    tabs->setCurrentIndex(helmdeck::MainWindow::HistoryTab);
    ok &= save(&window, out, QStringLiteral("10-history"));
    // The About box as the Help menu opens it.
    window.showAbout();
    settle();
    if (auto* about = window.findChild<QMessageBox*>(QStringLiteral("aboutBox"))) {
        ok &= save(about, out, QStringLiteral("15-about"));
        about->close();
    } else {
        std::cerr << "helmdeck_screenshots: the About box did not open\n";
        ok = false;
    }
    return ok ? 0 : 1;
}
