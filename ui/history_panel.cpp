// SPDX-License-Identifier: Apache-2.0
#include "ui/history_panel.h"

#include <array>
#include <exception>
#include <memory>

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "oplog/ledgra.h"
#include "oplog/ledgra_core.h"
#include "ui/time_zone.h"

namespace helmdeck {

HistoryPanel::HistoryPanel(QWidget* parent) : QWidget(parent) {
    m_table = new QTableWidget(0, 4, this);
    m_table->setObjectName(QStringLiteral("historyTable"));
    m_table->setHorizontalHeaderLabels({tr("时间"), tr("操作"), tr("文件"), tr("状态")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    m_table->setAlternatingRowColors(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
}

bool HistoryPanel::reload(QString* error) {
    namespace ledgra = vorlane::ledgra;
    m_table->setRowCount(0);
    try {
        const ledgra::History history = ledgra::read_history();
        const auto rows = ledgra::recent_rows(history);
        // Newest first: the analyst looks for what was just done.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            const int row = m_table->rowCount();
            m_table->insertRow(row);
            for (int c = 0; c < 4 && c < static_cast<int>(it->size()); ++c) {
                const auto& cell = (*it)[static_cast<std::size_t>(c)];
                const QString text = cell.is_string()
                                         ? QString::fromStdString(cell.get<std::string>())
                                         : QString::fromStdString(cell.dump());
                m_table->setItem(row, c, new QTableWidgetItem(text));
            }
        }
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

bool HistoryPanel::record(const QString& action, const QString& file, const QString& status,
                          QString* error, QString* warning) {
    if (warning)
        warning->clear();
    std::array<std::unique_ptr<QTableWidgetItem>, 4> cells = {
        std::make_unique<QTableWidgetItem>(displayNow()),
        std::make_unique<QTableWidgetItem>(action), std::make_unique<QTableWidgetItem>(file),
        std::make_unique<QTableWidgetItem>(status)};
    vorlane::ledgra::HistoryCells kept{};
    vorlane::ledgra::AppendReport report;
    try {
        kept = vorlane::ledgra::operational_record_keeping(cells[0].get(), cells[1].get(),
                                                           cells[2].get(), cells[3].get(), &report);
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    // The library hands back the very cells it was given; the table takes them over from us.
    m_table->insertRow(0);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        Q_ASSERT(kept[c] == cells[c].get());
        m_table->setItem(0, static_cast<int>(c), cells[c].release());
    }
    trimToLimit();
    if (warning && !report.set_aside.empty())
        *warning = tr("操作历史文件 %1 不是有效的 JSON，已另存为 %2，并开始新的历史")
                       .arg(QString::fromUtf8(vorlane::ledgra::history_file),
                            QString::fromStdString(report.set_aside.string()));
    return true;
}

void HistoryPanel::trimToLimit() {
    while (m_table->rowCount() > static_cast<int>(vorlane::ledgra::history_limit))
        m_table->removeRow(m_table->rowCount() - 1);
}

}  // namespace helmdeck
