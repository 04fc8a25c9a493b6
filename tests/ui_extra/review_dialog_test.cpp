// SPDX-License-Identifier: Apache-2.0
// The prompt dialog's send to a language model, against a chat endpoint on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "tests/review/llm_server.h"
#include "ui/history_panel.h"
#include "ui/prompt_dialog.h"
#include "ui/review_settings.h"

using namespace helmdeck;
using namespace std::chrono_literals;
using vorlane::testing::ChatConnection;
using vorlane::testing::ChatRequest;
using vorlane::testing::ChatServer;

namespace {

const char* const secret = "sk-review-test-4711";

// Requests whose header prompts are one per request and name a path found nowhere else.
std::vector<vorlane::HttpRecord> requests(int n) {
    std::vector<vorlane::HttpRecord> out;
    for (int i = 0; i < n; ++i) {
        vorlane::HttpRecord r;
        r.http_type = "Request";
        r.method = "GET";
        r.uri = "/marker-path-" + std::to_string(i) + "?q=<script>";
        r.url = "http://example.test" + *r.uri;
        vorlane::HeaderMap headers;
        headers.insert_or_assign("User-Agent", "review-test");
        r.headers = headers;
        out.push_back(std::move(r));
    }
    return out;
}

// Streams "可疑" "请求" in pieces, a little apart.
void streamed(const ChatRequest&, ChatConnection& c) {
    c.write(vorlane::testing::stream_head());
    for (const char* piece : {"可疑", "请求", "\n"}) {
        if (!c.sleep(30ms))
            return;
        c.write(vorlane::testing::delta_event(piece));
    }
    c.write("data: [DONE]\n\n");
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class ReviewDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    QString m_oldDir;

    QString writeConfig(const std::string& baseUrl) {
        QString path = m_work.filePath(QStringLiteral("config.yaml"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        if (!baseUrl.empty())
            f.write(QByteArray("review:\n  base_url: ") + QByteArray::fromStdString(baseUrl) +
                    "\n  model: test-model\n");
        else
            f.write("parsers: []\n");
        return path;
    }

    static vorlane::quillon::Options quick() {
        vorlane::quillon::Options o;
        o.connect_timeout = 2000ms;
        o.first_token_timeout = 10000ms;
        o.total_timeout = 20000ms;
        o.max_retries = 0;
        return o;
    }

    void prepare(PromptDialog& dialog, const std::string& baseUrl, int n) {
        dialog.setConfigPath(writeConfig(baseUrl));
        dialog.setReviewOptions(quick());
        dialog.setRecords(requests(n));
        dialog.setSelection(true, true, false);
        QVERIFY(dialog.build());
        QCOMPARE(dialog.prompts().size(), n);
    }

private slots:
    void initTestCase() {
        // The window's settings go to a folder of the test's own.
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
        QApplication::setOrganizationName(QStringLiteral("VorlaneTest"));
        QApplication::setApplicationName(QStringLiteral("helmdeck-review-test"));
    }
    void init() {
        QVERIFY(m_work.isValid());
        m_oldDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_work.path()));
        qputenv("VORLANE_LLM_API_KEY", secret);
    }
    void cleanup() {
        QDir::setCurrent(m_oldDir);
        qunsetenv("VORLANE_LLM_API_KEY");
        QDir(m_work.filePath(QStringLiteral("history"))).removeRecursively();
    }

    void confirmationNamesHostPromptsAndCharacters() {
        ChatServer server(streamed);
        PromptDialog dialog;
        prepare(dialog, server.base_url(), 2);
        std::size_t chars = 0;
        for (const QString& p : dialog.prompts())
            chars += vorlane::quillon::characters(p.toStdString());
        const QString text = dialog.confirmationText();
        QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("2 条提示词")), qPrintable(text));
        QVERIFY2(text.contains(QLocale::c().toString(static_cast<qulonglong>(chars))),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("marker-path")));
        QVERIFY(server.requests().empty());
    }

    // Through the button and the confirmation box, as the analyst sends.
    void streamsIntoThePaneAndRecordsOneHistoryRow() {
        ChatServer server(streamed);
        PromptDialog dialog;
        prepare(dialog, server.base_url(), 2);
        dialog.setAnswersPath(m_work.filePath(QStringLiteral("sample.review.jsonl")));
        HistoryPanel history;
        connect(&dialog, &PromptDialog::reviewFinished, &history,
                [&history](const QString& host, const QString& outcome) {
                    QVERIFY(history.record(QStringLiteral("模型分析"), host, outcome));
                });
        QSignalSpy finished(&dialog, &PromptDialog::reviewFinished);
        QSignalSpy deltas(&dialog, &PromptDialog::answerChanged);
        bool asked = false;
        QTimer accept;
        connect(&accept, &QTimer::timeout, &dialog, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                asked = box->text().contains(QStringLiteral("127.0.0.1"));
                box->button(QMessageBox::Yes)->click();
                accept.stop();
            }
        });
        accept.start(20);
        dialog.sendButton()->click();
        QVERIFY(asked);
        QVERIFY(dialog.isSending());
        QVERIFY(dialog.cancelButton()->isEnabled());
        QVERIFY(finished.wait(20000));
        QVERIFY(deltas.size() >= 3);  // the answer arrived in pieces
        QCOMPARE(finished.at(0).at(0).toString(),
                 QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QCOMPARE(finished.at(0).at(1).toString(), QStringLiteral("2/2 成功"));
        QCOMPARE(dialog.answerText(0), QStringLiteral("可疑请求\n"));
        QCOMPARE(dialog.answerText(1), QStringLiteral("可疑请求\n"));
        dialog.list()->setCurrentRow(1);
        QCOMPARE(dialog.answerView()->toPlainText(), QStringLiteral("可疑请求\n"));

        const auto sent = server.requests();
        QCOMPARE(sent.size(), std::size_t(2));
        QCOMPARE(sent[0].header("Authorization"), std::string("Bearer ") + secret);

        // One row: the action, the host where the file goes, the outcome; no prompt, no key.
        const QByteArray file = readAll(QStringLiteral("history/vorlane_data.json"));
        QVERIFY(!file.isEmpty());
        QCOMPARE(file.count("模型分析"), 1);
        QVERIFY(file.contains(QStringLiteral("127.0.0.1:%1").arg(server.port()).toUtf8()));
        QVERIFY(file.contains("2/2 成功"));
        QVERIFY(!file.contains("marker-path"));
        QVERIFY(!file.contains(secret));

        // Kept beside the analysis, one line per answer.
        const QList<QByteArray> lines = readAll(dialog.answersPath()).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[2].isEmpty());
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("answer").toString(),
                 QStringLiteral("可疑请求\n"));
    }

    void reviewOffSendsNothing() {
        ChatServer server(streamed);
        PromptDialog dialog;
        prepare(dialog, "", 1);
        QSignalSpy finished(&dialog, &PromptDialog::reviewFinished);
        dialog.sendButton()->click();  // no box: nothing to confirm
        QVERIFY(!dialog.isSending());
        QVERIFY(!dialog.sendConfirmed());
        QVERIFY(dialog.confirmationText().isEmpty());
        QCOMPARE(dialog.messageLabel()->text(),
                 QString::fromStdString(vorlane::quillon::off_message()));
        QTest::qWait(100);
        QVERIFY(server.requests().empty());
        QCOMPARE(finished.size(), 0);
    }

    void windowSettingsTakeThePlaceOfTheFile() {
        ChatServer server(streamed);
        {
            ReviewSettingsDialog settings;
            // Refused, and a password is not repeated.
            for (const char* bad : {"ftp://x/", "http://user:pw-4711@127.0.0.1:9/"}) {
                settings.baseUrl()->setText(QString::fromLatin1(bad));
                QVERIFY(!settings.store());
                QVERIFY(!settings.problem().isEmpty());
                QVERIFY(!settings.problem().contains(QStringLiteral("pw-4711")));
            }
            settings.baseUrl()->setText(QString::fromStdString(server.base_url()));
            settings.temperature()->setText(QStringLiteral("-1"));
            QVERIFY(!settings.store());
            settings.temperature()->setText(QStringLiteral("0.2"));
            settings.model()->setText(QStringLiteral("window-model"));
            QVERIFY(settings.store());
        }
        PromptDialog dialog;
        prepare(dialog, "", 1);  // config.yaml names no endpoint: the window's setting does
        QVERIFY2(
            dialog.confirmationText().contains(QStringLiteral("127.0.0.1:%1").arg(server.port())),
            qPrintable(dialog.confirmationText()));
        QVERIFY(dialog.sendConfirmed());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isSending(), 20000);
        QCOMPARE(server.requests().size(), std::size_t{1});
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(server.requests()[0].body)).object();
        QCOMPARE(body.value("model").toString(), QStringLiteral("window-model"));
        QCOMPARE(body.value("temperature").toDouble(), 0.2);
        {
            ReviewSettingsDialog settings;  // emptied fields give the file its say again
            QCOMPARE(settings.model()->text(), QStringLiteral("window-model"));
            for (QLineEdit* e : {settings.baseUrl(), settings.model(), settings.temperature()})
                e->clear();
            QVERIFY(settings.store());
        }
        QVERIFY(!QSettings().contains(QLatin1String(reviewBaseUrlKey)));
        QVERIFY(dialog.confirmationText().isEmpty());  // off again
    }

    void cancelStops() {
        ChatServer server([](const ChatRequest&, ChatConnection& c) {
            c.write(vorlane::testing::stream_head());
            c.write(vorlane::testing::delta_event("开始"));
            while (c.sleep(50ms)) {
            }
        });
        PromptDialog dialog;
        prepare(dialog, server.base_url(), 1);
        QSignalSpy finished(&dialog, &PromptDialog::reviewFinished);
        QSignalSpy deltas(&dialog, &PromptDialog::answerChanged);
        QVERIFY(dialog.sendConfirmed());
        QVERIFY(deltas.wait(10000));
        QCOMPARE(dialog.answerView()->toPlainText(), QStringLiteral("开始"));
        dialog.cancelButton()->click();
        QVERIFY(finished.wait(10000));
        QVERIFY(!dialog.isSending());
        const QString outcome = finished.at(0).at(1).toString();
        QVERIFY2(outcome.startsWith(QStringLiteral("已取消")), qPrintable(outcome));
        QVERIFY(dialog.sendButton()->isEnabled());
    }

    // Closed during a send: the send stops and its end is still told, once.
    void closingCancelsAndTellsTheEnd() {
        ChatServer server([](const ChatRequest&, ChatConnection& c) {
            c.write(vorlane::testing::stream_head());
            c.write(vorlane::testing::delta_event("开始"));
            while (c.sleep(50ms)) {
            }
        });
        PromptDialog dialog;
        prepare(dialog, server.base_url(), 1);
        QSignalSpy finished(&dialog, &PromptDialog::reviewFinished);
        QSignalSpy deltas(&dialog, &PromptDialog::answerChanged);
        QVERIFY(dialog.sendConfirmed());
        QVERIFY(deltas.wait(10000));
        dialog.reject();
        QVERIFY(!dialog.isSending());
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.at(0).at(1).toString().startsWith(QStringLiteral("已取消")));
        QTest::qWait(100);  // the watcher's own end signal adds nothing
        QCOMPARE(finished.size(), 1);
    }

    // Closing the dialog mid-answer stops the send; nothing arrives at a dead dialog.
    void destroyedWhileSending() {
        ChatServer server([](const ChatRequest&, ChatConnection& c) {
            c.write(vorlane::testing::stream_head());
            while (c.write(vorlane::testing::delta_event("x")) && c.sleep(5ms)) {
            }
        });
        auto dialog = std::make_unique<PromptDialog>();
        prepare(*dialog, server.base_url(), 2);
        QSignalSpy deltas(dialog.get(), &PromptDialog::answerChanged);
        QVERIFY(dialog->sendConfirmed());
        QVERIFY(deltas.wait(10000));
        dialog.reset();
        QTest::qWait(50);  // queued deltas of the dead dialog are dropped
    }

    void saveWritesJsonLines() {
        ChatServer server([](const ChatRequest& r, ChatConnection& c) {
            if (r.body.find("marker-path-1") != std::string::npos)
                c.write(vorlane::testing::http_answer(
                    400, R"({"error":{"message":"prompt too long","type":"invalid"}})"));
            else
                c.write(vorlane::testing::http_answer(
                    200, vorlane::testing::plain_completion("没有发现攻击")));
        });
        PromptDialog dialog;
        prepare(dialog, server.base_url(), 2);
        QSignalSpy finished(&dialog, &PromptDialog::reviewFinished);
        QVERIFY(dialog.sendConfirmed());
        QVERIFY(finished.wait(20000));
        const QString outcome = finished.at(0).at(1).toString();
        QVERIFY2(outcome.startsWith(QStringLiteral("1/2 成功；失败：")), qPrintable(outcome));
        QVERIFY2(outcome.contains(QStringLiteral("prompt too long")), qPrintable(outcome));

        const QString path = m_work.filePath(QStringLiteral("answers.jsonl"));
        QVERIFY(dialog.saveAnswersTo(path));
        const QList<QByteArray> lines = readAll(path).split('\n');
        QCOMPARE(lines.size(), 3);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
            QCOMPARE(o.value("index").toInt(), i);
            QCOMPARE(o.value("prompt_characters").toInteger(),
                     static_cast<qint64>(
                         vorlane::quillon::characters(dialog.prompts()[i].toStdString())));
            QCOMPARE(o.value("answer").isNull(), i == 1);
            QCOMPARE(o.value("error").isNull(), i == 0);
        }
        const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(first.value("answer").toString(), QStringLiteral("没有发现攻击"));
        QVERIFY(QJsonDocument::fromJson(lines[1]).object().value("error").toString().contains(
            QStringLiteral("prompt too long")));
        QVERIFY(!readAll(path).contains(secret));
    }
};

QTEST_MAIN(ReviewDialogTest)
#include "review_dialog_test.moc"
