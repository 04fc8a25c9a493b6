// SPDX-License-Identifier: Apache-2.0
#pragma once
// The attackers of one analysis: one row per client that sent flagged requests, most possibly
// successful first, and the chosen client's attacks, targets, user agents and timeline.

#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QWidget>

#include "model/outcome.h"

class QLabel;
class QPlainTextEdit;
class QTableView;

namespace helmdeck {

class AttackersModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        ClientColumn,
        SuccessColumn,
        AnsweredColumn,
        BlockedColumn,
        FailedColumn,
        NoAnswerColumn,
        AttacksColumn,
        FirstSeenColumn,
        LastSeenColumn,
        TypesColumn,
        ColumnCount
    };

    explicit AttackersModel(QObject* parent = nullptr);

    void setAttacks(std::shared_ptr<const vorlane::AttackLog> attacks);
    const std::vector<vorlane::Attacker>& attackers() const { return m_attackers; }
    // The attacks of the attacker on `row`, in arrival order.
    std::vector<const vorlane::Attack*> attacksOf(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const vorlane::AttackLog> m_log;
    std::vector<vorlane::Attacker> m_attackers;
};

class AttackersPage : public QWidget {
    Q_OBJECT

public:
    explicit AttackersPage(QWidget* parent = nullptr);
    // The attackers of a settled log; nullptr empties the page.
    void showAttacks(std::shared_ptr<const vorlane::AttackLog> attacks);

    AttackersModel* model() const { return m_model; }
    QTableView* view() const { return m_view; }
    QPlainTextEdit* detail() const { return m_detail; }
    // The detail text of the attacker on `row` (what the lower pane shows once it is chosen).
    QString detailText(int row) const;

private:
    AttackersModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QPlainTextEdit* m_detail = nullptr;
    QLabel* m_summary = nullptr;
};

}  // namespace helmdeck
