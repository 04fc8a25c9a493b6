// SPDX-License-Identifier: Apache-2.0
#include "ui/replay_dialog.h"

#include <exception>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "model/text.h"

namespace helmdeck {
namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString text(const vorlane::OptText& t) {
    return fromUtf8(vorlane::text::display_key(t));
}

}  // namespace

bool ReplayDialog::canReplay(const vorlane::HttpRecord& record) {
    return record.method && (*record.method == "GET" || *record.method == "POST");
}

QString ReplayDialog::requestText(const vorlane::HttpRecord& record) {
    QString out = text(record.method) + QLatin1Char(' ') + text(record.url) + QLatin1Char('\n');
    if (const vorlane::HeaderMap* headers = vorlane::header_map(record))
        for (const auto& [name, value] : *headers)
            out += fromUtf8(name) + QStringLiteral(": ") + fromUtf8(value) + QLatin1Char('\n');
    if (record.method && *record.method == "POST" && record.file_data &&
        !record.file_data->empty()) {
        const auto body = vorlane::text::hex_decode(*record.file_data);
        out += QLatin1Char('\n');
        out += body ? fromUtf8(vorlane::text::utf8_lossy(*body))
                    : tr("（记录的请求体不是十六进制文本）");
    }
    return out;
}

ReplayDialog::ReplayDialog(const vorlane::HttpRecord& record, QWidget* parent)
    : QDialog(parent), m_record(record) {
    setWindowTitle(tr("重放请求"));
    resize(900, 640);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_httpProxy = new QLineEdit(this);
    m_httpProxy->setPlaceholderText(tr("不使用（沿用环境变量设置）"));
    m_httpsProxy = new QLineEdit(this);
    m_httpsProxy->setPlaceholderText(tr("不使用（沿用环境变量设置）"));
    form->addRow(tr("HTTP 代理："), m_httpProxy);
    form->addRow(tr("HTTPS 代理："), m_httpsProxy);
    layout->addLayout(form);

    auto* split = new QSplitter(Qt::Vertical, this);
    m_request = new QPlainTextEdit(split);
    m_request->setReadOnly(true);
    m_request->setPlainText(requestText(record));
    m_response = new QPlainTextEdit(split);
    m_response->setReadOnly(true);
    m_response->setPlaceholderText(tr("服务器的响应将显示在这里。"));
    layout->addWidget(split, 1);

    m_state = new QLabel(this);
    m_state->setTextFormat(Qt::PlainText);
    layout->addWidget(m_state);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(tr("关闭"));
    m_send = buttons->addButton(tr("发送"), QDialogButtonBox::ActionRole);
    m_abandon = buttons->addButton(tr("放弃"), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    connect(m_send, &QPushButton::clicked, this, &ReplayDialog::send);
    connect(m_abandon, &QPushButton::clicked, this, &ReplayDialog::abandon);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setRunning(false);
    if (!canReplay(record)) {
        m_send->setEnabled(false);
        m_state->setText(tr("只能重放 GET 和 POST 请求。"));
    }
}

ReplayDialog::~ReplayDialog() {
    abandon();
}

void ReplayDialog::setProxies(const QString& httpProxy, const QString& httpsProxy) {
    m_httpProxy->setText(httpProxy);
    m_httpsProxy->setText(httpsProxy);
}

vorlane::kestrix::ProxyMap ReplayDialog::proxies() const {
    vorlane::kestrix::ProxyMap map;
    if (const QString p = m_httpProxy->text().trimmed(); !p.isEmpty())
        map["http"] = p.toStdString();
    if (const QString p = m_httpsProxy->text().trimmed(); !p.isEmpty())
        map["https"] = p.toStdString();
    return map;
}

QString ReplayDialog::responseText() const {
    return m_response->toPlainText();
}

void ReplayDialog::setRunning(bool running) {
    m_send->setEnabled(!running && canReplay(m_record));
    m_abandon->setEnabled(running);
    m_httpProxy->setEnabled(!running);
    m_httpsProxy->setEnabled(!running);
}

void ReplayDialog::send() {
    if (isRunning() || !canReplay(m_record))
        return;
    m_response->clear();
    m_state->setText(tr("正在发送…"));
    // The pool thread gets copies only: the dialog may be gone when the answer comes.
    auto job = [record = m_record, proxies = proxies(), options = m_options]() -> QString {
        QString reply;
        try {
            const auto answer = vorlane::kestrix::build_send(record, proxies, options);
            reply = answer ? fromUtf8(*answer) : tr("只能重放 GET 和 POST 请求。");
        } catch (const std::exception& e) {
            reply = tr("请求未发送：%1").arg(QString::fromUtf8(e.what()));
        }
        // The pool thread may outlive the TLS library at exit; leave nothing of it behind.
        vorlane::kestrix::release_thread_state();
        return reply;
    };
    auto* watcher = new QFutureWatcher<QString>(this);
    m_watcher = watcher;
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher] {
        watcher->deleteLater();
        if (m_watcher != watcher)
            return;  // abandoned
        m_watcher = nullptr;
        const QString reply = watcher->result();
        m_response->setPlainText(reply);
        m_state->setText(tr("已收到响应。"));
        setRunning(false);
        emit replyArrived(reply);
    });
    watcher->setFuture(QtConcurrent::run(std::move(job)));
    setRunning(true);
}

void ReplayDialog::abandon() {
    if (!m_watcher)
        return;
    QFutureWatcher<QString>* watcher = m_watcher;
    m_watcher = nullptr;
    watcher->disconnect(this);
    // The exchange ends on its own within its time limit; its answer is dropped.
    watcher->setParent(nullptr);
    if (watcher->isFinished())
        watcher->deleteLater();
    else
        connect(watcher, &QFutureWatcher<QString>::finished, watcher, &QObject::deleteLater);
    m_state->setText(tr("已放弃：不再显示这次的响应。"));
    setRunning(false);
}

}  // namespace helmdeck
