// SPDX-License-Identifier: Apache-2.0
// The window and its analysis stores, offscreen on the committed captures: a run writes its
// store by default and the request table pages from it with the rows the memory table had,
// while the run goes too; the store goes to the chosen folder or, when that cannot be written,
// to the data folder; a store that cannot be written, or fails while the run goes, leaves the
// analysis in memory and says so; an analysis saved and opened again shows the same tables; a store
// opened shows the findings (with their outcome and decoding trail, the bodies' too), the attackers
// and a log's panels as the run did; a store of a run that did not finish says so.

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "app/startup.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "store/vorlane_store.h"
#include "tests/ui/window_test_support.h"
#include "ui/analysis_runner.h"
#include "ui/analysis_store.h"
#include "ui/attackers_view.h"
#include "ui/findings_model.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/panels_view.h"
#include "ui/request_model.h"
#include "ui/store_request_model.h"
#include "ui/summary_panel.h"

using helmdeck::AnalysisResult;
using helmdeck::MainWindow;

namespace {

QString fixture(const char* name) {
    return QStringLiteral(VORLANE_SOURCE_DIR "/tests/fixtures/") + QLatin1String(name);
}

// Every cell of the request table, row by row.
QStringList rows(const QAbstractItemModel* m) {
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(); ++c)
            cells << m->index(r, c).data().toString();
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// Every cell of a model under the display role and the tooltip (the findings' trail).
QStringList cellsAndTips(const QAbstractItemModel* m) {
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(); ++c)
            cells << m->index(r, c).data().toString()
                  << m->index(r, c).data(Qt::ToolTipRole).toString();
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// What the findings, attackers and panels views show.
struct Shown {
    QStringList findings, attackers;
    QString panels;
};

Shown shown(const MainWindow* w) {
    return {cellsAndTips(w->findingsPage()->model()), cellsAndTips(w->attackersPage()->model()),
            w->panelsView()->toPlainText()};
}

QString statusText(const MainWindow* w) {
    return w->findChild<QLabel*>(QStringLiteral("statusText"))->text();
}

}  // namespace

class WindowStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void aRunWritesItsStoreAndTheTablePagesFromIt();
    void theTablePagesFromTheStoreWhileTheRunGoes();
    void eachCommitIsReportedAndReadable();
    void theStoreGoesToTheChosenFolder();
    void aStoreThatCannotBeWrittenLeavesTheAnalysisInMemory();
    void aStoreThatFailsDuringTheRunHandsItsRowsBackToMemory();
    void aSavedAnalysisOpensWithTheSameTables();
    void anOpenedStoreShowsFindingsAttackersAndPanelsAsTheRunDid();
    void anUnfinishedOrBrokenStoreSaysSo();

private:
    AnalysisResult run(const QString& capture, const QString& keylog = {});
    void slowDissector();
    QStringList rowsWithoutStore();

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    QString m_oldDir;
    QByteArray m_oldPath;
    MainWindow* m_window = nullptr;
};

void WindowStoreTest::initTestCase() {
    QVERIFY(m_home.isValid() && m_work.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    QApplication::setOrganizationName(QStringLiteral("VorlaneTest"));
    QApplication::setApplicationName(QStringLiteral("helmdeck-store-test"));
    vorlane::app::apply_look(*qApp);
    vorlane::corvane::initialise();
    vorlane::tarvik::initialise();
    vorlane::lumeno::initialise();
    m_oldDir = QDir::currentPath();
    m_oldPath = qgetenv("PATH");
}

void WindowStoreTest::init() {
    QSettings().clear();
    // The stores go to the working folder: this test's own.
    QVERIFY(QDir::setCurrent(m_work.path()));
    m_window = new MainWindow;
    m_window->show();
}

void WindowStoreTest::cleanup() {
    delete m_window;
    m_window = nullptr;
    qputenv("PATH", m_oldPath);
    QDir::setCurrent(m_oldDir);
}

AnalysisResult WindowStoreTest::run(const QString& capture, const QString& keylog) {
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    m_window->analyseCapture(capture, keylog);
    if (finished.isEmpty() && !finished.wait(120000))
        qFatal("the analysis did not finish");
    return finished.takeFirst().at(0).value<AnalysisResult>();
}

// The request table's rows after a run of http.pcapng with the store off; then it is on again.
QStringList WindowStoreTest::rowsWithoutStore() {
    helmdeck::setStoreAnalysesSetting(false);
    const AnalysisResult r = run(fixture("http.pcapng"));
    helmdeck::setStoreAnalysesSetting(true);
    if (r.failed)
        return {};
    return rows(m_window->requestView()->model());
}

// The real dissector, slowed down: the field query answered at once, the passes over the
// capture a line every 150 ms.
void WindowStoreTest::slowDissector() {
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    QVERIFY(!tshark.isEmpty());
    const QString bin = m_work.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QFile slow(bin + QStringLiteral("/tshark"));
    QVERIFY(slow.open(QIODevice::WriteOnly));
    const QByteArray real = '\'' + tshark.toUtf8() + '\'';
    slow.write(
        "#!/bin/sh\n"
        "[ \"$1\" = -G ] && exec " +
        real + " \"$@\"\n" + real +
        " \"$@\" | while IFS= read -r line; do\n"
        "  printf '%s\\n' \"$line\"; sleep 0.15\n"
        "done\n");
    slow.close();
    slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.toUtf8() + ':' + m_oldPath);
}

void WindowStoreTest::aRunWritesItsStoreAndTheTablePagesFromIt() {
    for (const char* name : {"http.pcapng", "http_more.pcapng", "https.pcapng"}) {
        const QString keys = QLatin1String(name) == QLatin1String("https.pcapng")
                                 ? fixture("https.keys")
                                 : QString();
        // In memory first, then from the store: the same rows under every sort.
        helmdeck::setStoreAnalysesSetting(false);
        AnalysisResult r = run(fixture(name), keys);
        QVERIFY2(!r.failed, qPrintable(r.error));
        QVERIFY(r.storePath.isEmpty());
        QTableView* view = m_window->requestView();
        QCOMPARE(view->model(), m_window->requestsPage()->model());
        QList<QStringList> memory;
        for (int column = -1; column < helmdeck::RequestTable::ColumnCount; ++column) {
            view->sortByColumn(column, Qt::DescendingOrder);
            memory << rows(view->model());
        }
        QVERIFY(!memory.first().isEmpty());

        helmdeck::setStoreAnalysesSetting(true);
        r = run(fixture(name), keys);
        QVERIFY2(!r.failed, qPrintable(r.error));
        QVERIFY2(r.storeError.isEmpty(), qPrintable(r.storeError));
        QCOMPARE(QFileInfo(r.storePath).absolutePath(), m_work.path());
        QVERIFY(
            QFileInfo(r.storePath)
                .fileName()
                .startsWith(QFileInfo(QLatin1String(name)).completeBaseName() + QLatin1Char('-')));
        QVERIFY(r.storePath.endsWith(QStringLiteral(".vorlane")));
        QVERIFY(QFile::exists(r.storePath));
        QCOMPARE(m_window->currentStorePath(), r.storePath);
        QCOMPARE(view->model(), m_window->requestsPage()->storeModel());
        // The memory table gave its records up; the filter choices come from the store.
        QCOMPARE(m_window->requestsPage()->model()->totalCount(), std::size_t(0));
        QTRY_VERIFY(m_window->requestsPage()->methodBox()->count() > 1);
        for (int column = -1; column < helmdeck::RequestTable::ColumnCount; ++column) {
            view->sortByColumn(column, Qt::DescendingOrder);
            QCOMPARE(rows(view->model()), memory[column + 1]);
        }
        const vorlane::store::Reader reader(r.storePath.toStdString());
        QVERIFY(reader.complete());
        QCOMPARE(reader.meta().command, std::string("capture"));
        QVERIFY(reader.meta().sources.front().sha256);
    }
}

void WindowStoreTest::theTablePagesFromTheStoreWhileTheRunGoes() {
    const QStringList memory = rowsWithoutStore();
    QVERIFY(memory.size() > 4);
    AnalysisResult r;
    QTableView* view = m_window->requestView();
    view->sortByColumn(helmdeck::RequestTable::UriColumn, Qt::DescendingOrder);
    const QStringList byUri = rows(view->model());
    view->sortByColumn(-1, Qt::AscendingOrder);

    slowDissector();

    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    m_window->analyseCapture(fixture("http.pcapng"));
    helmdeck::RequestsPage* page = m_window->requestsPage();
    QTRY_VERIFY_WITH_TIMEOUT(view->model() == page->storeModel() && view->model()->rowCount() >= 2,
                             60000);
    QVERIFY(finished.isEmpty());
    // From the store, not from memory: the memory table holds nothing.
    QCOMPARE(page->model()->totalCount(), std::size_t(0));
    QVERIFY(page->storeModel()->reader());
    const auto uris = [](const QAbstractItemModel* m, int n) {
        QStringList out;
        for (int row = 0; row < n; ++row)
            out << m->index(row, helmdeck::RequestTable::UriColumn).data().toString();
        return out;
    };
    QStringList first;
    for (int row = 0; row < 2; ++row)
        first << memory[row].section(QLatin1Char('|'), helmdeck::RequestTable::UriColumn,
                                     helmdeck::RequestTable::UriColumn);
    QCOMPARE(uris(view->model(), 2), first);
    // A row is selected and shown while more arrive; the selection stays with it.
    view->selectRow(1);
    QVERIFY(page->currentRecord());
    const QString selectedUri = QString::fromStdString(page->currentRecord()->uri.value_or(""));
    const int shown = view->model()->rowCount();
    QTRY_VERIFY_WITH_TIMEOUT(view->model()->rowCount() > shown || !finished.isEmpty(), 60000);
    QVERIFY2(finished.isEmpty(), "the rows grew only once the run was over");
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(view->selectionModel()->selectedRows().first().row(), 1);
    QVERIFY(page->currentRecord());
    QCOMPARE(QString::fromStdString(page->currentRecord()->uri.value_or("")), selectedUri);
    QVERIFY(finished.wait(120000));
    r = finished.takeFirst().at(0).value<AnalysisResult>();
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY2(r.storeError.isEmpty(), qPrintable(r.storeError));
    // The finished store takes over without a reset: the same rows, the selection kept.
    QCOMPARE(m_window->currentStorePath(), r.storePath);
    QCOMPARE(view->model(), page->storeModel());
    QCOMPARE(rows(view->model()), memory);
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(view->selectionModel()->selectedRows().first().row(), 1);
    QVERIFY(page->methodBox()->findData(QStringLiteral("GET")) > 0);
    // The store is one file again: no reader held its write-ahead log open.
    QVERIFY(!QFile::exists(r.storePath + QStringLiteral("-wal")));
    QVERIFY(!QFile::exists(r.storePath + QStringLiteral("-shm")));
    QVERIFY(vorlane::store::Reader(r.storePath.toStdString()).complete());

    // Sorted while the run goes: the rows are read again in that order as the store grows, and
    // the selection keeps its place.
    m_window->analyseCapture(fixture("http.pcapng"));
    QTRY_VERIFY_WITH_TIMEOUT(view->model() == page->storeModel() && view->model()->rowCount() >= 2,
                             60000);
    view->sortByColumn(helmdeck::RequestTable::UriColumn, Qt::DescendingOrder);
    view->selectRow(0);
    QVERIFY(finished.wait(120000));
    r = finished.takeFirst().at(0).value<AnalysisResult>();
    QVERIFY2(!r.failed, qPrintable(r.error));
    QCOMPARE(rows(view->model()), byUri);
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(view->selectionModel()->selectedRows().first().row(), 0);
    view->sortByColumn(-1, Qt::AscendingOrder);
    QCOMPARE(rows(view->model()), memory);
}

void WindowStoreTest::eachCommitIsReportedAndReadable() {
    // Two records a transaction: a reader of its own sees each commit as it is reported.
    helmdeck::AnalysisRunner runner;
    helmdeck::AnalysisRequest request;
    request.path = fixture("http_more.pcapng");
    request.storePath = m_work.filePath(QStringLiteral("batches.vorlane"));
    request.storeBatch = 2;
    QList<quint64> reported;
    QList<std::int64_t> seen;
    connect(&runner, &helmdeck::AnalysisRunner::storeCommitted, this, [&](quint64 n) {
        reported << n;
        seen << vorlane::store::Reader(request.storePath.toStdString()).row_count({});
    });
    QSignalSpy closing(&runner, &helmdeck::AnalysisRunner::storeClosing);
    AnalysisResult result;
    connect(&runner, &helmdeck::AnalysisRunner::finished, this,
            [&](const AnalysisResult& r) { result = r; });
    runner.start(request);
    QVERIFY(runner.waitForFinished(60000));
    QVERIFY2(!result.failed, qPrintable(result.error));
    QCOMPARE(result.storePath, request.storePath);
    QCOMPARE(closing.size(), 1);
    const auto records = std::int64_t(result.requests + result.responses);
    QVERIFY(reported.size() >= records / 2);
    for (qsizetype i = 0; i < reported.size(); ++i) {
        QVERIFY(i == 0 || reported[i] > reported[i - 1]);
        QVERIFY(seen[i] >= std::int64_t(reported[i]));
    }
    QVERIFY(std::int64_t(reported.last()) <= records);
    QVERIFY(!QFile::exists(request.storePath + QStringLiteral("-wal")));
    QCOMPARE(vorlane::store::Reader(request.storePath.toStdString()).meta().records, records);
}

void WindowStoreTest::theStoreGoesToTheChosenFolder() {
    using helmdeck::StoreFolder;
    const QString data =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/analyses";
    const QString beside = m_work.filePath(QStringLiteral("captures"));
    QVERIFY(QDir().mkpath(beside));
    const QString input = beside + QStringLiteral("/day one.pcapng");
    // A folder nobody may write in, root included; and one that is not there.
    const QString locked = QStringLiteral("/proc/self/day.pcapng");
    const QString gone = m_work.filePath(QStringLiteral("gone/day.pcapng"));
    const struct {
        StoreFolder folder;
        QString input, folderOfStore;
        bool fellBack;
    } cases[] = {
        {StoreFolder::Working, input, m_work.path(), false},
        {StoreFolder::BesideInput, input, beside, false},
        {StoreFolder::AppData, input, data, false},
        {StoreFolder::BesideInput, locked, data, true},
        {StoreFolder::BesideInput, gone, data, true},
    };
    for (const auto& c : cases) {
        const helmdeck::StoreLocation where = helmdeck::storeLocation(c.input, c.folder);
        QCOMPARE(QFileInfo(where.path).absolutePath(),
                 QFileInfo(c.folderOfStore).absoluteFilePath());
        QCOMPARE(where.fellBack, c.fellBack);
        const QString name = QFileInfo(where.path).fileName();
        QVERIFY2(name.startsWith(QFileInfo(c.input).completeBaseName() + QLatin1Char('-')) &&
                     name.endsWith(QStringLiteral(".vorlane")) &&
                     name.size() == QFileInfo(c.input).completeBaseName().size() + 1 + 8 + 8,
                 qPrintable(name));
    }
    // Two inputs of one name in two folders get two stores.
    QVERIFY(helmdeck::storeLocation(input, StoreFolder::AppData).path !=
            helmdeck::storeLocation(m_work.filePath(QStringLiteral("day one.pcapng")),
                                    StoreFolder::AppData)
                .path);
    // A store never takes the input's own name.
    const QString tagged = helmdeck::storeLocation(input, StoreFolder::BesideInput).path;
    QVERIFY(helmdeck::storeLocation(tagged, StoreFolder::BesideInput).path != tagged);

    // The setting from the menu; a folder that cannot be written is named in the status bar.
    auto* besideAction = m_window->findChild<QAction*>(QStringLiteral("storeFolderBesideInput"));
    QVERIFY(besideAction);
    besideAction->trigger();
    QCOMPARE(helmdeck::storeFolderSetting(), StoreFolder::BesideInput);
    const QString capture = m_work.filePath(QStringLiteral("gone/http.pcapng"));
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    m_window->analyseCapture(capture);
    QVERIFY(
        m_window->statusBar()->currentMessage().contains(QStringLiteral("改为写入应用数据文件夹")));
    QVERIFY(
        m_window->statusBar()->currentMessage().contains(m_work.filePath(QStringLiteral("gone"))));
    QVERIFY(finished.wait(60000));
    if (QMessageBox* box = m_window->errorBox())
        box->close();
    m_window->findChild<QAction*>(QStringLiteral("storeFolderWorking"))->trigger();
    QCOMPARE(helmdeck::storeFolderSetting(), StoreFolder::Working);
}

void WindowStoreTest::aStoreThatCannotBeWrittenLeavesTheAnalysisInMemory() {
    // A folder with something in it where the store would go: it cannot be replaced.
    const QString path = helmdeck::defaultStorePath(fixture("http.pcapng"));
    QVERIFY(!path.isEmpty());
    QFile::remove(path);  // the store of an earlier run
    QVERIFY(QDir().mkpath(path + QStringLiteral("/kept")));
    const AnalysisResult r = run(fixture("http.pcapng"));
    QVERIFY(QDir(path).removeRecursively());
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(r.storePath.isEmpty());
    QVERIFY(r.storeError.contains(QStringLiteral("cannot replace")));
    QVERIFY(m_window->currentStorePath().isEmpty());
    QCOMPARE(m_window->requestView()->model(), m_window->requestsPage()->model());
    QCOMPARE(m_window->requestView()->model()->rowCount(), int(r.requests + r.responses));
    QVERIFY(statusText(m_window).contains(QStringLiteral("分析库写入失败，结果只保留在内存中")));
    // Saving still works: written from memory.
    const QString saved = m_work.filePath(QStringLiteral("from-memory.vorlane"));
    QVERIFY(m_window->saveAnalysis(saved));
    const vorlane::store::Reader reader(saved.toStdString());
    QCOMPARE(reader.meta().records, std::int64_t(r.requests + r.responses));
}

void WindowStoreTest::aStoreThatFailsDuringTheRunHandsItsRowsBackToMemory() {
    const QStringList memory = rowsWithoutStore();
    QVERIFY(memory.size() > 4);
    QTableView* view = m_window->requestView();
    slowDissector();

    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    QSignalSpy failed(m_window->runner(), &helmdeck::AnalysisRunner::storeFailed);
    m_window->analyseCapture(fixture("http.pcapng"));
    helmdeck::RequestsPage* page = m_window->requestsPage();
    QTRY_VERIFY_WITH_TIMEOUT(view->model() == page->storeModel() && view->model()->rowCount() >= 2,
                             60000);
    QVERIFY(finished.isEmpty());
    // The disk fills up: no file of this process may grow past what the store has now, so its
    // next commit fails (with EFBIG, not the signal).
    const QString store = helmdeck::defaultStorePath(fixture("http.pcapng"));
    QVERIFY(QFile::exists(store));
    const auto size = [](const QString& file) { return QFileInfo(file).size(); };
    const rlim_t limit = rlim_t(std::max(size(store), size(store + QStringLiteral("-wal"))));
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = old;
    full.rlim_cur = limit;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool gaveUp = failed.wait(60000) || !failed.isEmpty();
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldSignal);
    QVERIFY2(gaveUp, "the store never failed");
    // The rows committed before are read back, the rest come from memory.
    QCOMPARE(view->model(), page->model());
    QVERIFY(finished.wait(120000) || !finished.isEmpty());
    const AnalysisResult r = finished.takeFirst().at(0).value<AnalysisResult>();
    QVERIFY2(!r.failed, qPrintable(r.error));
    QVERIFY(!r.storeError.isEmpty());
    QVERIFY(r.storePath.isEmpty());
    QVERIFY(m_window->currentStorePath().isEmpty());
    QCOMPARE(view->model(), page->model());
    QCOMPARE(rows(view->model()), memory);
    QVERIFY(statusText(m_window).contains(QStringLiteral("分析库写入失败，结果只保留在内存中")));
}

void WindowStoreTest::aSavedAnalysisOpensWithTheSameTables() {
    const AnalysisResult r = run(fixture("http_more.pcapng"));
    QVERIFY2(!r.failed, qPrintable(r.error));
    const QStringList requests = rows(m_window->requestView()->model());
    const int urls = m_window->statisticsPage()->view()->model()->rowCount();
    const int findings = m_window->findingsPage()->model()->rowCount();
    const QString records = m_window->summaryPanel()->value(QStringLiteral("records"));
    // Never over the capture itself.
    QVERIFY(!m_window->saveAnalysis(fixture("http_more.pcapng")));
    QVERIFY(QFile::exists(fixture("http_more.pcapng")));
    const QString saved = m_work.filePath(QStringLiteral("more.vorlane"));
    QVERIFY(m_window->saveAnalysis(saved));

    delete m_window;
    m_window = new MainWindow;
    m_window->show();
    QVERIFY(m_window->openAnalysis(saved));
    QCOMPARE(m_window->currentStorePath(), saved);
    QCOMPARE(rows(m_window->requestView()->model()), requests);
    QCOMPARE(m_window->statisticsPage()->view()->model()->rowCount(), urls);
    QCOMPARE(m_window->findingsPage()->model()->rowCount(), findings);
    QCOMPARE(m_window->summaryPanel()->value(QStringLiteral("records")), records);
    QVERIFY(statusText(m_window).contains(QStringLiteral("已打开分析")));
    // The recent analyses list it.
    auto* recent = m_window->findChild<QMenu*>(QStringLiteral("recentAnalysesMenu"));
    QVERIFY(recent);
    QCOMPARE(recent->actions().first()->toolTip(), QFileInfo(saved).absoluteFilePath());
}

void WindowStoreTest::anOpenedStoreShowsFindingsAttackersAndPanelsAsTheRunDid() {
    struct Case {
        const char* input;
        QString logType;  // empty for a capture
        bool findings, attackers, bodies, panels;
    };
    const std::vector<Case> cases = {
        {"outcomes.pcapng", {}, true, true, false, false},
        {"http_bodies.pcapng", {}, true, false, true, false},
        {"logs/outcomes.log", QStringLiteral("apache_access"), true, true, false, true},
        {"logs/panels_combined.log", QStringLiteral("nginx_access"), false, false, false, true},
    };
    for (const Case& c : cases) {
        qInfo() << c.input;
        QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
        if (c.logType.isEmpty())
            m_window->analyseCapture(fixture(c.input));
        else
            m_window->analyseLog(fixture(c.input), c.logType);
        QVERIFY(finished.wait(120000) || !finished.isEmpty());
        const auto r = finished.takeFirst().at(0).value<AnalysisResult>();
        QVERIFY2(!r.failed, qPrintable(r.error));
        QVERIFY2(!r.storePath.isEmpty(), qPrintable(r.storeError));
        const Shown live = shown(m_window);
        QCOMPARE(!live.findings.isEmpty(), c.findings);
        if (c.findings) {
            QVERIFY2(live.findings.join(QLatin1Char('\n')).contains(QStringLiteral("解码过程：")),
                     "the findings show their decoding trail");
        }
        QCOMPARE(!live.attackers.isEmpty(), c.attackers);
        if (c.attackers) {
            QVERIFY(live.findings.join(QLatin1Char('\n')).contains(QStringLiteral("已应答")));
        }
        if (c.bodies) {
            QVERIFY(live.findings.join(QLatin1Char('\n')).contains(QStringLiteral("请求体")));
        }
        if (c.panels) {
            QVERIFY(live.panels.contains(QStringLiteral("/")));
        }

        delete m_window;
        m_window = new MainWindow;
        m_window->show();
        QVERIFY(m_window->openAnalysis(r.storePath));
        const Shown opened = shown(m_window);
        QCOMPARE(opened.findings, live.findings);
        QCOMPARE(opened.attackers, live.attackers);
        QCOMPARE(opened.panels, live.panels);
    }
}

void WindowStoreTest::anUnfinishedOrBrokenStoreSaysSo() {
    const QString unfinished = m_work.filePath(QStringLiteral("unfinished.vorlane"));
    {
        vorlane::store::Writer w(unfinished.toStdString());
        w.set_run("capture", {}, {vorlane::store::Source{"x.pcapng", {}, {}}});
        vorlane::HttpRecord r;
        r.http_type = "Request";
        r.method = "GET";
        r.uri = "/left";
        r.ip = "10.0.0.1";
        r.headers = vorlane::HeaderMap{};
        w.add(r);
        w.commit();
        // Copied while the writer still holds it, as after a crash: no summary row.
        QFile::remove(unfinished + QStringLiteral(".copy"));
        QVERIFY(QFile::copy(unfinished, unfinished + QStringLiteral(".copy")));
        QVERIFY(QFile::copy(unfinished + QStringLiteral("-wal"),
                            unfinished + QStringLiteral(".copy-wal")));
    }
    QVERIFY(m_window->openAnalysis(unfinished + QStringLiteral(".copy")));
    QVERIFY(statusText(m_window).contains(QStringLiteral("未完成")));
    QCOMPARE(m_window->requestView()->model()->rowCount(), 1);

    const QString broken = m_work.filePath(QStringLiteral("broken.vorlane"));
    QFile f(broken);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a store at all");
    f.close();
    QVERIFY(!m_window->openAnalysis(broken));
    QVERIFY(m_window->lastError().contains(QStringLiteral("broken.vorlane")));
}

QTEST_MAIN(WindowStoreTest)
#include "window_store_test.moc"
