// SPDX-License-Identifier: Apache-2.0
#include "ui/findings_model.h"

#include <algorithm>
#include <string_view>

#include <QColor>

#include "model/text.h"

namespace helmdeck {
namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Severity words as scanners write them, most urgent first; others sort after them.
int severityRank(const QString& s) {
    const QString l = s.toLower();
    if (l == QLatin1String("critical") || s == QStringLiteral("严重"))
        return 4;
    if (l == QLatin1String("high") || s == QStringLiteral("高") || s == QStringLiteral("高危"))
        return 3;
    if (l == QLatin1String("medium") || s == QStringLiteral("中") || s == QStringLiteral("中危"))
        return 2;
    if (l == QLatin1String("low") || s == QStringLiteral("低") || s == QStringLiteral("低危"))
        return 1;
    return 0;
}

}  // namespace

// " · 请求体：FIELD" after the URL of a finding in a request's body.
QString FindingsModel::bodyMarker(const vorlane::Finding& f) {
    const std::string_view part = f.part;
    const std::string_view prefix = "body: ";
    if (part.substr(0, prefix.size()) == prefix)
        return tr(" · 请求体：%1").arg(qs(std::string(part.substr(prefix.size()))));
    return tr(" · 请求体");
}

// How the scanner decoded the text it matched, for the tooltip.
QString FindingsModel::decodingTip(const vorlane::Finding& f) {
    QString tip;
    if (!f.part.empty())
        tip += tr("\n来源：请求体（%1）").arg(qs(f.part));
    if (!f.decoding.empty())
        tip += tr("\n解码过程：%1").arg(qs(f.decoding));
    return tip;
}

FindingsModel::FindingsModel(QObject* parent) : QAbstractTableModel(parent) {}

void FindingsModel::noteChoices(const vorlane::Finding& f) {
    const QString t = qs(f.rule_type), s = qs(f.severity);
    if (!m_types.contains(t))
        m_types.append(t);
    if (!m_severities.contains(s))
        m_severities.append(s);
}

void FindingsModel::setTable(std::shared_ptr<const vorlane::UrlTable> table) {
    beginResetModel();
    m_table = std::move(table);
    m_rows.clear();
    m_types.clear();
    m_severities.clear();
    if (m_table) {
        for (const auto& [key, entry] : m_table->urls) {
            const QString url = qs(vorlane::text::display_key(key));
            for (const auto& [client, source] : entry.source_ips) {
                const QString c = qs(client);
                for (const vorlane::Finding& f : source.danger) {
                    m_rows.push_back({&f, url, c});
                    noteChoices(f);
                }
            }
        }
    }
    for (const Row& r : m_bodyRows) {
        m_rows.push_back(r);
        noteChoices(*r.finding);
    }
    std::stable_sort(
        m_severities.begin(), m_severities.end(),
        [](const QString& a, const QString& b) { return severityRank(a) > severityRank(b); });
    endResetModel();
}

void FindingsModel::addBodyFindings(const std::vector<vorlane::HttpRecord>& records) {
    std::vector<Row> added;
    for (const vorlane::HttpRecord& r : records) {
        for (const vorlane::Finding& f : r.body_findings) {
            m_bodyFindings.push_back(f);
            added.push_back(
                {&m_bodyFindings.back(), qs(vorlane::text::display_key(r.url)), qs(r.ip)});
        }
    }
    if (added.empty())
        return;
    beginInsertRows({}, static_cast<int>(m_rows.size()),
                    static_cast<int>(m_rows.size() + added.size()) - 1);
    for (const Row& row : added) {
        m_rows.push_back(row);
        m_bodyRows.push_back(row);
        noteChoices(*row.finding);
    }
    endInsertRows();
}

void FindingsModel::clearBodyFindings() {
    beginResetModel();
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(),
                                [](const Row& r) { return !r.finding->part.empty(); }),
                 m_rows.end());
    m_bodyRows.clear();
    m_bodyFindings.clear();
    endResetModel();
}

int FindingsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int FindingsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant FindingsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_rows.size())
        return {};
    const Row& r = m_rows[static_cast<std::size_t>(index.row())];
    const vorlane::Finding& f = *r.finding;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case TypeColumn:
                return qs(f.rule_type);
            case RuleColumn:
                return qs(f.rule_name);
            case SeverityColumn:
                return qs(f.severity);
            case MatchedColumn:
                return qs(f.matched);
            case UrlColumn:
                return f.part.empty() ? r.url : r.url + bodyMarker(f);
            case ClientColumn:
                return r.client;
            default:
                return {};
        }
    }
    if (role == Qt::UserRole && index.column() == SeverityColumn)
        return severityRank(qs(f.severity));
    if (role == Qt::ToolTipRole)
        return tr("位置：%1\n上下文：%2").arg(qs(f.position), qs(f.context)) + decodingTip(f);
    if (role == Qt::ForegroundRole && index.column() == SeverityColumn) {
        const int rank = severityRank(qs(f.severity));
        if (rank >= 3)
            return QColor(0xb0, 0x1e, 0x1e);
        if (rank == 2)
            return QColor(0xb3, 0x6b, 0x00);
    }
    return {};
}

QVariant FindingsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case TypeColumn:
            return tr("规则类型");
        case RuleColumn:
            return tr("规则名称");
        case SeverityColumn:
            return tr("严重性");
        case MatchedColumn:
            return tr("匹配内容");
        case UrlColumn:
            return tr("URL");
        case ClientColumn:
            return tr("客户端");
        default:
            return {};
    }
}

FindingsFilter::FindingsFilter(QObject* parent) : QSortFilterProxyModel(parent) {}

void FindingsFilter::setRuleType(const QString& type) {
    m_type = type;
    invalidateFilter();
}

void FindingsFilter::setSeverity(const QString& severity) {
    m_severity = severity;
    invalidateFilter();
}

bool FindingsFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QAbstractItemModel* m = sourceModel();
    if (!m_type.isEmpty() &&
        m->index(row, FindingsModel::TypeColumn, parent).data().toString() != m_type)
        return false;
    if (!m_severity.isEmpty() &&
        m->index(row, FindingsModel::SeverityColumn, parent).data().toString() != m_severity)
        return false;
    return true;
}

bool FindingsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (left.column() == FindingsModel::SeverityColumn)
        return left.data(Qt::UserRole).toInt() < right.data(Qt::UserRole).toInt();
    return QSortFilterProxyModel::lessThan(left, right);
}

}  // namespace helmdeck
