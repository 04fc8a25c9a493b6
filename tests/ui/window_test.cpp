// SPDX-License-Identifier: Apache-2.0
// The main window end to end on the bundled samples, through the code the menu and the dialogs
// use: the runs, the request table, the record detail, cancel on a slow dissector, failures and
// the operation history.

#include <signal.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>

#include "app/startup.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "tests/support/child_watch.h"
#include "tests/ui/window_test_support.h"
#include "ui/analysis_runner.h"
#include "ui/findings_model.h"
#include "ui/history_panel.h"
#include "ui/main_window.h"
#include "ui/open_dialogs.h"
#include "ui/pages.h"
#include "ui/panels_view.h"
#include "ui/record_view.h"
#include "ui/request_model.h"
#include "ui/summary_panel.h"
#include "ui/url_tree_model.h"

using helmdeck::AnalysisResult;
using helmdeck::MainWindow;

namespace {

using helmdeck::testing::sample;
using helmdeck::testing::whenDialogOpens;

int rowWhere(const QAbstractItemModel* m, int column, const QString& text) {
    for (int r = 0; r < m->rowCount(); ++r) {
        if (m->index(r, column).data().toString() == text)
            return r;
    }
    return -1;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void chineseTextHasGlyphs();
    void captureWithKeylogThroughTheDialog();
    void requestFilterAndCopy();
    void recordDetailSwitchesBody();
    void logWithGuessedFormatThroughTheDialog();
    void wrongLogFormatShowsTheFirstUnmatchedLine();
    void logFillsTheInsightPanels();
    void logLinePastALimitIsNamedAndTheRunGoesOn();
    void cancelStopsTheDissectorAndKeepsTheRecords();
    void httpPortsFromTheDialogReachTheDissector();
    void killedWindowLeavesTheDissectorItsDeathSignal();
    void missingCaptureShowsTheErrorAndStaysUsable();
    void missingLogShowsTheError();
    void historyIsLoadedAtStartAndRecentFilesReopen();
    void historyThatIsNotJsonIsKeptAsideWithAWarning();
    void droppedCaptureAndKeylogOpenTheCaptureDialog();
    void geometryIsKeptAcrossStarts();
    void exportWritesTheStatisticsAndTheHistory();
    void logProgressReachesTheWholeFile();
    void cancelStopsALogRunAndKeepsAPrefix();
    void logWorkerCountIsKeptAndApplied();
    void captureDissectorCountIsKeptAndApplied();

private:
    AnalysisResult runToEnd(const std::function<void()>& start);
    QString writeLog(const QString& name, int lines);

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    QString m_oldDir;
    QByteArray m_oldPath;
    MainWindow* m_window = nullptr;
};

void WindowTest::initTestCase() {
    QVERIFY(m_home.isValid() && m_work.isValid());
    // Settings and history stay inside this test's own folders.
    qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    QApplication::setOrganizationName(QStringLiteral("VorlaneTest"));
    QApplication::setApplicationName(QStringLiteral("helmdeck-test"));
    vorlane::app::apply_look(*qApp);
    vorlane::corvane::initialise();
    vorlane::tarvik::initialise();
    vorlane::lumeno::initialise();
    m_oldDir = QDir::currentPath();
    m_oldPath = qgetenv("PATH");
}

void WindowTest::init() {
    QVERIFY(QDir::setCurrent(m_work.path()));
    m_window = new MainWindow;
    m_window->show();
}

void WindowTest::cleanup() {
    helmdeck::setLogJobsSetting(0);
    helmdeck::setCaptureJobsSetting(0);
    delete m_window;
    m_window = nullptr;
    qputenv("PATH", m_oldPath);
    QDir::setCurrent(m_oldDir);
}

AnalysisResult WindowTest::runToEnd(const std::function<void()>& start) {
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        qFatal("the analysis did not finish");
    return finished.takeFirst().at(0).value<AnalysisResult>();
}

void WindowTest::chineseTextHasGlyphs() {
    // The family of start-up stays; glyphs it lacks come from Qt's fallback, which needs a font
    // with Chinese in it (fonts-noto-cjk from scripts/setup.sh).
    QCOMPARE(QApplication::font().family(), QStringLiteral("Segoe UI"));
    QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
             "no font with Chinese glyphs is installed");
    QTextLayout layout(QStringLiteral("请求地址"), QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QRawFont font = run.rawFont();
        for (quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable("box glyph from " + font.familyName()));
    }
}

void WindowTest::captureWithKeylogThroughTheDialog() {
    whenDialogOpens<helmdeck::OpenCaptureDialog>([](helmdeck::OpenCaptureDialog* d) {
        d->setCapturePath(sample("sample.pcapng"));
        d->setKeylogPath(sample("sample.keys"));
    });
    const AnalysisResult r =
        runToEnd([this] { m_window->findChild<QAction*>("openCaptureAction")->trigger(); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(!r.cancelled);
    // Ten exchanges, two of them over TLS that only the key-log opens.
    QCOMPARE(r.requests, 10u);
    QCOMPARE(r.responses, 10u);
    QCOMPARE(m_window->requestView()->model()->rowCount(), 20);
    QTreeView* tree = m_window->statisticsPage()->view();
    QCOMPARE(tree->model()->rowCount(), 10);
    QVERIFY(m_window->findingsPage()->model()->rowCount() > 0);
    QCOMPARE(m_window->summaryPanel()->value("request_total"), QStringLiteral("10"));
    QCOMPARE(m_window->summaryPanel()->value("total_unique_uris"), QStringLiteral("10"));
    QCOMPARE(m_window->summaryPanel()->value("state"), QStringLiteral("完成"));

    // The run is in the history file and in the history tab.
    QTableWidget* history = m_window->historyPanel()->table();
    QCOMPARE(history->rowCount(), 1);
    QCOMPARE(history->item(0, 1)->text(), QStringLiteral("分析抓包"));
    QCOMPARE(history->item(0, 2)->text(), sample("sample.pcapng"));
    QFile file(QStringLiteral("history/vorlane_data.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString stored = QString::fromUtf8(file.readAll());
    QVERIFY(stored.contains(QStringLiteral("分析抓包")));
    QVERIFY(stored.contains(QStringLiteral("完成：20 条记录")));

    // Without the key-log the TLS exchanges stay closed.
    const AnalysisResult plain =
        runToEnd([this] { m_window->analyseCapture(sample("sample.pcapng")); });
    QCOMPARE(plain.requests + plain.responses, 16u);
    QCOMPARE(m_window->requestView()->model()->rowCount(), 16);
}

void WindowTest::requestFilterAndCopy() {
    runToEnd([this] { m_window->analyseCapture(sample("sample.pcapng"), sample("sample.keys")); });
    helmdeck::RequestsPage* page = m_window->requestsPage();
    QTableView* view = page->view();
    // Typing filters after a short pause; the request and its response both match.
    QTest::keyClicks(page->filterEdit(), QStringLiteral("UNION"));
    QTRY_COMPARE(view->model()->rowCount(), 2);
    page->filterEdit()->clear();
    page->applyFilter();
    QCOMPARE(view->model()->rowCount(), 20);

    QComboBox* status = page->statusBox();
    status->setCurrentIndex(status->findData(4));
    QCOMPARE(view->model()->rowCount(), 6);  // three 404 answers and their requests
    status->setCurrentIndex(0);
    QComboBox* method = page->methodBox();
    method->setCurrentIndex(method->findData(QStringLiteral("POST")));
    QCOMPARE(view->model()->rowCount(), 1);
    QCOMPARE(view->model()->index(0, helmdeck::RequestModel::UriColumn).data().toString(),
             QStringLiteral("/submit"));
    method->setCurrentIndex(0);

    view->setFocus();
    view->selectRow(0);
    m_window->findChild<QAction*>("copyAction")->trigger();
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(QStringLiteral("时间\t类型\t客户端")));
    QVERIFY(lines[1].contains(QStringLiteral("\tGET\t/\t200\t0")));
}

void WindowTest::recordDetailSwitchesBody() {
    runToEnd([this] { m_window->analyseCapture(sample("sample.pcapng"), sample("sample.keys")); });
    QTableView* view = m_window->requestView();
    const int row = rowWhere(view->model(), helmdeck::RequestModel::UriColumn,
                             QStringLiteral("/login?user=admin%27%20union%20select%201--"));
    QVERIFY(row >= 0);
    view->setCurrentIndex(view->model()->index(row, 0));
    helmdeck::RecordView* detail = m_window->requestsPage()->detail();
    const QString text = detail->text();
    QVERIFY2(text.startsWith(QStringLiteral("会话：1\n")), qPrintable(text));
    QVERIFY(text.contains(
        QStringLiteral("GET /login?user=admin%27%20union%20select%201-- HTTP/1.1\n")));
    QVERIFY(text.contains(QStringLiteral("==================================================\n")));

    // A response with a body: decoded as escaped bytes, or shown as stored.
    const int answer = rowWhere(view->model(), helmdeck::RequestModel::StreamColumn, "0") + 1;
    view->setCurrentIndex(view->model()->index(answer, 0));
    detail->setShowStored(false);
    const QString decoded = detail->text();
    QVERIFY2(decoded.contains(QStringLiteral("\n\nb'")), qPrintable(decoded));
    detail->setShowStored(true);
    const QString stored = detail->text();
    QVERIFY(!stored.contains(QStringLiteral("\n\nb'")));
    QVERIFY(stored != decoded);
    QVERIFY(stored.startsWith(QStringLiteral("会话：0\n响应的内容：")));
}

void WindowTest::logWithGuessedFormatThroughTheDialog() {
    QString guessed;
    whenDialogOpens<helmdeck::OpenLogDialog>([&guessed](helmdeck::OpenLogDialog* d) {
        d->setLogPath(sample("access.log"));
        QVERIFY(d->waitForGuess());
        guessed = d->guessedType();
    });
    const AnalysisResult r =
        runToEnd([this] { m_window->findChild<QAction*>("openLogAction")->trigger(); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(!guessed.isEmpty() && guessed != QLatin1String("unknown"));
    QCOMPARE(r.request.logType, guessed);
    QVERIFY(r.totals.has_value());
    QCOMPARE(r.totals->request_total, 13);
    QCOMPARE(r.skippedLines, 0u);
    QCOMPARE(m_window->summaryPanel()->value("request_total"), QStringLiteral("13"));
    QCOMPARE(m_window->summaryPanel()->value("format"), guessed);
    QCOMPARE(m_window->statisticsPage()->view()->model()->rowCount(),
             int(r.totals->total_unique_uris));
    QVERIFY(m_window->findingsPage()->model()->rowCount() > 0);
    QCOMPARE(m_window->historyPanel()->table()->item(0, 1)->text(),
             QStringLiteral("分析日志（%1）").arg(guessed));
}

void WindowTest::logFillsTheInsightPanels() {
    auto* view = m_window->panelsView();
    QCOMPARE(m_window->tabs()->tabText(MainWindow::PanelsTab), QStringLiteral("洞察面板"));
    QVERIFY(!view->toPlainText().contains(QStringLiteral("状态类别")));
    const AnalysisResult r = runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(r.panels);
    QCOMPARE(quint64(r.panels->requests), r.counts.records);
    const QString text = view->toPlainText();
    QVERIFY(text.contains(QStringLiteral("洞察面板")));
    QVERIFY(text.contains(QStringLiteral("%1 个请求").arg(r.panels->requests)));
    QVERIFY(text.contains(QStringLiteral("状态类别")));
    QVERIFY(text.contains(QStringLiteral("每小时请求数")));
}

void WindowTest::wrongLogFormatShowsTheFirstUnmatchedLine() {
    // The analyst changed the format to one that does not fit the file.
    const AnalysisResult r = runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("haproxy_access")); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(r.skippedLines, 13u);
    QCOMPARE(r.skippedLineNumber, 1u);
    QVERIFY(r.firstSkippedLine.startsWith(QStringLiteral("203.0.113.10 - - [15/Dec/2024")));
    QCOMPARE(m_window->tabs()->currentIndex(), int(MainWindow::SummaryTab));
    auto* warning = m_window->summaryPanel()->findChild<QLabel*>("summaryWarning");
    QVERIFY(warning->isVisible());
    QVERIFY(warning->text().contains(r.firstSkippedLine));

    // A format without a parser reads the file and counts nothing; the window says so.
    const AnalysisResult none =
        runToEnd([this] { m_window->analyseLog(sample("access.log"), QStringLiteral("unknown")); });
    QVERIFY(!none.failed);
    QVERIFY(!none.logTypeParsed);
    QCOMPARE(none.totals->request_total, 0);
    QCOMPARE(m_window->tabs()->currentIndex(), int(MainWindow::SummaryTab));
    QVERIFY(warning->isVisible());
    QVERIFY(warning->text().contains(QStringLiteral("没有对应的解析器")));
}

void WindowTest::httpPortsFromTheDialogReachTheDissector() {
    // A dissector that notes its arguments and prints nothing.
    const QString bin = m_work.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile fake(bin + QStringLiteral("/tshark"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\n[ \"$1\" = -G ] && exit 1\necho \"$*\" >> \"$PWD/tshark.args\"\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.toUtf8() + ':' + m_oldPath);

    bool refused = false;
    whenDialogOpens<helmdeck::OpenCaptureDialog>([&](helmdeck::OpenCaptureDialog* d) {
        d->setCapturePath(m_work.filePath(QStringLiteral("odd-port.pcapng")));
        auto* ok = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        d->setHttpPortsText(QStringLiteral("8000, x"));
        refused = !ok->isEnabled();
        d->setHttpPortsText(QStringLiteral("8000, 1080"));
    });
    const AnalysisResult r =
        runToEnd([this] { m_window->findChild<QAction*>("openCaptureAction")->trigger(); });
    QVERIFY(refused);
    QVERIFY2(!r.failed, qPrintable(r.error));
    QFile args(m_work.filePath(QStringLiteral("tshark.args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QString seen = QString::fromUtf8(args.readAll());
    QVERIFY2(seen.contains(QStringLiteral("-d tcp.port==8000,http -d tcp.port==1080,http")),
             qPrintable(seen));
    // The ports are kept for the next capture.
    QCOMPARE(helmdeck::httpPortsSetting(), (QList<int>{8000, 1080}));
}

void WindowTest::logLinePastALimitIsNamedAndTheRunGoesOn() {
    const QString log = m_work.filePath(QStringLiteral("deep.log"));
    QFile file(log);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"url":"/a","client_ip":"192.0.2.10","method":"GET","status_code":200})"
               "\n");
    file.write("{\"url\":" + QByteArray(2000, '[') + QByteArray(2000, ']') + "}\n");
    file.write(R"({"url":"/b","client_ip":"192.0.2.10","method":"GET","status_code":404})"
               "\n");
    file.close();
    const AnalysisResult r =
        runToEnd([&] { m_window->analyseLog(log, QStringLiteral("json_log")); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(r.totals->request_total, 2);
    QVERIFY2(r.lineErrors.join('\n').contains(QStringLiteral("第 2 行已跳过")),
             qPrintable(r.lineErrors.join('\n')));
}

void WindowTest::cancelStopsTheDissectorAndKeepsTheRecords() {
    // A dissector that prints a request line every 50 ms, then goes quiet without ending, as
    // tshark does on a long stretch of packets that are not HTTP: cancel must not wait for it.
    // Only the field-list query ("-G" first) is refused: the capture path lies in a folder named
    // with random letters, "-Gx3kqA" among them, so matching "-G" anywhere on the command line
    // sometimes turned the analysis itself into a failed run.
    const QString bin = m_work.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile fake(bin + QStringLiteral("/tshark"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    const QString pidFile = m_work.filePath(QStringLiteral("tshark.pid"));
    fake.write(
        "#!/bin/sh\n"
        "[ \"$1\" = -G ] && exit 1\n"
        "echo $$ > '" +
        pidFile.toUtf8() +
        "'\n"
        "i=0\n"
        "while [ $i -lt 4 ]; do\n"
        "  printf '{\"layers\":{\"frame_number\":[\"%d\"],"
        "\"frame_protocols\":[\"eth:ethertype:ip:tcp:http\"],\"tcp_stream\":[\"%d\"],"
        "\"frame_time\":[\"Dec 24, 2026 00:26:52.460996821 UTC\"],\"ip_src\":[\"192.0.2.7\"],"
        "\"http_request_method\":[\"GET\"],\"http_request_uri\":[\"/slow/%d\"],"
        "\"http_request_version\":[\"HTTP/1.1\"],\"http_request_line\":[\"Host: "
        "slow.test\\\\r\\\\n\",\"User-Agent: slow\\\\r\\\\n\"],"
        "\"http_request_full_uri\":[\"http://slow.test/slow/%d\"]}}\\n' "
        "$((i+1)) $i $i $i\n"
        "  i=$((i+1))\n"
        "  sleep 0.05\n"
        "done\n"
        "exec sleep 600\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.toUtf8() + ':' + m_oldPath);

    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    m_window->analyseCapture(m_work.filePath(QStringLiteral("endless.pcapng")));
    auto* cancel = m_window->findChild<QAction*>("cancelAction");
    QVERIFY(cancel->isEnabled());
    // Records arrive while the dissector runs, and the window keeps answering.
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_window->requestView()->model()->rowCount() == 4,
        qPrintable(QStringLiteral("rows %1, finished %2, error '%3'")
                       .arg(m_window->requestView()->model()->rowCount())
                       .arg(finished.size())
                       .arg(finished.isEmpty()
                                ? QString()
                                : finished.first().at(0).value<AnalysisResult>().error)),
        20000);
    QVERIFY(finished.isEmpty());
    cancel->trigger();
    QVERIFY(finished.wait(20000));
    const AnalysisResult r = finished.takeFirst().at(0).value<AnalysisResult>();
    QVERIFY(r.cancelled);
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(r.requests, 4u);
    QCOMPARE(quint64(m_window->requestView()->model()->rowCount()), r.requests);
    QVERIFY(!cancel->isEnabled());
    QCOMPARE(m_window->statisticsPage()->view()->model()->rowCount(), int(r.requests));
    QVERIFY(m_window->summaryPanel()->value("state").startsWith(QStringLiteral("已取消")));
    QVERIFY(
        m_window->historyPanel()->table()->item(0, 3)->text().startsWith(QStringLiteral("已取消")));
    // The cancelled dissector is ended and reaped, not left running.
    const auto dissector = vorlane::testing::wait_for_pid_file(pidFile.toStdString());
    QVERIFY(dissector);
    QVERIFY(vorlane::testing::gone(*dissector));
}

void WindowTest::killedWindowLeavesTheDissectorItsDeathSignal() {
    // The window runs the dissector on its analysis thread; killed outright, it cannot end the
    // child itself, so the kernel must.
    const QString bin = m_work.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    const QString pidFile = m_work.filePath(QStringLiteral("tshark.pid"));
    QFile::remove(pidFile);
    QFile fake(bin + QStringLiteral("/tshark"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\n" + QByteArray::fromStdString(
                                   vorlane::testing::sleeping_dissector(pidFile.toStdString())));
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString capture = m_work.filePath(QStringLiteral("slow.pcapng"));
    QFile captureFile(capture);
    QVERIFY(captureFile.open(QIODevice::WriteOnly));
    captureFile.write("not empty");
    captureFile.close();

    vorlane::testing::Subreaper reaper;
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin + ':' + QString::fromLocal8Bit(m_oldPath));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    window.setWorkingDirectory(m_work.path());
    window.start(QStringLiteral(UI_CAPTURE_CHILD), {capture});
    QVERIFY(window.waitForStarted());
    const auto dissector = vorlane::testing::wait_for_pid_file(pidFile.toStdString());
    QVERIFY2(dissector, qPrintable(QString::fromLocal8Bit(window.readAllStandardError())));
    window.kill();
    QVERIFY(window.waitForFinished());
    const auto status = vorlane::testing::reap(*dissector);
    if (!status)
        ::kill(*dissector, SIGKILL);
    QVERIFY2(status, "the dissector outlived the window");
    QVERIFY(WIFSIGNALED(*status));
    QCOMPARE(WTERMSIG(*status), SIGTERM);
}

void WindowTest::missingCaptureShowsTheErrorAndStaysUsable() {
    const QString missing = m_work.filePath(QStringLiteral("no-such-capture.pcapng"));
    const AnalysisResult r = runToEnd([&] { m_window->analyseCapture(missing); });
    QVERIFY(r.failed);
    QVERIFY2(r.error.contains(missing), qPrintable(r.error));
    QMessageBox* box = m_window->errorBox();
    QVERIFY(box && box->isVisible());
    QVERIFY(box->text().contains(missing));
    QVERIFY(m_window->findChild<QAction*>("openCaptureAction")->isEnabled());
    QVERIFY(m_window->summaryPanel()->value("state").startsWith(QStringLiteral("失败")));
    QVERIFY(
        m_window->historyPanel()->table()->item(0, 3)->text().startsWith(QStringLiteral("失败")));
    box->accept();
    // The next run works as before.
    const AnalysisResult next = runToEnd(
        [this] { m_window->analyseCapture(sample("sample.pcapng"), sample("sample.keys")); });
    QVERIFY(!next.failed);
    QCOMPARE(m_window->requestView()->model()->rowCount(), 20);
}

void WindowTest::missingLogShowsTheError() {
    const QString missing = m_work.filePath(QStringLiteral("no-such.log"));
    const AnalysisResult r =
        runToEnd([&] { m_window->analyseLog(missing, QStringLiteral("apache_access")); });
    QVERIFY(r.failed);
    QVERIFY2(r.error.contains(QStringLiteral("no-such.log")), qPrintable(r.error));
    QVERIFY(m_window->errorBox() && m_window->errorBox()->isVisible());
    QVERIFY(!r.totals.has_value());
}

void WindowTest::historyIsLoadedAtStartAndRecentFilesReopen() {
    runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    const int rows = m_window->historyPanel()->table()->rowCount();
    QVERIFY(rows >= 1);
    delete m_window;
    m_window = new MainWindow;  // a new start reads the file
    m_window->show();
    QCOMPARE(m_window->historyPanel()->table()->rowCount(), rows);
    QCOMPARE(m_window->historyPanel()->table()->item(0, 2)->text(), sample("access.log"));

    auto* recent = m_window->findChild<QMenu*>("recentMenu");
    QVERIFY(recent);
    QAction* first = recent->actions().value(0);
    QVERIFY(first && first->text().contains(QStringLiteral("access.log")));
    const AnalysisResult again = runToEnd([first] { first->trigger(); });
    QCOMPARE(again.request.path, sample("access.log"));
    QCOMPARE(again.request.logType, QStringLiteral("apache_access"));
}

void WindowTest::historyThatIsNotJsonIsKeptAsideWithAWarning() {
    // The library only reports where it kept the bad file; the window says it.
    QDir(m_work.path()).mkpath(QStringLiteral("history"));
    const QString history = m_work.filePath(QStringLiteral("history/vorlane_data.json"));
    const QByteArray bad = "{\"recent\": [[\"old\"";
    {
        QFile f(history);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bad);
    }
    QString error, warning;
    QVERIFY(m_window->historyPanel()->record(QStringLiteral("打开日志"), QStringLiteral("a.log"),
                                             QStringLiteral("成功"), &error, &warning));
    QVERIFY2(warning.contains(QStringLiteral("不是有效的 JSON")), qPrintable(warning));
    const QStringList asides = QDir(m_work.filePath(QStringLiteral("history")))
                                   .entryList({QStringLiteral("vorlane_data.json.corrupt-*")});
    QCOMPARE(asides.size(), 1);
    QVERIFY2(warning.contains(asides.first()), qPrintable(warning));
    QFile aside(m_work.filePath(QStringLiteral("history/") + asides.first()));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), bad);
    // A good file gives no warning.
    QVERIFY(m_window->historyPanel()->record(QStringLiteral("打开日志"), QStringLiteral("b.log"),
                                             QStringLiteral("成功"), &error, &warning));
    QVERIFY(warning.isEmpty());
    QVERIFY(QDir(m_work.filePath(QStringLiteral("history"))).removeRecursively());
}

void WindowTest::droppedCaptureAndKeylogOpenTheCaptureDialog() {
    QString capture, keylog;
    whenDialogOpens<helmdeck::OpenCaptureDialog>([&](helmdeck::OpenCaptureDialog* d) {
        capture = d->capturePath();
        keylog = d->keylogPath();
    });
    QMimeData mime;
    // Order does not matter: the key-log is recognised by its name.
    mime.setUrls(
        {QUrl::fromLocalFile(sample("sample.keys")), QUrl::fromLocalFile(sample("sample.pcapng"))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    QApplication::sendEvent(m_window, &drop);
    QVERIFY(finished.wait(120000));
    QCOMPARE(capture, sample("sample.pcapng"));
    QCOMPARE(keylog, sample("sample.keys"));
    QCOMPARE(m_window->requestView()->model()->rowCount(), 20);

    // Any other file is taken for a web log.
    QString logPath;
    whenDialogOpens<helmdeck::OpenLogDialog>([&](helmdeck::OpenLogDialog* d) {
        d->waitForGuess();
        logPath = d->logPath();
    });
    QMimeData logMime;
    logMime.setUrls({QUrl::fromLocalFile(sample("access.log"))});
    QDragEnterEvent logEnter(QPoint(50, 50), Qt::CopyAction, &logMime, Qt::LeftButton,
                             Qt::NoModifier);
    QApplication::sendEvent(m_window, &logEnter);
    QDropEvent logDrop(QPointF(50, 50), Qt::CopyAction, &logMime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &logDrop);
    QVERIFY(finished.wait(120000));
    QCOMPARE(logPath, sample("access.log"));
}

void WindowTest::geometryIsKeptAcrossStarts() {
    m_window->resize(1011, 677);
    QTest::qWait(50);
    m_window->close();
    delete m_window;
    m_window = new MainWindow;
    m_window->show();
    QCOMPARE(m_window->size(), QSize(1011, 677));
}

void WindowTest::exportWritesTheStatisticsAndTheHistory() {
    auto* exportAction = m_window->findChild<QAction*>("exportAction");
    QVERIFY(!exportAction->isEnabled());
    const AnalysisResult run = runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    QVERIFY(exportAction->isEnabled());
    const QString path = m_work.filePath(QStringLiteral("stats.json"));
    QVERIFY(m_window->exportStatistics(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    QVERIFY(json.contains("\"/static/app.js\""));
    QVERIFY(json.contains("\"_global_stats\""));
    // The same bytes as the command line's --stats.
    QCOMPARE(json, QByteArray::fromStdString(
                       vorlane::json::dump(vorlane::json::to_value(*run.table), 2) + '\n'));
    QCOMPARE(m_window->historyPanel()->table()->item(0, 1)->text(),
             QStringLiteral("导出 URL 统计"));
    QCOMPARE(m_window->historyPanel()->table()->item(0, 2)->text(), path);

    // A folder that does not exist: the error is shown and written to the history.
    const QString bad = m_work.filePath(QStringLiteral("no/such/dir/stats.json"));
    QVERIFY(!m_window->exportStatistics(bad));
    QVERIFY(m_window->errorBox() && m_window->errorBox()->isVisible());
    QVERIFY(
        m_window->historyPanel()->table()->item(0, 3)->text().startsWith(QStringLiteral("失败")));
}

// An access log of `lines` lines over a few hundred paths and clients, one in fifty an attack.
QString WindowTest::writeLog(const QString& name, int lines) {
    QString path = m_work.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the log");
    QByteArray block;
    for (int i = 0; i < lines; ++i) {
        const QByteArray target = i % 50 == 0 ? QByteArray("/search?q=%27%20union%20select%201--")
                                              : "/item/" + QByteArray::number(i % 400);
        block += "198.51.100." + QByteArray::number(i % 200) +
                 " - - [15/Dec/2024:04:54:12 +0800] \"GET " + target + " HTTP/1.1\" 200 " +
                 QByteArray::number(100 + i % 900) + " \"-\" \"curl/8.0\"\n";
        if (block.size() > (1 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
    return path;
}

void WindowTest::logProgressReachesTheWholeFile() {
    const QString path = writeLog(QStringLiteral("progress.log"), 60000);
    const quint64 size = quint64(QFileInfo(path).size());
    QSignalSpy progress(m_window->runner(), &helmdeck::AnalysisRunner::progress);
    const AnalysisResult r =
        runToEnd([&] { m_window->analyseLog(path, QStringLiteral("apache_access")); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(r.counts.lines, 60000u);
    QVERIFY(!progress.isEmpty());
    // Bytes of the file, never going back, ending at its size.
    quint64 last = 0;
    for (const QList<QVariant>& args : progress) {
        QCOMPARE(args.at(1).toULongLong(), size);
        QVERIFY(args.at(0).toULongLong() >= last);
        last = args.at(0).toULongLong();
    }
    QCOMPARE(last, size);
    auto* bar = m_window->findChild<QProgressBar*>("progress");
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(m_window->findChild<QLabel*>("liveCounts")
                ->text()
                .startsWith(QStringLiteral("已读 %1 行").arg(QLocale().toString(60000))));
    QCOMPARE(r.counts.bytesRead, size);
}

void WindowTest::cancelStopsALogRunAndKeepsAPrefix() {
    // One pass on one thread over about 130 MB, some seconds of work: long enough to be caught
    // midway on a busy machine.
    helmdeck::setLogJobsSetting(1);
    constexpr int lines = 1500000;
    const QString path = writeLog(QStringLiteral("slow.log"), lines);
    auto* cancel = m_window->findChild<QAction*>("cancelAction");
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    // Cancel on the first report from the reader, as the analyst pressing Esc would.
    bool pressed = false;
    QMetaObject::Connection c = connect(m_window->runner(), &helmdeck::AnalysisRunner::progress,
                                        this, [&](quint64 done, quint64 total) {
                                            if (!pressed && done < total) {
                                                pressed = true;
                                                QVERIFY(cancel->isEnabled());
                                                QTest::keyClick(m_window, Qt::Key_Escape);
                                            }
                                        });
    m_window->analyseLog(path, QStringLiteral("apache_access"));
    QVERIFY(finished.wait(120000));
    disconnect(c);
    QVERIFY2(pressed, "the run ended before its first progress report");
    const AnalysisResult r = finished.takeFirst().at(0).value<AnalysisResult>();
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(r.cancelled);
    QCOMPARE(r.jobs, 1u);
    QVERIFY(r.counts.lines > 0 && r.counts.lines < quint64(lines));
    QVERIFY(r.counts.bytesRead < r.counts.bytesTotal);
    // What was read stays counted, without totals in the table; the window computes them.
    QVERIFY(!r.table->global_stats);
    QVERIFY(r.totals.has_value());
    QCOMPARE(quint64(r.totals->request_total), r.counts.lines);
    QVERIFY(m_window->statisticsPage()->view()->model()->rowCount() > 0);
    QVERIFY(!cancel->isEnabled());
    QVERIFY(m_window->summaryPanel()->value("state").startsWith(QStringLiteral("已取消")));
    QCOMPARE(m_window->historyPanel()->table()->item(0, 3)->text(),
             QStringLiteral("已取消，保留前 %1 行的统计").arg(QLocale().toString(r.counts.lines)));
    QFile::remove(path);
}

void WindowTest::logWorkerCountIsKeptAndApplied() {
    whenDialogOpens<helmdeck::OpenLogDialog>([](helmdeck::OpenLogDialog* d) {
        auto* jobs = d->findChild<QSpinBox*>("logJobs");
        QVERIFY(jobs);
        QCOMPARE(jobs->value(), 0);  // every core unless the analyst chose otherwise
        d->setLogPath(sample("access.log"));
        QVERIFY(d->waitForGuess());
        jobs->setValue(3);
    });
    const AnalysisResult r =
        runToEnd([this] { m_window->findChild<QAction*>("openLogAction")->trigger(); });
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(r.request.jobs, 3u);
    QCOMPARE(r.jobs, 3u);
    QCOMPARE(m_window->summaryPanel()->value("jobs"), QStringLiteral("3"));
    QCOMPARE(QSettings().value(QStringLiteral("log/jobs")).toInt(), 3);
    QCOMPARE(r.totals->request_total, 13);  // the answer does not depend on the count

    // Kept for the next dialog and for runs started without one (recent files).
    int shown = -1;
    whenDialogOpens<helmdeck::OpenLogDialog>([&shown](helmdeck::OpenLogDialog* d) {
        shown = d->findChild<QSpinBox*>("logJobs")->value();
        d->setLogPath(sample("access.log"));
        QVERIFY(d->waitForGuess());
    });
    runToEnd([this] { m_window->findChild<QAction*>("openLogAction")->trigger(); });
    QCOMPARE(shown, 3);
    const AnalysisResult again = runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    QCOMPARE(again.jobs, 3u);
}

void WindowTest::captureDissectorCountIsKeptAndApplied() {
    const AnalysisResult whole =
        runToEnd([this] { m_window->analyseCapture(sample("sample.pcapng")); });
    QCOMPARE(whole.dissectors, 1u);  // automatic: a small capture gains nothing from pieces
    QCOMPARE(m_window->summaryPanel()->value("jobs"), QStringLiteral("1 个 tshark 进程"));

    whenDialogOpens<helmdeck::OpenCaptureDialog>([](helmdeck::OpenCaptureDialog* d) {
        auto* jobs = d->findChild<QSpinBox*>("captureJobs");
        QVERIFY(jobs);
        QCOMPARE(jobs->value(), 0);
        d->setCapturePath(sample("sample.pcapng"));
        jobs->setValue(3);
    });
    const AnalysisResult pieces =
        runToEnd([this] { m_window->findChild<QAction*>("openCaptureAction")->trigger(); });
    QVERIFY2(!pieces.failed, qPrintable(pieces.error));
    QCOMPARE(pieces.request.jobs, 3u);
    QCOMPARE(pieces.dissectors, 3u);
    QVERIFY(m_window->summaryPanel()->value("jobs").startsWith(QStringLiteral("3 个 tshark")));
    QCOMPARE(QSettings().value(QStringLiteral("capture/jobs")).toInt(), 3);
    // The answer does not depend on the count.
    QCOMPARE(pieces.requests, whole.requests);
    QCOMPARE(pieces.responses, whole.responses);
    QCOMPARE(pieces.totals->request_total, whole.totals->request_total);
    QCOMPARE(pieces.totals->total_unique_uris, whole.totals->total_unique_uris);

    // Kept for runs started without the dialog (recent files).
    const AnalysisResult again =
        runToEnd([this] { m_window->analyseCapture(sample("sample.pcapng")); });
    QCOMPARE(again.dissectors, 3u);
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
