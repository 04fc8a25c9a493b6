// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every scanner finding of one analysis, one row each, filterable by rule type and severity.

#include <deque>
#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include "model/outcome.h"
#include "model/record.h"
#include "model/stats.h"

namespace helmdeck {

class FindingsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        TypeColumn,
        RuleColumn,
        SeverityColumn,
        MatchedColumn,
        UrlColumn,
        ClientColumn,
        OutcomeColumn,
        ColumnCount
    };

    explicit FindingsModel(QObject* parent = nullptr);

    // Collects the findings filed under every client of every URL of the table, each with the
    // outcome of its request when `attacks` tells it; the body findings added since
    // clearBodyFindings() stay after them.
    void setTable(std::shared_ptr<const vorlane::UrlTable> table,
                  std::shared_ptr<const vorlane::AttackLog> attacks = nullptr);

    // The key of a row's outcome under Qt::UserRole of OutcomeColumn: an Outcome as a number,
    // possiblySuccessful for an answered attack that possibly succeeded, -1 when unknown.
    static constexpr int possiblySuccessful = static_cast<int>(vorlane::outcome_kinds);
    // Adds the body findings of requests, marked "请求体"; the URL table holds only the request
    // target's.
    void addBodyFindings(const std::vector<vorlane::HttpRecord>& records);
    void clearBodyFindings();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    QStringList ruleTypes() const { return m_types; }
    QStringList severities() const { return m_severities; }

private:
    struct Row {
        const vorlane::Finding* finding;
        QString url, client;
        int outcome = -1;
    };
    void noteChoices(const vorlane::Finding& f);
    static QString bodyMarker(const vorlane::Finding& f);
    static QString decodingTip(const vorlane::Finding& f);
    std::shared_ptr<const vorlane::UrlTable> m_table;
    std::shared_ptr<const vorlane::AttackLog> m_attacks;
    std::vector<Row> m_rows;
    std::deque<vorlane::Finding> m_bodyFindings;  // a deque: rows point into it
    // The table keeps its findings as text-pool ids: the rows point at copies.
    std::deque<vorlane::Finding> m_tableFindings;
    std::vector<Row> m_bodyRows;
    QStringList m_types, m_severities;
};

// Keeps the rows of one rule type and one severity; an empty choice keeps all.
class FindingsFilter : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit FindingsFilter(QObject* parent = nullptr);
    void setRuleType(const QString& type);
    void setSeverity(const QString& severity);
    // An outcome key as FindingsModel gives it (answered keeps the possibly successful too);
    // -1 keeps all.
    void setOutcome(int outcome);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString m_type, m_severity;
    int m_outcome = -1;
};

}  // namespace helmdeck
