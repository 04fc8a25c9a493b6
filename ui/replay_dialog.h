// SPDX-License-Identifier: Apache-2.0
#pragma once
// Replays one recorded request: proxy fields for http and https, the request as it will be
// sent, a send button and the answer when it arrives. The exchange runs on a pool thread and
// can be abandoned; the window stays responsive throughout.

#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>

#include "model/record.h"
#include "replay/kestrix.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace helmdeck {

class ReplayDialog : public QDialog {
    Q_OBJECT

public:
    explicit ReplayDialog(const vorlane::HttpRecord& record, QWidget* parent = nullptr);
    ~ReplayDialog() override;

    // The request as build_send will send it: "METHOD URL", the header lines, a blank line
    // and the body (decoded from hexadecimal, shown as UTF-8 text).
    static QString requestText(const vorlane::HttpRecord& record);
    // GET and POST are replayed; anything else is not sent.
    static bool canReplay(const vorlane::HttpRecord& record);

    void setProxies(const QString& httpProxy, const QString& httpsProxy);
    vorlane::kestrix::ProxyMap proxies() const;
    // Limits and trust of the exchange (timeouts, CA file); defaults otherwise.
    void setOptions(const vorlane::kestrix::ReplayOptions& options) { m_options = options; }

    bool isRunning() const { return m_watcher != nullptr; }
    QString responseText() const;

    QLineEdit* httpProxyEdit() const { return m_httpProxy; }
    QLineEdit* httpsProxyEdit() const { return m_httpsProxy; }
    QPlainTextEdit* requestView() const { return m_request; }
    QPlainTextEdit* responseView() const { return m_response; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* abandonButton() const { return m_abandon; }

public slots:
    void send();
    // Stops waiting for the answer; it is dropped when it comes.
    void abandon();

signals:
    // The text of build_send (the answer, or the failure's message).
    void replyArrived(const QString& text);

private:
    void setRunning(bool running);

    vorlane::HttpRecord m_record;
    vorlane::kestrix::ReplayOptions m_options;
    QLineEdit* m_httpProxy = nullptr;
    QLineEdit* m_httpsProxy = nullptr;
    QPlainTextEdit* m_request = nullptr;
    QPlainTextEdit* m_response = nullptr;
    QLabel* m_state = nullptr;
    QPushButton* m_send = nullptr;
    QPushButton* m_abandon = nullptr;
    QPointer<QFutureWatcher<QString>> m_watcher;
};

}  // namespace helmdeck
