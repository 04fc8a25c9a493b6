// SPDX-License-Identifier: Apache-2.0
#include "ui/time_zone.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "model/clock.h"

namespace helmdeck {

std::string displayTimeZone() {
    const std::string zone = QSettings().value(timeZoneKey).toString().toStdString();
    return vorlane::clock::known_zone(zone) && !zone.empty()
               ? zone
               : std::string(vorlane::clock::local_zone);
}

QString displayNow() {
    return QString::fromStdString(vorlane::clock::now(displayTimeZone()));
}

TimeZoneDialog::TimeZoneDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("显示时区"));
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("timeZoneCombo"));
    m_combo->setEditable(true);
    m_combo->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& zone : vorlane::clock::zone_names())
        m_combo->addItem(QString::fromStdString(zone));
    m_combo->setItemData(0, tr("本机时区（TZ 环境变量或系统设置）"), Qt::ToolTipRole);
    m_combo->setCurrentText(QString::fromStdString(displayTimeZone()));

    m_example = new QLabel(this);
    m_example->setObjectName(QStringLiteral("timeZoneExample"));
    m_example->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* note = new QLabel(
        tr("窗口和报告中显示的时间（操作历史、报告生成时间）使用此时区，并标出与 UTC 的偏移。"
           "记录和统计表中的请求时间保持日志或抓包中的原样。"),
        this);
    note->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &TimeZoneDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_combo, &QComboBox::currentTextChanged, this, &TimeZoneDialog::showExample);

    auto* form = new QFormLayout;
    form->addRow(tr("时区："), m_combo);
    form->addRow(tr("现在："), m_example);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
    showExample();
}

void TimeZoneDialog::showExample() {
    const std::string zone = m_combo->currentText().trimmed().toStdString();
    const bool known = vorlane::clock::known_zone(zone);
    m_ok->setEnabled(known);
    m_example->setText(known ? QString::fromStdString(vorlane::clock::now(zone)) : tr("未知时区"));
}

void TimeZoneDialog::accept() {
    if (store())
        QDialog::accept();
}

bool TimeZoneDialog::store() {
    const QString zone = m_combo->currentText().trimmed();
    if (!vorlane::clock::known_zone(zone.toStdString()))
        return false;
    QSettings().setValue(timeZoneKey, zone.isEmpty() ? QStringLiteral("local") : zone);
    return true;
}

}  // namespace helmdeck
