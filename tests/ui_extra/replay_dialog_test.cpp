// SPDX-License-Identifier: Apache-2.0
#include "ui/replay_dialog.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "tests/replay/test_server.h"

using namespace helmdeck;
using vorlane::testing::http_response;
using vorlane::testing::ReceivedRequest;
using vorlane::testing::TestServer;

namespace {

vorlane::HttpRecord recordFor(const std::string& url, const std::string& method = "GET") {
    vorlane::HttpRecord r;
    r.http_type = "Request";
    r.method = method;
    r.url = url;
    r.uri = url;
    vorlane::HeaderMap headers;
    headers.insert_or_assign("User-Agent", "replay-test <b>x</b>");
    headers.insert_or_assign("X-Probe", "1");
    r.headers = headers;
    r.file_data = method == "POST" ? std::string("613d31") : std::string();
    return r;
}

vorlane::kestrix::ReplayOptions quick() {
    vorlane::kestrix::ReplayOptions o;
    o.connect_timeout = std::chrono::milliseconds(1000);
    o.total_timeout = std::chrono::milliseconds(1500);
    return o;
}

}  // namespace

class ReplayDialogTest : public QObject {
    Q_OBJECT

private slots:
    void sendsAndShowsTheAnswer() {
        TestServer server([](const ReceivedRequest&) {
            return http_response(200, "OK", {{"Content-Type", "text/plain"}}, "hello <i>there</i>");
        });
        ReplayDialog dialog(recordFor(server.url("/item?id=1"), "POST"));
        QVERIFY(dialog.requestView()->toPlainText().startsWith(
            QString::fromStdString("POST " + server.url("/item?id=1") + "\n")));
        QVERIFY(dialog.requestView()->toPlainText().contains("User-Agent: replay-test <b>x</b>\n"));
        QVERIFY(dialog.requestView()->toPlainText().endsWith("\na=1"));
        dialog.setOptions(quick());
        QSignalSpy spy(&dialog, &ReplayDialog::replyArrived);
        dialog.sendButton()->click();
        QVERIFY(dialog.isRunning());
        QVERIFY(!dialog.sendButton()->isEnabled());
        QVERIFY(spy.wait(10000));
        QVERIFY(!dialog.isRunning());
        const QString text = spy.takeFirst().at(0).toString();
        QVERIFY2(text.startsWith("HTTP/1.1 200\n"), qPrintable(text));
        QVERIFY(text.endsWith("hello <i>there</i>"));
        QCOMPARE(dialog.responseText(), text);
        if (qEnvironmentVariableIsSet("VORLANE_SHOTS")) {
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.grab().save(qEnvironmentVariable("VORLANE_SHOTS") + "/replay-dialog.png");
        }
        const auto requests = server.requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].request_line, std::string("POST /item?id=1 HTTP/1.1"));
        QCOMPARE(requests[0].body, std::string("a=1"));
    }

    void goesThroughTheHttpProxy() {
        TestServer proxy(
            [](const ReceivedRequest&) { return http_response(200, "OK", {}, "from the proxy"); });
        ReplayDialog dialog(recordFor("http://203.0.113.1:9/secret"));
        dialog.setOptions(quick());
        dialog.setProxies(QString::fromStdString(proxy.url("")), QString());
        QCOMPARE(dialog.proxies().size(), std::size_t(1));
        QSignalSpy spy(&dialog, &ReplayDialog::replyArrived);
        dialog.send();
        QVERIFY(spy.wait(10000));
        QVERIFY(spy.takeFirst().at(0).toString().endsWith("from the proxy"));
        QCOMPARE(proxy.requests().at(0).request_line,
                 std::string("GET http://203.0.113.1:9/secret HTTP/1.1"));
    }

    void abandonedAnswersAreDropped() {
        vorlane::testing::SilentPort silent;
        ReplayDialog dialog(recordFor("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
        dialog.setOptions(quick());
        QSignalSpy spy(&dialog, &ReplayDialog::replyArrived);
        dialog.send();
        QVERIFY(dialog.isRunning());
        dialog.abandonButton()->click();
        QVERIFY(!dialog.isRunning());
        QVERIFY(dialog.sendButton()->isEnabled());
        QVERIFY(!spy.wait(2500));  // the exchange times out meanwhile; nothing is shown
        QVERIFY(dialog.responseText().isEmpty());
    }

    void onlyGetAndPostAreSent() {
        ReplayDialog dialog(recordFor("http://127.0.0.1:9/", "PUT"));
        QVERIFY(!dialog.sendButton()->isEnabled());
        dialog.send();
        QVERIFY(!dialog.isRunning());
    }
};

QTEST_MAIN(ReplayDialogTest)
#include "replay_dialog_test.moc"
