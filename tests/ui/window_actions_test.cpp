// SPDX-License-Identifier: Apache-2.0
// The window's analyst actions on the bundled samples, through the window itself: the charts
// tab, report export, prompts for a selection, replay and carving of the current record, and
// the About box.

#include <mutex>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/startup.h"
#include "capture/tarvik.h"
#include "carving/dredgen.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "model/text.h"
#include "tests/replay/test_server.h"
#include "tests/ui/window_test_support.h"
#include "ui/analysis_runner.h"
#include "ui/carve_actions.h"
#include "ui/charts_view.h"
#include "ui/history_panel.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/prompt_dialog.h"
#include "ui/replay_dialog.h"
#include "ui/report_export.h"
#include "ui/request_model.h"
#include "ui/time_zone.h"

using helmdeck::AnalysisResult;
using helmdeck::MainWindow;

namespace {

using helmdeck::testing::sample;
using helmdeck::testing::whenDialogOpens;

// The first visible row whose record satisfies `pred`, or -1.
template <class P>
int rowWhere(helmdeck::RequestTable* model, P pred) {
    for (int r = 0; r < model->rowCount(); ++r) {
        if (const vorlane::HttpRecord* rec = model->recordAt(r); rec && pred(*rec))
            return r;
    }
    return -1;
}

QAction* action(MainWindow* w, const char* name) {
    auto* a = w->findChild<QAction*>(QLatin1String(name));
    if (!a)
        qFatal("no action %s", name);
    return a;
}

}  // namespace

class WindowActionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void chartsTabShowsTheAnalysisAndClearsOnANewRun();
    void htmlReportHoldsTheTotalsAndIsInTheHistory();
    void pdfReportWhereQtWritesPdf();
    void promptsForTheSelectedRequestsAndForALog();
    void replayOpensADialogForTheCurrentRequest();
    void carveActionFollowsTheCurrentRecordsBody();
    void aboutBoxNamesLicenceCreditAndRules();
    void timesShownInTheChosenZone();

private:
    AnalysisResult runToEnd(const std::function<void()>& start);
    AnalysisResult runSampleCapture() {
        return runToEnd(
            [this] { m_window->analyseCapture(sample("sample.pcapng"), sample("sample.keys")); });
    }

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    QString m_oldDir;
    MainWindow* m_window = nullptr;
};

void WindowActionsTest::initTestCase() {
    QVERIFY(m_home.isValid() && m_work.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    QApplication::setOrganizationName(QStringLiteral("VorlaneTest"));
    QApplication::setApplicationName(QStringLiteral("helmdeck-actions-test"));
    vorlane::app::apply_look(*qApp);
    vorlane::corvane::initialise();
    vorlane::tarvik::initialise();
    vorlane::lumeno::initialise();
    m_oldDir = QDir::currentPath();
}

void WindowActionsTest::init() {
    QVERIFY(QDir::setCurrent(m_work.path()));
    m_window = new MainWindow;
    m_window->show();
}

void WindowActionsTest::cleanup() {
    delete m_window;
    m_window = nullptr;
    QDir::setCurrent(m_oldDir);
}

AnalysisResult WindowActionsTest::runToEnd(const std::function<void()>& start) {
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        qFatal("the analysis did not finish");
    return finished.takeFirst().at(0).value<AnalysisResult>();
}

void WindowActionsTest::chartsTabShowsTheAnalysisAndClearsOnANewRun() {
    QTabWidget* tabs = m_window->tabs();
    QCOMPARE(tabs->widget(MainWindow::ChartsTab), m_window->chartsView());
    QCOMPARE(tabs->tabText(MainWindow::ChartsTab), QStringLiteral("图表"));
    QVERIFY(m_window->chartsView()->data().status_codes.empty());

    const AnalysisResult r = runSampleCapture();
    QVERIFY2(!r.failed, qPrintable(r.error));
    const vorlane::report::ChartData& data = m_window->chartsView()->data();
    std::int64_t perMinute = 0, statuses = 0;
    for (const auto& [minute, n] : data.requests_over_time)
        perMinute += n;
    for (const auto& [code, n] : data.status_codes)
        statuses += n;
    // Ten exchanges: every request in a minute, every response under its status code.
    QCOMPARE(perMinute, 10);
    QCOMPARE(statuses, 10);
    QVERIFY(!data.top_clients.empty());
    QVERIFY(!data.findings_by_type.empty());
    QVERIFY(m_window->chartsView()->chart(QStringLiteral("status_codes")) != nullptr);

    // A failed run leaves no charts of the earlier one behind.
    const AnalysisResult failed =
        runToEnd([this] { m_window->analyseCapture(m_work.filePath("missing.pcapng")); });
    QVERIFY(failed.failed);
    QVERIFY(m_window->chartsView()->data().requests_over_time.empty());
    QVERIFY(m_window->chartsView()->data().status_codes.empty());
}

void WindowActionsTest::htmlReportHoldsTheTotalsAndIsInTheHistory() {
    QAction* html = action(m_window, "exportHtmlAction");
    QVERIFY(!html->isEnabled());
    QVERIFY(!m_window->exportHtmlReport(m_work.filePath("early.html")));

    runSampleCapture();
    QVERIFY(html->isEnabled());
    const QString path = m_work.filePath(QStringLiteral("capture-report.html"));
    QVERIFY(m_window->exportHtmlReport(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray page = file.readAll();
    // The window's report is in Chinese, as the window is.
    QVERIFY(page.contains("<html lang=\"zh-CN\">"));
    QVERIFY(page.contains("<tr><th>记录</th><td class=\"n\">20</td>"));
    QVERIFY(page.contains("<tr><th>记录的请求</th><td class=\"n\">10</td>"));
    QVERIFY(page.contains("<tr><th>请求</th><td class=\"n\">10</td>"));
    QVERIFY(page.contains("来源：抓包文件 <code>" + sample("sample.pcapng").toUtf8()));
    // The XSS probe of the sample capture stays text.
    QVERIFY(!page.contains("<script"));
    QTableWidget* history = m_window->historyPanel()->table();
    QCOMPARE(history->item(0, 1)->text(), QStringLiteral("导出报告 (HTML)"));
    QCOMPARE(history->item(0, 2)->text(), path);
    QVERIFY(history->item(0, 3)->text().startsWith(QStringLiteral("完成")));

    // A log report names the log type; a folder that does not exist fails in the history.
    runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    const QString logPath = m_work.filePath(QStringLiteral("log-report.html"));
    QVERIFY(m_window->exportHtmlReport(logPath));
    QFile logFile(logPath);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray logPage = logFile.readAll();
    QVERIFY(logPage.contains("来源：日志 <code>"));
    QVERIFY(logPage.contains("（apache_access）"));
    QVERIFY(!logPage.contains("<th>记录</th>"));
    QVERIFY(!m_window->exportHtmlReport(m_work.filePath("no/such/dir/r.html")));
    QVERIFY(m_window->errorBox() && m_window->errorBox()->isVisible());
    QVERIFY(history->item(0, 3)->text().startsWith(QStringLiteral("失败")));
}

void WindowActionsTest::pdfReportWhereQtWritesPdf() {
    QAction* pdf = action(m_window, "exportPdfAction");
    QCOMPARE(pdf->isVisible(), helmdeck::pdfExportAvailable());
    if (!pdf->isVisible())
        QSKIP("this Qt cannot write PDF");
    runSampleCapture();
    QVERIFY(pdf->isEnabled());
    const QString path = m_work.filePath(QStringLiteral("capture-report.pdf"));
    QVERIFY(m_window->exportPdfReport(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.read(5) == "%PDF-");
    QCOMPARE(m_window->historyPanel()->table()->item(0, 1)->text(),
             QStringLiteral("导出报告 (PDF)"));
}

void WindowActionsTest::promptsForTheSelectedRequestsAndForALog() {
    QAction* prompts = action(m_window, "promptAction");
    QVERIFY(!prompts->isEnabled());
    runSampleCapture();
    QTableView* view = m_window->requestView();
    helmdeck::RequestTable* model = m_window->requestsPage()->table();
    QVERIFY(!prompts->isEnabled());  // nothing selected yet

    // Two requests and one response selected: a prompt for each request.
    const int first = rowWhere(model, [](const auto& r) { return r.http_type == "Request"; });
    const int response = rowWhere(model, [](const auto& r) { return r.http_type == "Response"; });
    QVERIFY(first >= 0 && response >= 0);
    int second = -1;
    for (int row = first + 1; row < model->rowCount() && second < 0; ++row)
        if (model->recordAt(row)->http_type == "Request")
            second = row;
    QVERIFY(second > first);
    view->selectRow(first);
    auto* selection = view->selectionModel();
    for (int row : {second, response})
        selection->select(model->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(prompts->isEnabled());

    // URIs alone go into one chunked prompt; with the headers, one prompt per request.
    QStringList built, perRequest;
    bool flagsEnabled = false;
    whenDialogOpens<helmdeck::PromptDialog>(
        [&](helmdeck::PromptDialog* d) {
            built = d->prompts();
            flagsEnabled = d->headersBox()->isEnabled();
            d->setSelection(true, true, false);
            d->build();
            perRequest = d->prompts();
            QCOMPARE(d->list()->count(), perRequest.size());
        },
        &QDialog::reject);
    prompts->trigger();
    QVERIFY(flagsEnabled);
    QCOMPARE(built.size(), 1);
    QCOMPARE(perRequest.size(), 2);
    QVERIFY(perRequest[0] != perRequest[1]);
    for (const QString& p : perRequest)
        QVERIFY2(p.contains(QStringLiteral("- URI: /")) && p.contains(QStringLiteral("- 请求头: ")),
                 qPrintable(p));

    // A log: its URIs in chunks, without the record flags.
    runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    QVERIFY(prompts->isEnabled());
    built.clear();
    flagsEnabled = true;
    whenDialogOpens<helmdeck::PromptDialog>(
        [&](helmdeck::PromptDialog* d) {
            built = d->prompts();
            flagsEnabled = d->uriBox()->isEnabled();
        },
        &QDialog::reject);
    prompts->trigger();
    QVERIFY(!built.isEmpty());
    QVERIFY(!flagsEnabled);
    QVERIFY(built.join(QString()).contains(QStringLiteral("/static/app.js")));
}

void WindowActionsTest::replayOpensADialogForTheCurrentRequest() {
    QAction* replay = action(m_window, "replayAction");
    QVERIFY(!replay->isEnabled());
    runSampleCapture();
    QTableView* view = m_window->requestView();
    helmdeck::RequestTable* model = m_window->requestsPage()->table();
    const int response = rowWhere(model, [](const auto& r) { return r.http_type == "Response"; });
    const int get = rowWhere(model, [](const auto& r) {
        return r.http_type == "Request" && r.method == std::string("GET") &&
               r.url.value_or("").rfind("http://", 0) == 0;
    });
    QVERIFY(response >= 0 && get >= 0);
    view->selectRow(response);
    QVERIFY(!replay->isEnabled());
    QVERIFY(m_window->replayCurrent() == nullptr);
    view->selectRow(get);
    QVERIFY(replay->isEnabled());

    replay->trigger();
    auto* dialog = m_window->findChild<helmdeck::ReplayDialog*>(QStringLiteral("replayDialog"));
    QVERIFY(dialog && dialog->isVisible());
    const vorlane::HttpRecord& rec = *model->recordAt(get);
    QVERIFY(dialog->requestView()->toPlainText().startsWith(
        QString::fromStdString("GET " + *rec.url + "\n")));

    // Sent through a local proxy, so nothing reaches the address of the capture; the answer
    // is shown and the replay is in the history.
    std::mutex mutex;
    std::string seen;
    vorlane::testing::TestServer proxy([&](const vorlane::testing::ReceivedRequest& req) {
        std::lock_guard lock(mutex);
        seen = req.request_line;
        return vorlane::testing::http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                               "replayed <b>ok</b>");
    });
    const std::string proxyUrl = proxy.url("");
    dialog->httpProxyEdit()->setText(QString::fromStdString(proxyUrl));
    vorlane::kestrix::ReplayOptions quick;
    quick.connect_timeout = std::chrono::milliseconds(2000);
    quick.total_timeout = std::chrono::milliseconds(5000);
    dialog->setOptions(quick);
    QSignalSpy reply(dialog, &helmdeck::ReplayDialog::replyArrived);
    dialog->sendButton()->click();
    QVERIFY(reply.wait(10000));
    QVERIFY2(dialog->responseText().contains(QStringLiteral("replayed <b>ok</b>")),
             qPrintable(dialog->responseText()));
    {
        std::lock_guard lock(mutex);
        QVERIFY2(seen.rfind("GET " + *rec.url, 0) == 0, seen.c_str());
    }
    QTableWidget* history = m_window->historyPanel()->table();
    QCOMPARE(history->item(0, 1)->text(), QStringLiteral("重放请求"));
    QCOMPARE(history->item(0, 2)->text(), QString::fromStdString(*rec.url));
    QVERIFY(!history->item(0, 3)->text().isEmpty());
    dialog->close();
}

void WindowActionsTest::carveActionFollowsTheCurrentRecordsBody() {
    QAction* carve = action(m_window, "carveAction");
    QVERIFY(!carve->isEnabled());
    runSampleCapture();
    QTableView* view = m_window->requestView();
    helmdeck::RequestTable* model = m_window->requestsPage()->table();
    const int withBody =
        rowWhere(model, [](const auto& r) { return r.file_data && !r.file_data->empty(); });
    const int without =
        rowWhere(model, [](const auto& r) { return !r.file_data || r.file_data->empty(); });
    QVERIFY(withBody >= 0 && without >= 0);
    view->selectRow(without);
    QVERIFY(!carve->isEnabled());
    view->selectRow(withBody);
    QVERIFY(carve->isEnabled());
    // The request table's context menu offers both record actions.
    QVERIFY(m_window->requestsPage()->recordActions().contains(carve));
    QVERIFY(m_window->requestsPage()->recordActions().contains(action(m_window, "replayAction")));

    // The window carves with the table start-up installs: here one that knows the first bytes
    // of this record's body.
    const std::string body =
        vorlane::text::hex_decode(*model->recordAt(withBody)->file_data).value_or(std::string());
    QVERIFY(body.size() >= 4);
    const std::string magic = vorlane::text::hex_encode(body.substr(0, 4));
    helmdeck::setCarvingSignatures(
        vorlane::dredgen::parse_signatures("probe\tbin\t0\t" + magic + "\trest\n", "test"));
    struct Restore {
        ~Restore() { helmdeck::setCarvingSignatures(vorlane::dredgen::default_signatures()); }
    } restore;

    // Through the folder dialog into a folder of this test; the result is told in plain text.
    const QString folder = m_work.filePath(QStringLiteral("carved"));
    QVERIFY(QDir().mkpath(folder));
    QString told;
    auto* timer = new QTimer(this);
    timer->setInterval(20);
    connect(timer, &QTimer::timeout, this, [&, timer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto* d = qobject_cast<QFileDialog*>(w)) {
                d->setDirectory(folder);
                static_cast<QDialog*>(d)->accept();
                return;
            }
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                told = box->text();
                QCOMPARE(box->textFormat(), Qt::PlainText);
                timer->stop();
                box->accept();
                return;
            }
        }
    });
    timer->start();
    carve->trigger();
    timer->stop();
    QVERIFY2(!told.isEmpty(), "no result was shown");
    const QStringList written = QDir(folder).entryList(QDir::Files);
    QVERIFY2(!written.isEmpty(), qPrintable(told));
    QVERIFY2(told.contains(QDir(folder).filePath(written.first())), qPrintable(told));
    QFile carved(QDir(folder).filePath(written.first()));
    QVERIFY(carved.open(QIODevice::ReadOnly));
    QVERIFY(carved.readAll().startsWith(QByteArray::fromStdString(body.substr(0, 4))));
    QTableWidget* history = m_window->historyPanel()->table();
    QCOMPARE(history->item(0, 1)->text(), QStringLiteral("保存提取的文件"));
    QCOMPARE(history->item(0, 2)->text(), folder);
    QCOMPARE(history->item(0, 3)->text(), QStringLiteral("完成：%1 个文件").arg(written.size()));

    // A new run empties the table: nothing is current.
    runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    QVERIFY(!carve->isEnabled());
    QVERIFY(!action(m_window, "replayAction")->isEnabled());
}

void WindowActionsTest::aboutBoxNamesLicenceCreditAndRules() {
    action(m_window, "aboutAction")->trigger();
    auto* box = m_window->findChild<QMessageBox*>(QStringLiteral("aboutBox"));
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->textFormat(), Qt::PlainText);
    const QString text = box->text();
    QVERIFY(text.startsWith(QStringLiteral("Vorlane " VORLANE_VERSION "\n")));
    QVERIFY2(text.contains(QStringLiteral("许可证：Apache-2.0\n")), qPrintable(text));
    QVERIFY(text.contains(QString::fromUtf8(vorlane::corvane::default_database_credit)));
    const auto& scanner = vorlane::tarvik::state().scanner;
    QVERIFY(text.contains(QStringLiteral("%1 条规则").arg(scanner.rule_count())));
    QVERIFY(text.contains(QString::fromStdString(scanner.rule_source())));
    box->close();
}

void WindowActionsTest::timesShownInTheChosenZone() {
    QSettings().remove(QLatin1String(helmdeck::timeZoneKey));
    QCOMPARE(helmdeck::displayTimeZone(), std::string("local"));
    // Chosen under 视图 → 显示时区; a zone the clock does not know is not stored.
    bool looked = false;
    whenDialogOpens<helmdeck::TimeZoneDialog>([&looked](helmdeck::TimeZoneDialog* d) {
        looked = true;
        QVERIFY(d->combo()->findText(QStringLiteral("Asia/Kolkata")) >= 0);
        d->combo()->setCurrentText(QStringLiteral("Mars/Olympus_Mons"));
        QVERIFY(!d->store());
        d->combo()->setCurrentText(QStringLiteral("Asia/Kolkata"));
    });
    action(m_window, "timeZoneAction")->trigger();
    QVERIFY(looked);
    QCOMPARE(QSettings().value(QLatin1String(helmdeck::timeZoneKey)).toString(),
             QStringLiteral("Asia/Kolkata"));

    // The report's generation time and the history's time cells are written in it.
    runToEnd(
        [this] { m_window->analyseLog(sample("access.log"), QStringLiteral("apache_access")); });
    const QString path = m_work.filePath(QStringLiteral("zoned-report.html"));
    QVERIFY(m_window->exportHtmlReport(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(file.readAll());
    const QString stamp = QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    QVERIFY2(page.contains(QRegularExpression(QStringLiteral("生成时间：") + stamp +
                                              QStringLiteral(" \\+0530</p>"))),
             qPrintable(page.left(800)));
    const QString cell = m_window->historyPanel()->table()->item(0, 0)->text();
    QVERIFY2(QRegularExpression(QStringLiteral("^") + stamp + QStringLiteral(" \\+0530$"))
                 .match(cell)
                 .hasMatch(),
             qPrintable(cell));

    // A setting the clock does not know reads as the local zone.
    QSettings().setValue(QLatin1String(helmdeck::timeZoneKey), QStringLiteral("Mars/Base"));
    QCOMPARE(helmdeck::displayTimeZone(), std::string("local"));
    QSettings().remove(QLatin1String(helmdeck::timeZoneKey));
}

QTEST_MAIN(WindowActionsTest)
#include "window_actions_test.moc"
