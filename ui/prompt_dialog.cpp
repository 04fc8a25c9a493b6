// SPDX-License-Identifier: Apache-2.0
#include "ui/prompt_dialog.h"

#include <exception>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "log_parsing/lumeno.h"
#include "prompting/sagrin.h"
#include "replay/kestrix.h"
#include "ui/review_settings.h"

namespace helmdeck {
namespace {

const QString separator = QStringLiteral("\n\n----------------------------------------\n\n");

}  // namespace

PromptDialog::PromptDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("生成大模型研判提示词"));
    resize(900, 600);
    auto* layout = new QVBoxLayout(this);
    m_source = new QLabel(this);
    m_source->setTextFormat(Qt::PlainText);
    layout->addWidget(m_source);

    auto* flags = new QHBoxLayout;
    m_uri = new QCheckBox(tr("URI"), this);
    m_headers = new QCheckBox(tr("请求头"), this);
    m_body = new QCheckBox(tr("请求体"), this);
    m_uri->setChecked(true);
    auto* buildButton = new QPushButton(tr("生成提示词"), this);
    buildButton->setObjectName(QStringLiteral("build"));
    flags->addWidget(m_uri);
    flags->addWidget(m_headers);
    flags->addWidget(m_body);
    flags->addStretch();
    flags->addWidget(buildButton);
    layout->addLayout(flags);

    m_message = new QLabel(this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);

    auto* split = new QSplitter(this);
    m_list = new QListWidget(split);
    m_preview = new QPlainTextEdit(split);
    m_preview->setReadOnly(true);
    m_preview->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_answerView = new QPlainTextEdit(split);
    m_answerView->setObjectName(QStringLiteral("answer"));
    m_answerView->setReadOnly(true);
    m_answerView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_answerView->setPlaceholderText(tr("模型的回答显示在这里"));
    split->setStretchFactor(1, 3);
    split->setStretchFactor(2, 3);
    layout->addWidget(split, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(tr("关闭"));
    m_copy = buttons->addButton(tr("复制"), QDialogButtonBox::ActionRole);
    m_copyAll = buttons->addButton(tr("全部复制"), QDialogButtonBox::ActionRole);
    m_save = buttons->addButton(tr("保存…"), QDialogButtonBox::ActionRole);
    auto* review = new QHBoxLayout;
    m_send = new QPushButton(tr("发送给模型"), this);
    m_send->setObjectName(QStringLiteral("send"));
    m_cancel = new QPushButton(tr("取消发送"), this);
    m_copyAnswer = new QPushButton(tr("复制回答"), this);
    m_saveAnswers = new QPushButton(tr("保存回答…"), this);
    for (auto* b : {m_send, m_cancel, m_copyAnswer, m_saveAnswers})
        review->addWidget(b);
    review->addStretch();
    layout->addLayout(review);
    layout->addWidget(buttons);
    m_configPath = QString::fromStdString(vorlane::lumeno::default_config_path());

    connect(buildButton, &QPushButton::clicked, this, [this] { build(); });
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { showCurrent(); });
    connect(m_copy, &QPushButton::clicked, this, [this] { copyCurrent(); });
    connect(m_copyAll, &QPushButton::clicked, this, [this] { copyAll(); });
    connect(m_save, &QPushButton::clicked, this, [this] { saveWithDialog(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_send, &QPushButton::clicked, this, [this] { sendToModel(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancelSending(); });
    connect(m_copyAnswer, &QPushButton::clicked, this, [this] { copyAnswer(); });
    connect(m_saveAnswers, &QPushButton::clicked, this, [this] { saveAnswersWithDialog(); });
    connect(&m_watcher, &QFutureWatcherBase::finished, this, [this] { sendingEnded(); });
    for (auto* b : {m_copy, m_copyAll, m_save})
        b->setEnabled(false);
    updateButtons();
}

PromptDialog::~PromptDialog() {
    // The worker refers to nothing of the dialog but must not outlive it: stop it and wait.
    if (m_cancelFlag)
        m_cancelFlag->store(true);
    m_watcher.waitForFinished();
}

void PromptDialog::setRecords(std::vector<vorlane::HttpRecord> records) {
    m_records.clear();
    m_responsesSkipped = 0;
    for (auto& r : records) {
        if (r.http_type == "Request")
            m_records.push_back(std::move(r));
        else
            ++m_responsesSkipped;
    }
    m_logMode = false;
    m_uris.clear();
    for (auto* b : {m_uri, m_headers, m_body})
        b->setEnabled(true);
    QString text = tr("已选择 %1 条请求").arg(m_records.size());
    if (m_responsesSkipped)
        text += tr("；已略过 %1 条响应").arg(m_responsesSkipped);
    m_source->setText(text);
}

void PromptDialog::setLogUris(std::vector<std::string> uris) {
    m_uris = std::move(uris);
    m_records.clear();
    m_responsesSkipped = 0;
    m_logMode = true;
    for (auto* b : {m_uri, m_headers, m_body})
        b->setEnabled(false);
    m_source->setText(tr("日志分析中的 %1 个 URI，分批生成").arg(m_uris.size()));
}

void PromptDialog::setSelection(bool uri, bool headers, bool body) {
    m_uri->setChecked(uri);
    m_headers->setChecked(headers);
    m_body->setChecked(body);
}

bool PromptDialog::build() {
    if (isSending())
        return false;
    m_prompts.clear();
    m_answers.clear();
    m_results.clear();
    m_sent.clear();
    m_list->clear();
    m_preview->clear();
    m_error.clear();
    try {
        vorlane::sagrin::AnalysisRequest request;
        std::optional<vorlane::sagrin::AnalysisSelection> selection;
        if (m_logMode) {
            request.log = m_uris;
        } else {
            if (!m_uri->isChecked() && !m_headers->isChecked() && !m_body->isChecked())
                throw std::runtime_error(
                    tr("请至少勾选 URI、请求头、请求体中的一项。").toStdString());
            if (m_records.empty())
                throw std::runtime_error(tr("没有选择请求。").toStdString());
            request.all = m_records;
            selection = vorlane::sagrin::AnalysisSelection{
                m_uri->isChecked(), m_headers->isChecked(), m_body->isChecked()};
        }
        const auto [kind, texts] = vorlane::sagrin::prepare_ai_analysis_data(request, selection);
        for (const std::string& t : texts)
            m_prompts << QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    } catch (const std::exception& e) {
        m_error = QString::fromUtf8(e.what());
    }
    for (int i = 0; i < m_prompts.size(); ++i)
        m_list->addItem(itemText(i, m_prompts[i]));
    const bool any = !m_prompts.isEmpty();
    for (auto* b : {m_copy, m_copyAll, m_save})
        b->setEnabled(any);
    updateButtons();
    if (!m_error.isEmpty())
        m_message->setText(tr("无法生成提示词：%1").arg(m_error));
    else
        m_message->setText(tr("共 %1 条提示词").arg(m_prompts.size()));
    if (any)
        m_list->setCurrentRow(0);
    return m_error.isEmpty();
}

QString PromptDialog::itemText(int index, const QString& prompt) {
    const QLocale locale = QLocale::c();
    const auto chars = static_cast<qint64>(prompt.toUcs4().size());
    const auto bytes = static_cast<double>(prompt.toUtf8().size());
    return tr("提示词 %1 · %2 个字符 · %3 KiB")
        .arg(index + 1)
        .arg(locale.toString(chars))
        .arg(locale.toString(bytes / 1024.0, 'f', 1));
}

void PromptDialog::showCurrent() {
    const int row = m_list->currentRow();
    m_preview->setPlainText(row >= 0 && row < m_prompts.size() ? m_prompts[row] : QString());
    m_answerView->setPlainText(m_answers.value(row));
    updateButtons();
}

void PromptDialog::copyCurrent() const {
    const int row = m_list->currentRow();
    if (row >= 0 && row < m_prompts.size())
        QApplication::clipboard()->setText(m_prompts[row]);
}

QString PromptDialog::joined() const {
    return m_prompts.join(separator);
}

void PromptDialog::copyAll() const {
    if (!m_prompts.isEmpty())
        QApplication::clipboard()->setText(joined());
}

bool PromptDialog::saveTo(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(joined().toUtf8() + '\n') < 0 ||
        !file.commit()) {
        if (error)
            *error = tr("无法写入 %1：%2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void PromptDialog::saveWithDialog() {
    const QString path = QFileDialog::getSaveFileName(
        this, tr("保存提示词"), QStringLiteral("prompts.txt"), tr("文本文件 (*.txt)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!saveTo(path, &error)) {
        QMessageBox box(QMessageBox::Warning, tr("保存提示词"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.button(QMessageBox::Ok)->setText(tr("确定"));
        box.exec();
    }
}

namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

void PromptDialog::updateButtons() {
    const bool sending = isSending();
    m_send->setEnabled(!sending && !m_prompts.isEmpty());
    m_cancel->setEnabled(sending);
    const int row = m_list->currentRow();
    m_copyAnswer->setEnabled(!m_answers.value(row).isEmpty());
    m_saveAnswers->setEnabled(!sending && !m_results.empty());
}

bool PromptDialog::loadReviewSettings() {
    try {
        m_settings = vorlane::quillon::load_settings(m_configPath.toStdString());
        applyWindowReviewSettings(m_settings);
        if (m_settings.base_url.empty()) {
            m_message->setText(fromUtf8(vorlane::quillon::off_message()));
            return false;
        }
        m_host = fromUtf8(vorlane::quillon::endpoint_host(m_settings.base_url));
        return true;
    } catch (const std::exception& e) {
        m_message->setText(tr("无法读取模型设置：%1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

QString PromptDialog::confirmationText() {
    if (m_prompts.isEmpty() || !loadReviewSettings())
        return {};
    std::size_t chars = 0;
    for (const QString& p : m_prompts)
        chars += vorlane::quillon::characters(p.toStdString());
    const QLocale locale = QLocale::c();
    return tr("将把 %1 条提示词（共 %2 个字符）发送到 %3。\n发送吗？")
        .arg(m_prompts.size())
        .arg(locale.toString(static_cast<qulonglong>(chars)))
        .arg(m_host);
}

void PromptDialog::sendToModel() {
    if (isSending())
        return;
    const QString text = confirmationText();
    if (text.isEmpty())
        return;
    QMessageBox box(QMessageBox::Question, tr("发送给模型"), text,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(tr("发送"));
    box.button(QMessageBox::No)->setText(tr("取消"));
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        sendConfirmed();
}

bool PromptDialog::sendConfirmed() {
    if (isSending() || m_prompts.isEmpty() || !loadReviewSettings())
        return false;
    m_sent.clear();
    for (const QString& p : m_prompts)
        m_sent.push_back(p.toStdString());
    m_results.clear();
    m_answers = QStringList();
    for (int i = 0; i < m_prompts.size(); ++i)
        m_answers << QString();
    m_answerView->clear();
    m_cancelFlag = std::make_shared<std::atomic<bool>>(false);
    const quint64 generation = ++m_generation;
    vorlane::quillon::Options options = m_options;
    options.cancel = m_cancelFlag.get();
    QPointer<PromptDialog> self(this);
    // Called on ask_all's threads: the text goes to the GUI thread, queued.
    vorlane::quillon::DeltaCallback onDelta = [self, generation](std::size_t index,
                                                                 std::string_view delta) {
        const QString text = QString::fromUtf8(delta.data(), static_cast<qsizetype>(delta.size()));
        const int row = static_cast<int>(index);
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, row, text] {
                if (self)
                    self->appendDelta(generation, row, text);
            },
            Qt::QueuedConnection);
    };
    m_watcher.setFuture(
        QtConcurrent::run([settings = m_settings, prompts = m_sent, options, onDelta,
                           flag = m_cancelFlag]() -> std::vector<vorlane::quillon::Answer> {
            (void)flag;  // keeps options.cancel alive
            std::vector<vorlane::quillon::Answer> answers =
                vorlane::quillon::ask_all(settings, prompts, options, onDelta);
            vorlane::kestrix::release_thread_state();
            return answers;
        }));
    m_message->setText(tr("正在发送 %1 条提示词到 %2…").arg(m_prompts.size()).arg(m_host));
    updateButtons();
    return true;
}

void PromptDialog::cancelSending() {
    if (m_cancelFlag && isSending()) {
        m_cancelFlag->store(true);
        m_message->setText(tr("正在取消发送…"));
    }
}

void PromptDialog::appendDelta(quint64 generation, int index, const QString& delta) {
    if (generation != m_generation || index < 0 || index >= m_answers.size())
        return;
    m_answers[index] += delta;
    if (index == m_list->currentRow()) {
        m_answerView->moveCursor(QTextCursor::End);
        m_answerView->insertPlainText(delta);
    }
    updateButtons();
    emit answerChanged(index);
}

void PromptDialog::done(int result) {
    // Closing stops the send; its end is still told (and recorded) before the dialog goes.
    if (isSending()) {
        m_cancelFlag->store(true);
        m_watcher.waitForFinished();
        sendingEnded();
    }
    QDialog::done(result);
}

void PromptDialog::sendingEnded() {
    if (m_endedGeneration == m_generation)
        return;  // already told, when the dialog was closed during the send
    m_endedGeneration = m_generation;
    m_results = m_watcher.result();
    const bool cancelled = m_cancelFlag && m_cancelFlag->load();
    std::size_t ok = 0;
    QString firstError;
    for (std::size_t i = 0; i < m_results.size(); ++i) {
        const vorlane::quillon::Answer& a = m_results[i];
        const QString text = fromUtf8(a.text);
        if (i < static_cast<std::size_t>(m_answers.size()))
            m_answers[static_cast<int>(i)] = a.failed ? tr("失败：%1").arg(text) : text;
        if (a.failed && firstError.isEmpty())
            firstError = text.section(QLatin1Char('\n'), 0, 0);
        ok += a.failed ? 0 : 1;
    }
    QString outcome = tr("%1/%2 成功").arg(ok).arg(m_results.size());
    if (cancelled)
        outcome = tr("已取消；") + outcome;
    else if (!firstError.isEmpty())
        outcome += tr("；失败：%1").arg(firstError);
    QString note;
    if (!m_answersPath.isEmpty()) {
        QString error;
        note = saveAnswersTo(m_answersPath, &error) ? tr("；回答已保存到 %1").arg(m_answersPath)
                                                    : tr("；%1").arg(error);
    }
    m_message->setText(tr("模型分析：%1%2").arg(outcome, note));
    showCurrent();
    updateButtons();
    emit reviewFinished(m_host, outcome);
}

void PromptDialog::copyAnswer() const {
    const QString text = m_answers.value(m_list->currentRow());
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

bool PromptDialog::saveAnswersTo(const QString& path, QString* error) const {
    QByteArray bytes;
    for (std::size_t i = 0; i < m_results.size() && i < m_sent.size(); ++i) {
        bytes +=
            QByteArray::fromStdString(vorlane::quillon::answer_line(i, m_sent[i], m_results[i]));
        bytes += '\n';
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit()) {
        if (error)
            *error = tr("无法写入 %1：%2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void PromptDialog::saveAnswersWithDialog() {
    const QString path =
        QFileDialog::getSaveFileName(this, tr("保存回答"), QStringLiteral("answers.jsonl"),
                                     tr("JSON Lines 文件 (*.jsonl);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!saveAnswersTo(path, &error)) {
        QMessageBox box(QMessageBox::Warning, tr("保存回答"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.button(QMessageBox::Ok)->setText(tr("确定"));
        box.exec();
    }
}

}  // namespace helmdeck
