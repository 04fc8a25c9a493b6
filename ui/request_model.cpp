// SPDX-License-Identifier: Apache-2.0
#include "ui/request_model.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <numeric>

#include <QColor>
#include <QSet>

#include "model/text.h"

namespace helmdeck {
namespace {

using vorlane::HttpRecord;

const std::string& text(const vorlane::OptText& t) {
    static const std::string empty;
    return t ? *t : empty;
}

// The target shown for a row: the request target, or the full URL where a line has none
// (responses carry only the URL of their request).
const std::string& shownUri(const HttpRecord& r) {
    if (r.uri && !r.uri->empty())
        return *r.uri;
    return text(r.url);
}

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive search; the needle is already lower case. Non-ASCII bytes compare
// exactly, which is what UTF-8 needs for the Chinese client labels.
bool containsFolded(const std::string& hay, const std::string& needle) {
    if (needle.empty())
        return true;
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return lower(a) == b; }) != hay.end();
}

// A cell's text: an absent value reads as such.
QString shown(const vorlane::OptText& t) {
    return qs(vorlane::text::display_key(t));
}

long long number(const vorlane::OptText& t) {
    long long v = -1;
    if (t)
        std::from_chars(t->data(), t->data() + t->size(), v);
    return v;
}

bool isRequest(const HttpRecord& r) {
    return r.http_type == "Request";
}

}  // namespace

QString recordTypeText(const HttpRecord& r) {
    if (r.http_type == "Request")
        return RequestModel::tr("请求");
    if (r.http_type == "Response")
        return RequestModel::tr("响应");
    return qs(r.http_type);
}

RequestModel::RequestModel(QObject* parent) : RequestTable(parent) {}

int RequestModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_visible.size());
}

const vorlane::OptText& RequestModel::statusOf(std::uint32_t i) const {
    const HttpRecord& r = m_records[i];
    if (isRequest(r) && m_partner[i] >= 0)
        return m_records[static_cast<std::size_t>(m_partner[i])].response_code;
    return r.response_code;
}

const vorlane::OptText& RequestModel::timeOf(std::uint32_t i) const {
    static const vorlane::OptText none;
    const HttpRecord& r = m_records[i];
    if (isRequest(r))
        return r.request_time;
    if (m_partner[i] >= 0)
        return m_records[static_cast<std::size_t>(m_partner[i])].request_time;
    return none;
}

QVariant requestCell(const HttpRecord& r, const vorlane::OptText& time,
                     const vorlane::OptText& status, bool answered, int column, int role) {
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case RequestTable::TimeColumn:
                    return shown(time);
                case RequestTable::TypeColumn:
                    return recordTypeText(r);
                case RequestTable::ClientColumn:
                    return qs(r.ip);
                case RequestTable::MethodColumn:
                    return shown(r.method);
                case RequestTable::UriColumn:
                    return qs(shownUri(r));
                case RequestTable::StatusColumn:
                    return shown(status);
                case RequestTable::StreamColumn:
                    return shown(r.stream_id);
                default:
                    return QString();
            }
        case Qt::ToolTipRole:
            if (column == RequestTable::UriColumn)
                return qs(text(r.url));
            if (column == RequestTable::StatusColumn && isRequest(r) && answered)
                return RequestTable::tr("响应的状态码");
            return {};
        case Qt::ForegroundRole:
            if (column == RequestTable::StatusColumn) {
                const long long code = number(status);
                if (code >= 500)
                    return QColor(0xb0, 0x1e, 0x1e);
                if (code >= 400)
                    return QColor(0xb3, 0x6b, 0x00);
            }
            return {};
        case Qt::TextAlignmentRole:
            if (column == RequestTable::StatusColumn || column == RequestTable::StreamColumn)
                return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

QString RequestModel::cellText(std::uint32_t i, int column) const {
    return requestCell(m_records[i], timeOf(i), statusOf(i), m_partner[i] >= 0, column,
                       Qt::DisplayRole)
        .toString();
}

QVariant RequestModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_visible.size())
        return {};
    const std::uint32_t i = m_visible[static_cast<std::size_t>(index.row())];
    return requestCell(m_records[i], timeOf(i), statusOf(i), m_partner[i] >= 0, index.column(),
                       role);
}

int RequestTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RequestTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
        case TimeColumn:
            return tr("时间");
        case TypeColumn:
            return tr("类型");
        case ClientColumn:
            return tr("客户端");
        case MethodColumn:
            return tr("方法");
        case UriColumn:
            return tr("URI");
        case StatusColumn:
            return tr("状态码");
        case StreamColumn:
            return tr("流");
        default:
            return {};
    }
}

const HttpRecord* RequestModel::recordAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= m_visible.size())
        return nullptr;
    return &m_records[m_visible[static_cast<std::size_t>(row)]];
}

void RequestModel::clear() {
    beginResetModel();
    // Swapped, not cleared: the memory of a large run goes back at once.
    std::vector<HttpRecord>().swap(m_records);
    std::vector<std::int32_t>().swap(m_partner);
    m_open.clear();
    std::vector<std::uint32_t>().swap(m_visible);
    m_methods.clear();
    m_clients.clear();
    endResetModel();
    emit valuesAdded();
}

bool RequestModel::accepts(std::uint32_t i) const {
    const HttpRecord& r = m_records[i];
    if (!m_filter.method.isEmpty() && qs(text(r.method)) != m_filter.method)
        return false;
    if (!m_filter.client.isEmpty() && qs(r.ip) != m_filter.client)
        return false;
    if (m_filter.statusClass != 0) {
        const long long code = number(statusOf(i));
        if (m_filter.statusClass < 0) {
            if (code >= 0)
                return false;
        } else if (code / 100 != m_filter.statusClass) {
            return false;
        }
    }
    if (!m_needle.empty()) {
        return containsFolded(text(r.uri), m_needle) || containsFolded(text(r.url), m_needle) ||
               containsFolded(r.ip, m_needle) || containsFolded(text(r.method), m_needle);
    }
    return true;
}

bool RequestModel::less(std::uint32_t a, std::uint32_t b) const {
    const HttpRecord& x = m_records[a];
    const HttpRecord& y = m_records[b];
    switch (m_sortColumn) {
        case TimeColumn:
            return text(timeOf(a)) < text(timeOf(b));
        case TypeColumn:
            return x.http_type < y.http_type;
        case ClientColumn:
            return x.ip < y.ip;
        case MethodColumn:
            return text(x.method) < text(y.method);
        case UriColumn:
            return shownUri(x) < shownUri(y);
        case StatusColumn:
            return number(statusOf(a)) < number(statusOf(b));
        case StreamColumn:
            return number(x.stream_id) < number(y.stream_id);
        default:
            return a < b;
    }
}

bool RequestModel::ordered(std::uint32_t a, std::uint32_t b) const {
    // Stable, with the arrival order breaking ties (reversed with the order, as the store pages
    // it), so the same sort gives the same rows.
    if (m_sortColumn < 0)
        return a < b;
    if (m_sortOrder == Qt::AscendingOrder)
        return less(a, b) || (!less(b, a) && a < b);
    return less(b, a) || (!less(a, b) && b < a);
}

void RequestModel::sortVisible() {
    if (m_sortColumn == StatusColumn || m_sortColumn == StreamColumn) {
        // Numbers are read once per row rather than twice per comparison.
        std::vector<std::pair<long long, std::uint32_t>> keys;
        keys.reserve(m_visible.size());
        for (std::uint32_t i : m_visible) {
            const HttpRecord& r = m_records[i];
            keys.emplace_back(number(m_sortColumn == StatusColumn ? statusOf(i) : r.stream_id), i);
        }
        const bool up = m_sortOrder == Qt::AscendingOrder;
        std::sort(keys.begin(), keys.end(), [up](const auto& x, const auto& y) {
            if (x.first != y.first)
                return up ? x.first < y.first : y.first < x.first;
            return up ? x.second < y.second : y.second < x.second;
        });
        for (std::size_t k = 0; k < keys.size(); ++k)
            m_visible[k] = keys[k].second;
        return;
    }
    if (m_sortColumn < 0) {
        std::sort(m_visible.begin(), m_visible.end());
        return;
    }
    // Texts: the views sit side by side, so a comparison does not chase the record first.
    std::vector<std::pair<std::string_view, std::uint32_t>> keys;
    keys.reserve(m_visible.size());
    for (std::uint32_t i : m_visible)
        keys.emplace_back(sortText(i), i);
    const bool up = m_sortOrder == Qt::AscendingOrder;
    std::sort(keys.begin(), keys.end(), [up](const auto& x, const auto& y) {
        if (x.first != y.first)
            return up ? x.first < y.first : y.first < x.first;
        return up ? x.second < y.second : y.second < x.second;
    });
    for (std::size_t k = 0; k < keys.size(); ++k)
        m_visible[k] = keys[k].second;
}

std::string_view RequestModel::sortText(std::uint32_t i) const {
    const HttpRecord& r = m_records[i];
    switch (m_sortColumn) {
        case TimeColumn:
            return text(timeOf(i));
        case TypeColumn:
            return r.http_type;
        case ClientColumn:
            return r.ip;
        case MethodColumn:
            return text(r.method);
        case UriColumn:
            return shownUri(r);
        default:
            return {};
    }
}

template <class Change>
void RequestModel::relayout(Change change) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<std::uint32_t> ids;
    ids.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& i : before)
        ids.push_back(m_visible[static_cast<std::size_t>(i.row())]);
    change();
    if (!before.isEmpty()) {
        std::vector<int> position(m_records.size(), -1);
        for (std::size_t row = 0; row < m_visible.size(); ++row)
            position[m_visible[row]] = static_cast<int>(row);
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            after.append(index(position[ids[static_cast<std::size_t>(i)]], before[i].column()));
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void RequestModel::sort(int column, Qt::SortOrder order) {
    if (column < -1 || column >= ColumnCount)
        return;
    relayout([&] {
        m_sortColumn = column;
        m_sortOrder = order;
        sortVisible();
    });
}

void RequestModel::append(std::vector<HttpRecord> records) {
    if (records.empty())
        return;
    const auto first = static_cast<std::uint32_t>(m_records.size());
    bool newValues = false;
    {
        QSet<QString> methods(m_methods.begin(), m_methods.end());
        QSet<QString> clients(m_clients.begin(), m_clients.end());
        for (const HttpRecord& r : records) {
            if (r.method && !r.method->empty()) {
                const QString m = qs(*r.method);
                if (!methods.contains(m)) {
                    methods.insert(m);
                    m_methods.append(m);
                    newValues = true;
                }
            }
            const QString c = qs(r.ip);
            if (!c.isEmpty() && !clients.contains(c)) {
                clients.insert(c);
                m_clients.append(c);
                newValues = true;
            }
        }
    }
    std::move(records.begin(), records.end(), std::back_inserter(m_records));
    m_partner.resize(m_records.size(), -1);
    // A response answers the oldest unanswered request of its TCP stream, as the capture
    // library attributes it; earlier requests that get their answer now change their status.
    std::vector<std::uint32_t> answeredEarlier;
    for (auto i = first; i < m_records.size(); ++i) {
        const HttpRecord& r = m_records[i];
        const std::string& stream = text(r.stream_id);
        if (isRequest(r)) {
            m_open[stream].push_back(i);
            continue;
        }
        auto it = m_open.find(stream);
        if (it == m_open.end() || it->second.empty())
            continue;
        const std::uint32_t req = it->second.front();
        it->second.pop_front();
        m_partner[req] = static_cast<std::int32_t>(i);
        m_partner[i] = static_cast<std::int32_t>(req);
        if (req < first)
            answeredEarlier.push_back(req);
    }
    std::vector<std::uint32_t> added;
    for (auto i = first; i < m_records.size(); ++i) {
        if (accepts(i))
            added.push_back(i);
    }
    if (!answeredEarlier.empty() && m_filter.statusClass != 0) {
        if (m_filter.statusClass < 0) {
            // Rows that had no status may have one now: filter everything again.
            refilter();
            if (newValues)
                emit valuesAdded();
            return;
        }
        // Requests without an answer never pass a status class, so none of these is shown.
        for (std::uint32_t req : answeredEarlier) {
            if (accepts(req))
                added.push_back(req);
        }
    } else if (!answeredEarlier.empty() && !m_visible.empty()) {
        emit dataChanged(index(0, TimeColumn), index(rowCount() - 1, StatusColumn));
    }
    if (!added.empty()) {
        if (m_sortColumn < 0 && std::is_sorted(added.begin(), added.end()) &&
            (m_visible.empty() || m_visible.back() < added.front())) {
            // Arrival order: plain insertion at the end keeps the selection and the scroll.
            const int row = static_cast<int>(m_visible.size());
            beginInsertRows({}, row, row + static_cast<int>(added.size()) - 1);
            m_visible.insert(m_visible.end(), added.begin(), added.end());
            endInsertRows();
        } else {
            // Sorted (or earlier rows joining): merge the sorted batch in.
            relayout([&] {
                auto cmp = [this](std::uint32_t a, std::uint32_t b) { return ordered(a, b); };
                std::sort(added.begin(), added.end(), cmp);
                const auto mid = static_cast<std::ptrdiff_t>(m_visible.size());
                m_visible.insert(m_visible.end(), added.begin(), added.end());
                std::inplace_merge(m_visible.begin(), m_visible.begin() + mid, m_visible.end(),
                                   cmp);
            });
        }
    }
    if (newValues)
        emit valuesAdded();
}

void RequestModel::setFilter(const RequestFilter& filter) {
    if (filter == m_filter)
        return;
    beginResetModel();
    m_filter = filter;
    m_needle = filter.text.trimmed().toUtf8().toStdString();
    for (char& c : m_needle)
        c = lower(c);
    fillVisible();
    endResetModel();
}

void RequestModel::fillVisible() {
    m_visible.clear();
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (accepts(static_cast<std::uint32_t>(i)))
            m_visible.push_back(static_cast<std::uint32_t>(i));
    }
    sortVisible();
}

void RequestModel::refilter() {
    beginResetModel();
    fillVisible();
    endResetModel();
}

QString RequestModel::rowsAsText(const QList<int>& rows) const {
    QStringList lines;
    QStringList header;
    for (int c = 0; c < ColumnCount; ++c)
        header << headerData(c, Qt::Horizontal).toString();
    lines << header.join(QLatin1Char('\t'));
    for (int row : rows) {
        if (row < 0 || static_cast<std::size_t>(row) >= m_visible.size())
            continue;
        QStringList cells;
        for (int c = 0; c < ColumnCount; ++c)
            cells << cellText(m_visible[static_cast<std::size_t>(row)], c);
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace helmdeck
