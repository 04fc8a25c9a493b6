// SPDX-License-Identifier: Apache-2.0
#include "ui/open_dialogs.h"

#include <algorithm>
#include <exception>

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "log_parsing/lumeno.h"

namespace helmdeck {
namespace {

const QString jobsKey = QStringLiteral("log/jobs");
const QString httpPortsKey = QStringLiteral("capture/httpPorts");
const QString captureJobsKey = QStringLiteral("capture/jobs");
constexpr int maxCaptureJobs = 64;
constexpr int maxJobs = 256;

// A line edit with a browse button that fills it from a file dialog.
QWidget* pathRow(QWidget* parent, QLineEdit* edit, const QString& title, const QString& filter) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* browse = new QPushButton(QObject::tr("浏览…"), row);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    QObject::connect(browse, &QPushButton::clicked, row, [=] {
        QSettings settings;
        const QString start = edit->text().isEmpty()
                                  ? settings.value(QStringLiteral("paths/lastDir")).toString()
                                  : edit->text();
        const QString chosen = QFileDialog::getOpenFileName(parent, title, start, filter);
        if (!chosen.isEmpty()) {
            edit->setText(chosen);
            settings.setValue(QStringLiteral("paths/lastDir"), QFileInfo(chosen).absolutePath());
        }
    });
    return row;
}

}  // namespace

QStringList logTypeNames() {
    QStringList names;
    try {
        for (const auto& [name, pattern] : vorlane::lumeno::state().CONFIG.compiled_log_formats)
            names << QString::fromStdString(name);
    } catch (const std::exception&) {
        // Without a catalogue only "unknown" is left; the run then counts nothing.
    }
    if (!names.contains(QStringLiteral("unknown")))
        names << QStringLiteral("unknown");
    return names;
}

OpenCaptureDialog::OpenCaptureDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("打开抓包文件"));
    m_capture = new QLineEdit(this);
    m_capture->setObjectName(QStringLiteral("capturePath"));
    m_capture->setPlaceholderText(tr("pcap / pcapng 文件"));
    m_keylog = new QLineEdit(this);
    m_keylog->setObjectName(QStringLiteral("keylogPath"));
    m_keylog->setPlaceholderText(tr("可选：用于解密 HTTPS 的 SSLKEYLOGFILE"));
    m_keylog->setClearButtonEnabled(true);

    auto* form = new QFormLayout;
    form->addRow(tr("抓包文件："), pathRow(this, m_capture, tr("选择抓包文件"),
                                           tr("抓包文件 (*.pcap *.pcapng *.cap);;所有文件 (*)")));
    form->addRow(tr("TLS 密钥日志："), pathRow(this, m_keylog, tr("选择 TLS 密钥日志"),
                                               tr("密钥日志 (*.keys *.log *.txt);;所有文件 (*)")));
    m_httpPorts = new QLineEdit(this);
    m_httpPorts->setObjectName(QStringLiteral("httpPorts"));
    m_httpPorts->setPlaceholderText(tr("可选：例如 8000, 8081"));
    m_httpPorts->setToolTip(tr("除 tshark 默认端口外，按 HTTP 解析的 TCP 端口，用逗号分隔。"));
    QStringList ports;
    for (const int port : httpPortsSetting())
        ports << QString::number(port);
    m_httpPorts->setText(ports.join(QStringLiteral(", ")));
    form->addRow(tr("其他 HTTP 端口："), m_httpPorts);
    m_jobs = new QSpinBox(this);
    m_jobs->setObjectName(QStringLiteral("captureJobs"));
    m_jobs->setRange(0, maxCaptureJobs);
    m_jobs->setSpecialValueText(tr("自动"));
    m_jobs->setToolTip(
        tr("同时运行的 tshark 进程数，每个进程解析按连接切分的一部分抓包。"
           "自动：足够大的抓包使用全部核心（最多 8 个）。结果与进程数无关。"));
    m_jobs->setValue(int(captureJobsSetting()));
    form->addRow(tr("解析进程："), m_jobs);
    auto* hint = new QLabel(tr("抓包由 tshark 解析；给出密钥日志后，HTTPS 流量也能被读出。"), this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: palette(mid);"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(tr("分析"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_capture, &QLineEdit::textChanged, this, &OpenCaptureDialog::updateOk);
    connect(m_httpPorts, &QLineEdit::textChanged, this, &OpenCaptureDialog::updateOk);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addWidget(buttons);
    resize(620, sizeHint().height());
    updateOk();
}

void OpenCaptureDialog::setCapturePath(const QString& path) {
    m_capture->setText(path);
}
void OpenCaptureDialog::setKeylogPath(const QString& path) {
    m_keylog->setText(path);
}
QString OpenCaptureDialog::capturePath() const {
    return m_capture->text().trimmed();
}
QString OpenCaptureDialog::keylogPath() const {
    return m_keylog->text().trimmed();
}
QString OpenCaptureDialog::httpPortsText() const {
    return m_httpPorts->text();
}
void OpenCaptureDialog::setHttpPortsText(const QString& text) {
    m_httpPorts->setText(text);
}
void OpenCaptureDialog::updateOk() {
    m_ok->setEnabled(!capturePath().isEmpty() && parseHttpPorts(httpPortsText()).has_value());
}
unsigned OpenCaptureDialog::jobs() const {
    return unsigned(m_jobs->value());
}
void OpenCaptureDialog::setJobs(unsigned jobs) {
    m_jobs->setValue(int(std::min<unsigned>(jobs, maxCaptureJobs)));
}
void OpenCaptureDialog::accept() {
    if (const auto ports = parseHttpPorts(httpPortsText()))
        setHttpPortsSetting(*ports);
    setCaptureJobsSetting(jobs());
    QDialog::accept();
}

std::optional<QList<int>> parseHttpPorts(const QString& text) {
    QList<int> ports;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int port = part.trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        if (!ports.contains(port))
            ports << port;
    }
    return ports;
}

QList<int> httpPortsSetting() {
    return parseHttpPorts(QSettings().value(httpPortsKey).toString()).value_or(QList<int>{});
}
void setHttpPortsSetting(const QList<int>& ports) {
    QStringList parts;
    for (const int port : ports)
        parts << QString::number(port);
    QSettings().setValue(httpPortsKey, parts.join(QLatin1Char(',')));
}

OpenLogDialog::OpenLogDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("打开 Web 访问日志"));
    m_path = new QLineEdit(this);
    m_path->setObjectName(QStringLiteral("logPath"));
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("logType"));
    m_type->addItems(logTypeNames());
    m_guessLabel = new QLabel(this);
    m_guessLabel->setObjectName(QStringLiteral("guessLabel"));
    m_guessLabel->setWordWrap(true);
    m_guessLabel->setTextFormat(Qt::PlainText);

    auto* form = new QFormLayout;
    form->addRow(tr("日志文件："), pathRow(this, m_path, tr("选择日志文件"),
                                           tr("日志文件 (*.log *.txt *.json *.gz);;所有文件 (*)")));
    form->addRow(tr("日志格式："), m_type);
    form->addRow(QString(), m_guessLabel);
    m_jobs = new QSpinBox(this);
    m_jobs->setObjectName(QStringLiteral("logJobs"));
    m_jobs->setRange(0, maxJobs);
    m_jobs->setSpecialValueText(tr("全部核心"));
    m_jobs->setToolTip(tr("读取日志的工作线程数；0 表示使用全部 %1 个核心。结果与线程数无关。")
                           .arg(QThread::idealThreadCount()));
    m_jobs->setValue(int(logJobsSetting()));
    form->addRow(tr("工作线程："), m_jobs);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(tr("分析"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_path, &QLineEdit::textChanged, this, &OpenLogDialog::startGuess);
    connect(&m_watcher, &QFutureWatcher<Guess>::finished, this, &OpenLogDialog::guessDone);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    resize(620, sizeHint().height());
    startGuess();
}

void OpenLogDialog::setLogPath(const QString& path) {
    m_path->setText(path);
}
QString OpenLogDialog::logPath() const {
    return m_path->text().trimmed();
}
QString OpenLogDialog::logType() const {
    return m_type->currentText();
}
void OpenLogDialog::setLogType(const QString& type) {
    const int i = m_type->findText(type);
    if (i >= 0)
        m_type->setCurrentIndex(i);
}

unsigned OpenLogDialog::jobs() const {
    return unsigned(m_jobs->value());
}
void OpenLogDialog::setJobs(unsigned jobs) {
    m_jobs->setValue(int(std::min<unsigned>(jobs, maxJobs)));
}
void OpenLogDialog::accept() {
    setLogJobsSetting(jobs());
    QDialog::accept();
}

unsigned logJobsSetting() {
    const int n = QSettings().value(jobsKey, 0).toInt();
    return unsigned(std::clamp(n, 0, maxJobs));
}
void setLogJobsSetting(unsigned jobs) {
    QSettings().setValue(jobsKey, int(std::min<unsigned>(jobs, maxJobs)));
}

unsigned captureJobsSetting() {
    const int n = QSettings().value(captureJobsKey, 0).toInt();
    return unsigned(std::clamp(n, 0, maxCaptureJobs));
}
void setCaptureJobsSetting(unsigned jobs) {
    QSettings().setValue(captureJobsKey, int(std::min<unsigned>(jobs, maxCaptureJobs)));
}

void OpenLogDialog::startGuess() {
    const QString path = logPath();
    m_guessed.clear();
    m_ok->setEnabled(!path.isEmpty());
    if (path.isEmpty()) {
        m_guessLabel->setText(tr("选择文件后会自动猜测格式，可以在上面更改。"));
        return;
    }
    m_guessLabel->setText(tr("正在猜测格式…"));
    const quint64 generation = ++m_generation;
    m_pending = true;
    if (m_watcher.isRunning())
        return;  // guessDone() starts the newest request when this one ends
    m_watcher.setFuture(QtConcurrent::run([path, generation] {
        Guess g{path, {}, {}, generation};
        try {
            g.type = QString::fromStdString(vorlane::lumeno::guess_log_format(path.toStdString()));
        } catch (const std::exception& e) {
            g.error = QString::fromUtf8(e.what());
        }
        return g;
    }));
}

void OpenLogDialog::guessDone() {
    const Guess g = m_watcher.result();
    if (g.generation != m_generation) {
        startGuess();  // the path changed while guessing: guess the newest one
        return;
    }
    m_pending = false;
    if (!g.error.isEmpty()) {
        m_guessLabel->setText(tr("无法猜测格式：%1").arg(g.error));
        m_guessed = QStringLiteral("unknown");
    } else {
        m_guessed = g.type;
        setLogType(g.type);
        if (g.type == QLatin1String("unknown"))
            m_guessLabel->setText(tr("没有格式能匹配前几行，请手动选择格式。"));
        else
            m_guessLabel->setText(tr("猜测的格式：%1（可更改）").arg(g.type));
    }
    emit guessed(m_guessed);
}

bool OpenLogDialog::waitForGuess(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while ((m_pending || m_watcher.isRunning()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !m_pending;
}

}  // namespace helmdeck
