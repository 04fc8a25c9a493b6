// SPDX-License-Identifier: Apache-2.0
#include "ui/url_tree_model.h"

#include <QColor>
#include <QFont>

#include "model/text.h"
#include "model/totals.h"

namespace helmdeck {
namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Keys of a counter shown beside its group before it is expanded.
constexpr int detailKeys = 3;

// A key as people read it; `status` for status codes, whose absent one the JSON log parser
// counts as "None".
QString keyText(const vorlane::OptText& key, bool status = false) {
    return qs(status ? vorlane::text::display_status(key) : vorlane::text::display_key(key));
}

QString pairs(const vorlane::KeyCounter& c, bool status = false) {
    QStringList shown;
    for (const auto& [key, count] : c) {
        if (shown.size() == detailKeys) {
            shown << UrlTreeModel::tr("…");
            break;
        }
        shown << UrlTreeModel::tr("%1 ×%2").arg(keyText(key, status)).arg(count);
    }
    return shown.join(QStringLiteral("，"));
}

// What a collapsed client row tells at a glance: its methods and status codes.
QString clientDetail(const vorlane::SourceEntry& s) {
    QStringList parts;
    if (!s.methods.empty())
        parts << pairs(s.methods);
    if (!s.status_codes.empty())
        parts << UrlTreeModel::tr("状态 %1").arg(pairs(s.status_codes, true));
    return parts.join(QStringLiteral("；"));
}

}  // namespace

struct UrlTreeModel::Node {
    enum Kind { Root, Url, Client, Group, Leaf };
    Kind kind = Root;
    Node* parent = nullptr;
    int row = 0;
    const vorlane::UrlEntry* url = nullptr;
    const vorlane::SourceEntry* source = nullptr;
    const vorlane::KeyCounter* counter = nullptr;              // Group of counts
    const vorlane::Counter<std::string>* summaries = nullptr;  // Group of a URL's summaries
    const vorlane::FindingList* findingList = nullptr;         // Group of findings
    QString name;
    QString detail;  // a finding's rule and matched text
    std::int64_t count = -1, danger = -1, findings = -1, clients = -1;
    bool populated = false;
    std::vector<std::unique_ptr<Node>> children;

    Node* add(Kind k, QString label) {
        auto n = std::make_unique<Node>();
        n->kind = k;
        n->parent = this;
        n->row = static_cast<int>(children.size());
        n->name = std::move(label);
        children.push_back(std::move(n));
        return children.back().get();
    }
};

UrlTreeModel::UrlTreeModel(QObject* parent)
    : QAbstractItemModel(parent), m_root(std::make_unique<Node>()) {}

UrlTreeModel::~UrlTreeModel() = default;

void UrlTreeModel::setTable(std::shared_ptr<const vorlane::UrlTable> table) {
    beginResetModel();
    m_table = std::move(table);
    m_root = std::make_unique<Node>();
    if (m_table) {
        m_root->children.reserve(m_table->urls.size());
        for (const auto& [key, entry] : m_table->urls) {
            Node* n = m_root->add(Node::Url, keyText(key));
            n->url = &entry;
            n->count = entry.count;
            n->danger = vorlane::flagged_requests(entry);
            n->findings = vorlane::client_findings(entry);
            // Every label of the URL, also one that only responses name.
            n->clients = static_cast<std::int64_t>(entry.source_ips.size());
        }
    }
    m_root->populated = true;
    endResetModel();
}

void UrlTreeModel::populate(Node* n) const {
    if (n->populated)
        return;
    n->populated = true;
    auto group = [n](const QString& label, const vorlane::KeyCounter& c) {
        if (c.empty())
            return;
        Node* g = n->add(Node::Group, label);
        g->counter = &c;
        std::int64_t total = 0;
        for (const auto& kv : c)
            total += kv.second;
        g->detail = pairs(c, &c == &n->source->status_codes);
        g->count = total;
    };
    switch (n->kind) {
        case Node::Url:
            for (const auto& [label, source] : n->url->source_ips) {
                Node* c = n->add(Node::Client, qs(label));
                c->source = &source;
                c->count = source.count;
                c->findings = static_cast<std::int64_t>(source.danger.size());
                c->detail = clientDetail(source);
            }
            if (!n->url->danger.empty()) {
                Node* g = n->add(Node::Group, tr("扫描摘要"));
                g->summaries = &n->url->danger;
                g->count = 0;
                for (const auto& kv : n->url->danger)
                    g->count += kv.second;
            }
            break;
        case Node::Client: {
            const vorlane::SourceEntry& s = *n->source;
            group(tr("方法"), s.methods);
            group(tr("状态码"), s.status_codes);
            group(tr("User-Agent"), s.ua);
            group(tr("请求时间"), s.request_time);
            group(tr("响应大小"), s.sizes);
            group(tr("前端"), s.frontend);
            group(tr("后端"), s.backend);
            if (!s.danger.empty()) {
                Node* g = n->add(Node::Group, tr("安全发现"));
                g->findingList = &s.danger;
                g->findings = static_cast<std::int64_t>(s.danger.size());
            }
            break;
        }
        case Node::Group:
            if (n->counter) {
                const bool status =
                    n->parent->source && n->counter == &n->parent->source->status_codes;
                for (const auto& [key, count] : *n->counter)
                    n->add(Node::Leaf, keyText(key, status))->count = count;
            } else if (n->summaries) {
                for (const auto& [key, count] : *n->summaries)
                    n->add(Node::Leaf, qs(key))->count = count;
            } else if (n->findingList) {
                for (const auto& f : *n->findingList) {
                    Node* leaf = n->add(Node::Leaf,
                                        qs(f.rule_type) + QStringLiteral(" · ") + qs(f.rule_name));
                    leaf->detail = tr("严重性 %1，匹配 “%2”").arg(qs(f.severity), qs(f.matched));
                    leaf->findings = 1;
                }
            }
            break;
        default:
            break;
    }
}

UrlTreeModel::Node* UrlTreeModel::node(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : m_root.get();
}

QModelIndex UrlTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    Node* p = node(parent);
    populate(p);
    if (static_cast<std::size_t>(row) >= p->children.size())
        return {};
    return createIndex(row, column, p->children[static_cast<std::size_t>(row)].get());
}

QModelIndex UrlTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    Node* p = node(child)->parent;
    if (!p || p == m_root.get())
        return {};
    return createIndex(p->row, 0, p);
}

int UrlTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    Node* p = node(parent);
    populate(p);
    return static_cast<int>(p->children.size());
}

int UrlTreeModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

bool UrlTreeModel::hasChildren(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return false;
    const Node* p = node(parent);
    if (p->populated)
        return !p->children.empty();
    return p->kind != Node::Leaf;
}

QVariant UrlTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Node* n = node(index);
    auto number = [&](std::int64_t v) -> QVariant {
        if (v < 0)
            return {};
        return role == SortRole ? QVariant(qlonglong(v)) : QVariant(QString::number(v));
    };
    if (role == Qt::DisplayRole || role == SortRole) {
        switch (index.column()) {
            case NameColumn:
                return n->name;
            case DetailColumn:
                return n->detail;
            case FindingsColumn:
                return number(n->findings);
            case CountColumn:
                return number(n->count);
            case DangerColumn:
                return number(n->danger);
            case ClientsColumn:
                return number(n->clients);
            default:
                return {};
        }
    }
    if (role == Qt::ToolTipRole)
        return n->detail.isEmpty() ? n->name : n->name + QLatin1Char('\n') + n->detail;
    if (role == Qt::ForegroundRole && ((index.column() == DangerColumn && n->danger > 0) ||
                                       (index.column() == FindingsColumn && n->findings > 0)))
        return QColor(0xb0, 0x1e, 0x1e);
    if (role == Qt::FontRole && n->kind == Node::Url && n->danger > 0) {
        QFont f;
        f.setBold(true);
        return f;
    }
    if (role == Qt::TextAlignmentRole && index.column() != NameColumn &&
        index.column() != DetailColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant UrlTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case NameColumn:
            return tr("URL / 客户端 / 计数");
        case CountColumn:
            return tr("次数");
        case DangerColumn:
            return tr("危险请求");
        case FindingsColumn:
            return tr("发现");
        case ClientsColumn:
            return tr("客户端数");
        case DetailColumn:
            return tr("明细");
        default:
            return {};
    }
}

}  // namespace helmdeck
