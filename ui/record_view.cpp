// SPDX-License-Identifier: Apache-2.0
#include "ui/record_view.h"

#include <exception>

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "rendering/vistel.h"

namespace helmdeck {

RecordView::RecordView(QWidget* parent) : QWidget(parent) {
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("recordText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_text->setFont(mono);
    m_text->setPlaceholderText(tr("选择一行以查看请求或响应的内容"));

    m_decoded = new QRadioButton(tr("解码正文"), this);
    m_decoded->setObjectName(QStringLiteral("decodedBody"));
    m_decoded->setToolTip(tr("把存储的十六进制正文解码为字节显示"));
    m_stored = new QRadioButton(tr("存储文本"), this);
    m_stored->setObjectName(QStringLiteral("storedBody"));
    m_stored->setToolTip(tr("按存储的原样显示正文"));
    m_decoded->setChecked(true);
    auto* group = new QButtonGroup(this);
    group->addButton(m_decoded);
    group->addButton(m_stored);
    connect(m_decoded, &QRadioButton::toggled, this, [this] { render(); });

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("正文："), this));
    bar->addWidget(m_decoded);
    bar->addWidget(m_stored);
    bar->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(m_text, 1);
}

void RecordView::setRecord(const vorlane::HttpRecord* record) {
    if (record)
        m_record = *record;
    else
        m_record.reset();
    render();
}

void RecordView::setShowStored(bool stored) {
    (stored ? m_stored : m_decoded)->setChecked(true);
}

bool RecordView::showStored() const {
    return m_stored->isChecked();
}

QString RecordView::text() const {
    return m_text->toPlainText();
}

void RecordView::render() {
    if (!m_record) {
        m_text->clear();
        return;
    }
    try {
        m_text->setPlainText(
            QString::fromStdString(vorlane::vistel::visual_output(*m_record, showStored())));
    } catch (const std::exception& e) {
        m_text->setPlainText(tr("无法显示此记录：%1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace helmdeck
