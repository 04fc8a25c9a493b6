// SPDX-License-Identifier: Apache-2.0
// What answered the attacks, in the window: the findings tab's column "结果" and its filter,
// and the tab "攻击者", on the committed outcome capture and log.

#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "app/startup.h"
#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "log_parsing/lumeno.h"
#include "ui/analysis_runner.h"
#include "ui/attackers_view.h"
#include "ui/findings_model.h"
#include "ui/main_window.h"
#include "ui/pages.h"

using helmdeck::AnalysisResult;
using helmdeck::AttackersModel;
using helmdeck::FindingsModel;
using helmdeck::MainWindow;

namespace {

QString fixture(const char* name) {
    return QStringLiteral(VORLANE_SOURCE_DIR "/tests/fixtures/") + QLatin1String(name);
}

// The outcome texts of the findings the filter keeps, by URL.
QMultiMap<QString, QString> shownOutcomes(const QAbstractItemModel* m) {
    QMultiMap<QString, QString> out;
    for (int r = 0; r < m->rowCount(); ++r)
        out.insert(m->index(r, FindingsModel::UrlColumn).data().toString(),
                   m->index(r, FindingsModel::OutcomeColumn).data().toString());
    return out;
}

void choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    box->setCurrentIndex(i);
}

}  // namespace

class OutcomesWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void captureFindingsShowWhatAnsweredThem();
    void logAttackersComeMostSuccessfulFirst();

private:
    AnalysisResult runToEnd(const std::function<void()>& start);

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    MainWindow* m_window = nullptr;
};

void OutcomesWindowTest::initTestCase() {
    QVERIFY(m_home.isValid() && m_work.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
    QApplication::setOrganizationName(QStringLiteral("VorlaneTest"));
    QApplication::setApplicationName(QStringLiteral("helmdeck-outcomes-test"));
    vorlane::app::apply_look(*qApp);
    vorlane::corvane::initialise();
    vorlane::tarvik::initialise();
    vorlane::lumeno::initialise(VORLANE_SOURCE_DIR "/config.yaml");
}

void OutcomesWindowTest::init() {
    QVERIFY(QDir::setCurrent(m_work.path()));
    m_window = new MainWindow;
    m_window->show();
}

void OutcomesWindowTest::cleanup() {
    delete m_window;
    m_window = nullptr;
}

AnalysisResult OutcomesWindowTest::runToEnd(const std::function<void()>& start) {
    QSignalSpy finished(m_window->runner(), &helmdeck::AnalysisRunner::finished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        qFatal("the analysis did not finish");
    return finished.takeFirst().at(0).value<AnalysisResult>();
}

void OutcomesWindowTest::captureFindingsShowWhatAnsweredThem() {
    const AnalysisResult r =
        runToEnd([this] { m_window->analyseCapture(fixture("outcomes.pcapng")); });
    QVERIFY(!r.failed);
    QVERIFY(r.attacks && r.attacks->settled);

    helmdeck::FindingsPage* page = m_window->findingsPage();
    const QAbstractItemModel* shown = page->view()->model();
    QCOMPARE(page->model()->headerData(FindingsModel::OutcomeColumn, Qt::Horizontal).toString(),
             QStringLiteral("结果"));
    const QString base = QStringLiteral("http://127.0.0.1:18080/shop/");
    const QMultiMap<QString, QString> all = shownOutcomes(shown);
    QCOMPARE(all.value(base + QStringLiteral("file?name=../../../../etc/passwd")),
             QStringLiteral("已应答 · 可能成功"));
    QCOMPARE(all.value(base + QStringLiteral("item?id=<script>alert(1)</script>")),
             QStringLiteral("已应答"));
    QCOMPARE(all.value(base + QStringLiteral("admin?cmd=;cat%20/etc/passwd")),
             QStringLiteral("已拦截"));
    QCOMPARE(all.value(base + QStringLiteral("missing?f=../../etc/shadow")),
             QStringLiteral("失败"));
    QCOMPARE(all.value(base + QStringLiteral("slow?id=1%20or%201=1")), QStringLiteral("无应答"));
    for (const QString& outcome : all)
        QVERIFY2(!outcome.isEmpty(), "every finding knows its outcome");

    // The filter keeps one class; "已应答" keeps the possibly successful ones too.
    choose(page->outcomeBox(), QStringLiteral("可能成功"));
    QSet<QString> urls;
    for (const QString& url : shownOutcomes(shown).keys())
        urls.insert(url.mid(base.size()));
    QCOMPARE(urls, (QSet<QString>{
                       QStringLiteral("item?id=1%27%20or%20%271%27=%271"),
                       QStringLiteral("item?id=1%20union%20select%20name,pass%20from%20users--"),
                       QStringLiteral("file?name=../../../../etc/passwd")}));
    const int flagged = shown->rowCount();
    choose(page->outcomeBox(), QStringLiteral("已应答"));
    QVERIFY(shown->rowCount() > flagged);
    choose(page->outcomeBox(), QStringLiteral("已拦截"));
    for (const QString& outcome : shownOutcomes(shown))
        QCOMPARE(outcome, QStringLiteral("已拦截"));
    QVERIFY(shown->rowCount() >= 2);
    choose(page->outcomeBox(), QStringLiteral("全部结果"));
    QCOMPARE(shown->rowCount(), page->model()->rowCount());

    // One attacker, with its attacks in the lower pane.
    auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("tabs"));
    QVERIFY(tabs);
    QCOMPARE(tabs->tabText(tabs->indexOf(m_window->attackersPage())), QStringLiteral("攻击者"));
    AttackersModel* attackers = m_window->attackersPage()->model();
    QCOMPARE(attackers->rowCount(), 1);
    QCOMPARE(attackers->index(0, AttackersModel::SuccessColumn).data().toInt(), 3);
    QCOMPARE(attackers->index(0, AttackersModel::AnsweredColumn).data().toInt(), 4);
    QCOMPARE(attackers->index(0, AttackersModel::BlockedColumn).data().toInt(), 2);
    QCOMPARE(attackers->index(0, AttackersModel::FailedColumn).data().toInt(), 1);
    QCOMPARE(attackers->index(0, AttackersModel::NoAnswerColumn).data().toInt(), 1);
    QCOMPARE(attackers->index(0, AttackersModel::AttacksColumn).data().toInt(), 8);
    const QString detail = m_window->attackersPage()->detail()->toPlainText();
    QVERIFY2(detail.contains(QStringLiteral("响应内容含特征: passwd_file")), qPrintable(detail));
    QVERIFY(detail.contains(QStringLiteral("sqlmap/1.7 (2)")));
}

void OutcomesWindowTest::logAttackersComeMostSuccessfulFirst() {
    const AnalysisResult r = runToEnd([this] {
        m_window->analyseLog(fixture("logs/outcomes.log"), QStringLiteral("apache_access"));
    });
    QVERIFY(!r.failed);
    AttackersModel* attackers = m_window->attackersPage()->model();
    QCOMPARE(attackers->rowCount(), 2);
    QVERIFY(attackers->index(0, AttackersModel::ClientColumn)
                .data()
                .toString()
                .startsWith(QStringLiteral("203.0.113.50")));
    QCOMPARE(attackers->index(0, AttackersModel::SuccessColumn).data().toInt(), 2);
    QCOMPARE(attackers->index(0, AttackersModel::FirstSeenColumn).data().toString(),
             QStringLiteral("2026-12-25 10:05"));
    QCOMPARE(attackers->index(0, AttackersModel::LastSeenColumn).data().toString(),
             QStringLiteral("2026-12-25 10:06"));
    QCOMPARE(attackers->index(1, AttackersModel::SuccessColumn).data().toInt(), 1);
    // The findings of a log line know its outcome too.
    const QMultiMap<QString, QString> all =
        shownOutcomes(m_window->findingsPage()->view()->model());
    QCOMPARE(all.value(QStringLiteral("/shop/slow?id=1%20or%201=1")), QStringLiteral("无应答"));
    // The same URL attacked twice: a 500, then a 200 far larger than the item's usual page.
    QStringList unionOutcomes =
        all.values(QStringLiteral("/shop/item?id=1%20union%20select%20name,pass%20from%20users--"));
    unionOutcomes.removeDuplicates();
    unionOutcomes.sort();
    QCOMPARE(unionOutcomes,
             (QStringList{QStringLiteral("失败"), QStringLiteral("已应答 · 可能成功")}));
    // Another run empties the page first.
    m_window->attackersPage()->showAttacks(nullptr);
    QCOMPARE(attackers->rowCount(), 0);
}

QTEST_MAIN(OutcomesWindowTest)
#include "outcomes_test.moc"
