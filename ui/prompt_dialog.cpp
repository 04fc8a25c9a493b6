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
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QVBoxLayout>

#include "prompting/sagrin.h"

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
    split->setStretchFactor(1, 3);
    layout->addWidget(split, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(tr("关闭"));
    m_copy = buttons->addButton(tr("复制"), QDialogButtonBox::ActionRole);
    m_copyAll = buttons->addButton(tr("全部复制"), QDialogButtonBox::ActionRole);
    m_save = buttons->addButton(tr("保存…"), QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);

    connect(buildButton, &QPushButton::clicked, this, [this] { build(); });
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { showCurrent(); });
    connect(m_copy, &QPushButton::clicked, this, [this] { copyCurrent(); });
    connect(m_copyAll, &QPushButton::clicked, this, [this] { copyAll(); });
    connect(m_save, &QPushButton::clicked, this, [this] { saveWithDialog(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    for (auto* b : {m_copy, m_copyAll, m_save})
        b->setEnabled(false);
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
    m_prompts.clear();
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

}  // namespace helmdeck
