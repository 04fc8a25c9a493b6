// SPDX-License-Identifier: Apache-2.0
#include "ui/attackers_view.h"

#include <QColor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

namespace helmdeck {
namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString label(vorlane::Outcome o) {
    return QString::fromUtf8(vorlane::outcome_label(o));
}

std::int64_t of(const vorlane::OutcomeCounts& c, vorlane::Outcome o) {
    return c.by_outcome[static_cast<std::size_t>(o)];
}

}  // namespace

AttackersModel::AttackersModel(QObject* parent) : QAbstractTableModel(parent) {}

void AttackersModel::setAttacks(std::shared_ptr<const vorlane::AttackLog> attacks) {
    beginResetModel();
    m_log = std::move(attacks);
    m_attackers = m_log ? vorlane::attackers_of(m_log->attacks) : std::vector<vorlane::Attacker>{};
    endResetModel();
}

std::vector<const vorlane::Attack*> AttackersModel::attacksOf(int row) const {
    std::vector<const vorlane::Attack*> out;
    if (!m_log || row < 0 || static_cast<std::size_t>(row) >= m_attackers.size())
        return out;
    const std::string& client = m_attackers[static_cast<std::size_t>(row)].client;
    for (const vorlane::Attack& a : m_log->attacks)
        if (a.client == client)
            out.push_back(&a);
    return out;
}

int AttackersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_attackers.size());
}

int AttackersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AttackersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_attackers.size())
        return {};
    const vorlane::Attacker& a = m_attackers[static_cast<std::size_t>(index.row())];
    const vorlane::OutcomeCounts& c = a.counts;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case ClientColumn:
                return qs(a.client);
            case SuccessColumn:
                return qlonglong(c.possibly_successful);
            case AnsweredColumn:
                return qlonglong(of(c, vorlane::Outcome::answered));
            case BlockedColumn:
                return qlonglong(of(c, vorlane::Outcome::blocked));
            case FailedColumn:
                return qlonglong(of(c, vorlane::Outcome::failed));
            case NoAnswerColumn:
                return qlonglong(of(c, vorlane::Outcome::no_answer));
            case AttacksColumn:
                return qlonglong(c.total());
            case FirstSeenColumn:
                return qs(a.first_seen);
            case LastSeenColumn:
                return qs(a.last_seen);
            case TypesColumn: {
                QStringList types;
                for (const vorlane::Attacker::TypeRow& t : a.types)
                    types << QStringLiteral("%1 %2").arg(qs(t.type)).arg(t.counts.total());
                return types.join(QStringLiteral(", "));
            }
            default:
                return {};
        }
    }
    if (role == Qt::ForegroundRole && index.column() == SuccessColumn && c.possibly_successful)
        return QColor(0xb0, 0x1e, 0x1e);
    if (role == Qt::TextAlignmentRole && index.column() >= SuccessColumn &&
        index.column() <= AttacksColumn)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant AttackersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case ClientColumn:
            return tr("客户端");
        case SuccessColumn:
            return tr("可能成功");
        case AnsweredColumn:
            return label(vorlane::Outcome::answered);
        case BlockedColumn:
            return label(vorlane::Outcome::blocked);
        case FailedColumn:
            return label(vorlane::Outcome::failed);
        case NoAnswerColumn:
            return label(vorlane::Outcome::no_answer);
        case AttacksColumn:
            return tr("攻击数");
        case FirstSeenColumn:
            return tr("首次出现");
        case LastSeenColumn:
            return tr("最后出现");
        case TypesColumn:
            return tr("类型");
        default:
            return {};
    }
}

AttackersPage::AttackersPage(QWidget* parent) : QWidget(parent) {
    m_model = new AttackersModel(this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("attackersView"));
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->verticalHeader()->hide();
    m_view->horizontalHeader()->resizeSection(AttackersModel::ClientColumn, 220);
    m_view->horizontalHeader()->setSectionResizeMode(AttackersModel::TypesColumn,
                                                     QHeaderView::Stretch);
    m_detail = new QPlainTextEdit(this);
    m_detail->setObjectName(QStringLiteral("attackerDetail"));
    m_detail->setReadOnly(true);
    m_detail->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("attackersSummary"));

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(m_view);
    split->addWidget(m_detail);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_summary);
    layout->addWidget(split, 1);

    connect(
        m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
        [this](const QModelIndex& current) { m_detail->setPlainText(detailText(current.row())); });
    showAttacks(nullptr);
}

void AttackersPage::showAttacks(std::shared_ptr<const vorlane::AttackLog> attacks) {
    const vorlane::OutcomeCounts all =
        attacks ? vorlane::count_outcomes(attacks->attacks) : vorlane::OutcomeCounts{};
    m_model->setAttacks(std::move(attacks));
    m_detail->clear();
    m_summary->setText(
        tr("%1 个攻击者，%2 次攻击：可能成功 %3，已应答 %4，已拦截 %5，失败 %6，无应答 %7")
            .arg(m_model->rowCount())
            .arg(all.total())
            .arg(all.possibly_successful)
            .arg(of(all, vorlane::Outcome::answered))
            .arg(of(all, vorlane::Outcome::blocked))
            .arg(of(all, vorlane::Outcome::failed))
            .arg(of(all, vorlane::Outcome::no_answer)));
    if (m_model->rowCount() > 0)
        m_view->selectRow(0);
}

QString AttackersPage::detailText(int row) const {
    if (row < 0 || row >= m_model->rowCount())
        return {};
    const vorlane::Attacker& a = m_model->attackers()[static_cast<std::size_t>(row)];
    QString t;
    t += tr("客户端：%1\n").arg(qs(a.client));
    t += tr("时间：%1 至 %2\n").arg(qs(a.first_seen), qs(a.last_seen));
    t += tr("\n按类型：\n");
    for (const vorlane::Attacker::TypeRow& r : a.types)
        t += tr("  %1：%2 次（可能成功 %3，已应答 %4，已拦截 %5，失败 %6，无应答 %7）\n")
                 .arg(qs(r.type))
                 .arg(r.counts.total())
                 .arg(r.counts.possibly_successful)
                 .arg(of(r.counts, vorlane::Outcome::answered))
                 .arg(of(r.counts, vorlane::Outcome::blocked))
                 .arg(of(r.counts, vorlane::Outcome::failed))
                 .arg(of(r.counts, vorlane::Outcome::no_answer));
    t += tr("\n用户代理：\n");
    for (const auto& [agent, n] : a.user_agents)
        t += QStringLiteral("  %1 (%2)\n").arg(qs(agent)).arg(n);
    t += tr("\n时间线（每分钟攻击数）：\n");
    for (const auto& [time, n] : a.timeline)
        t += QStringLiteral("  %1  %2\n").arg(qs(time)).arg(n);
    t += tr("\n攻击：\n");
    for (const vorlane::Attack* at : m_model->attacksOf(row)) {
        QString outcome = label(at->outcome);
        if (at->possibly_successful)
            outcome += QStringLiteral(" · ") +
                       QString::fromUtf8(
                           vorlane::possibly_successful_label.data(),
                           static_cast<qsizetype>(vorlane::possibly_successful_label.size()));
        t += QStringLiteral("  #%1  %2  %3  %4 %5")
                 .arg(at->position)
                 .arg(outcome, at->status.empty() ? QStringLiteral("-") : qs(at->status),
                      qs(at->method), qs(at->target));
        if (!at->evidence.empty())
            t += QStringLiteral("  （%1）").arg(qs(at->evidence));
        t += QLatin1Char('\n');
    }
    return t;
}

}  // namespace helmdeck
