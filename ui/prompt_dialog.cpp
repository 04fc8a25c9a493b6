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

// "1 prompt", "3 prompts".
QString counted(qsizetype n, const QString& one, const QString& many) {
    return (n == 1 ? one : many).arg(n);
}

}  // namespace

PromptDialog::PromptDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Prompts for a model review"));
    resize(900, 600);
    auto* layout = new QVBoxLayout(this);
    m_source = new QLabel(this);
    m_source->setTextFormat(Qt::PlainText);
    layout->addWidget(m_source);

    auto* flags = new QHBoxLayout;
    m_uri = new QCheckBox(tr("URI"), this);
    m_headers = new QCheckBox(tr("Headers"), this);
    m_body = new QCheckBox(tr("Body"), this);
    m_uri->setChecked(true);
    auto* buildButton = new QPushButton(tr("Build prompts"), this);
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
    m_copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
    m_copyAll = buttons->addButton(tr("Copy all"), QDialogButtonBox::ActionRole);
    m_save = buttons->addButton(tr("Save…"), QDialogButtonBox::ActionRole);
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
    QString text = counted(static_cast<qsizetype>(m_records.size()), tr("%1 selected request"),
                           tr("%1 selected requests"));
    if (m_responsesSkipped)
        text += counted(m_responsesSkipped, tr("; %1 response left out"),
                        tr("; %1 responses left out"));
    m_source->setText(text);
}

void PromptDialog::setLogUris(std::vector<std::string> uris) {
    m_uris = std::move(uris);
    m_records.clear();
    m_responsesSkipped = 0;
    m_logMode = true;
    for (auto* b : {m_uri, m_headers, m_body})
        b->setEnabled(false);
    m_source->setText(counted(static_cast<qsizetype>(m_uris.size()),
                              tr("%1 URI of the log analysis, in chunks"),
                              tr("%1 URIs of the log analysis, in chunks")));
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
                    tr("Choose at least one of URI, headers and body.").toStdString());
            if (m_records.empty())
                throw std::runtime_error(tr("No request is selected.").toStdString());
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
        m_message->setText(tr("The prompts could not be built: %1").arg(m_error));
    else
        m_message->setText(counted(m_prompts.size(), tr("%1 prompt"), tr("%1 prompts")));
    if (any)
        m_list->setCurrentRow(0);
    return m_error.isEmpty();
}

QString PromptDialog::itemText(int index, const QString& prompt) {
    const QLocale locale = QLocale::c();
    const auto chars = static_cast<qint64>(prompt.toUcs4().size());
    const auto bytes = static_cast<double>(prompt.toUtf8().size());
    return tr("Prompt %1 · %2 characters · %3 KiB")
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
            *error = tr("Cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void PromptDialog::saveWithDialog() {
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Save prompts"), QStringLiteral("prompts.txt"), tr("Text files (*.txt)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!saveTo(path, &error)) {
        QMessageBox box(QMessageBox::Warning, tr("Save prompts"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

}  // namespace helmdeck
