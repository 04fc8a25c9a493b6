// SPDX-License-Identifier: Apache-2.0
#include "ui/findings_model.h"

#include <algorithm>
#include <map>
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

int outcomeKey(const vorlane::Attack& a) {
    return a.possibly_successful ? FindingsModel::possiblySuccessful : static_cast<int>(a.outcome);
}

QString outcomeText(int key) {
    if (key == FindingsModel::possiblySuccessful)
        return QString::fromUtf8(vorlane::outcome_label(vorlane::Outcome::answered)) +
               QStringLiteral(" · ") +
               QString::fromUtf8(vorlane::possibly_successful_label.data(),
                                 static_cast<qsizetype>(vorlane::possibly_successful_label.size()));
    if (key < 0)
        return {};
    return QString::fromUtf8(vorlane::outcome_label(static_cast<vorlane::Outcome>(key)));
}

// The outcome of every finding row from first to last: the findings of a client under a URL
// are its requests' matches in arrival order, as are its attacks. When the counts disagree
// (another road filed them) only an outcome every attack of the pair shares is given.
void assignOutcomes(std::vector<int>& keys, const std::vector<const vorlane::Attack*>& attacks) {
    std::size_t total = 0;
    for (const vorlane::Attack* a : attacks)
        total += a->matches;
    if (total == keys.size()) {
        std::size_t row = 0;
        for (const vorlane::Attack* a : attacks)
            for (std::size_t i = 0; i < a->matches; ++i)
                keys[row++] = outcomeKey(*a);
        return;
    }
    if (attacks.empty())
        return;
    const int first = outcomeKey(*attacks.front());
    for (const vorlane::Attack* a : attacks)
        if (outcomeKey(*a) != first)
            return;
    std::fill(keys.begin(), keys.end(), first);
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

void FindingsModel::setTable(std::shared_ptr<const vorlane::UrlTable> table,
                             std::shared_ptr<const vorlane::AttackLog> attacks) {
    beginResetModel();
    m_table = std::move(table);
    m_attacks = std::move(attacks);
    // The attacks of each URL key and client, in arrival order.
    std::map<std::pair<std::string, std::string>, std::vector<const vorlane::Attack*>> byPair;
    if (m_attacks)
        for (const vorlane::Attack& a : m_attacks->attacks)
            byPair[{a.url, a.client}].push_back(&a);
    m_rows.clear();
    m_tableFindings.clear();
    m_types.clear();
    m_severities.clear();
    if (m_table) {
        for (const auto& [key, entry] : m_table->urls) {
            const QString url = qs(vorlane::text::display_key(key));
            for (const auto& [client, source] : entry.source_ips) {
                const QString c = qs(client);
                const std::size_t first = m_rows.size();
                std::vector<int> keys(source.danger.size(), -1);
                if (const auto it = byPair.find({key.value_or(""), client}); it != byPair.end())
                    assignOutcomes(keys, it->second);
                for (const auto& f : source.danger) {
                    const vorlane::Finding& kept = m_tableFindings.emplace_back(f);
                    m_rows.push_back({&kept, url, c, keys[m_rows.size() - first]});
                    noteChoices(kept);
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
            case OutcomeColumn:
                return outcomeText(r.outcome);
            default:
                return {};
        }
    }
    if (role == Qt::UserRole && index.column() == OutcomeColumn)
        return r.outcome;
    if (role == Qt::ForegroundRole && index.column() == OutcomeColumn &&
        r.outcome == possiblySuccessful)
        return QColor(0xb0, 0x1e, 0x1e);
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
        case OutcomeColumn:
            return tr("结果");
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

void FindingsFilter::setOutcome(int outcome) {
    m_outcome = outcome;
    invalidateFilter();
}

bool FindingsFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QAbstractItemModel* m = sourceModel();
    if (m_outcome >= 0) {
        const int key =
            m->index(row, FindingsModel::OutcomeColumn, parent).data(Qt::UserRole).toInt();
        // A possibly successful attack was answered too.
        const bool answered = m_outcome == static_cast<int>(vorlane::Outcome::answered) &&
                              key == FindingsModel::possiblySuccessful;
        if (key != m_outcome && !answered)
            return false;
    }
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
