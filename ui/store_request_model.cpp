// SPDX-License-Identifier: Apache-2.0
#include "ui/store_request_model.h"

#include <algorithm>

#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace helmdeck {
namespace {

namespace store = vorlane::store;

// The combo boxes list at most this many choices of a large store.
constexpr std::int64_t choiceLimit = 5000;

QStringList texts(const std::vector<std::string>& values) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(values.size()));
    for (const std::string& v : values)
        out << QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
    return out;
}

std::optional<store::RowSort> rowSort(int column) {
    switch (column) {
        case RequestTable::TimeColumn:
            return store::RowSort::time;
        case RequestTable::TypeColumn:
            return store::RowSort::type;
        case RequestTable::ClientColumn:
            return store::RowSort::client;
        case RequestTable::MethodColumn:
            return store::RowSort::method;
        case RequestTable::UriColumn:
            return store::RowSort::uri;
        case RequestTable::StatusColumn:
            return store::RowSort::status;
        case RequestTable::StreamColumn:
            return store::RowSort::stream;
        default:
            return std::nullopt;
    }
}

}  // namespace

StoreRequestModel::StoreRequestModel(QObject* parent) : RequestTable(parent) {}

StoreRequestModel::~StoreRequestModel() = default;

void StoreRequestModel::setReader(std::shared_ptr<const store::Reader> reader) {
    beginResetModel();
    m_reader = std::move(reader);
    m_methods.clear();
    m_clients.clear();
    m_seenMethods.clear();
    m_seenClients.clear();
    m_total = 0;
    const quint64 generation = ++m_generation;
    m_choicesReady = !m_reader;
    if (m_reader)
        m_total = static_cast<std::size_t>(m_reader->row_count({}));
    reload();
    endResetModel();
    emit valuesAdded();
    if (!m_reader)
        return;
    // A connection of its own: the model's reader stays with this thread.
    const std::string path = m_reader->path();
    QPointer<StoreRequestModel> self(this);
    (void)QtConcurrent::run([self, path, generation] {
        QStringList methods, clients;
        try {
            const store::Reader own(path);
            methods = texts(own.methods(choiceLimit));
            clients = texts(own.clients(choiceLimit));
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no choices then
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, methods = std::move(methods), clients = std::move(clients)] {
                if (!self || self->m_generation != generation)
                    return;
                self->m_methods = methods;
                self->m_clients = clients;
                self->m_choicesReady = true;
                emit self->valuesAdded();
            },
            Qt::QueuedConnection);
    });
}

void StoreRequestModel::followReader(std::shared_ptr<const store::Reader> reader) {
    beginResetModel();
    m_reader = std::move(reader);
    ++m_generation;  // choices still gathered for an older store are dropped
    m_choicesReady = true;
    m_total = m_reader ? static_cast<std::size_t>(m_reader->row_count({})) : 0;
    reload();
    endResetModel();
}

void StoreRequestModel::releaseReader() {
    m_reader.reset();
}

void StoreRequestModel::continueWith(std::shared_ptr<const store::Reader> reader) {
    m_reader = std::move(reader);
    refresh();
}

void StoreRequestModel::refresh() {
    if (!m_reader)
        return;
    m_total = static_cast<std::size_t>(m_reader->row_count({}));
    const bool everything = !m_query.filter.method && !m_query.filter.client &&
                            m_query.filter.status_class == 0 && m_query.filter.text.empty();
    const std::int64_t n =
        everything ? static_cast<std::int64_t>(m_total) : m_reader->row_count(m_query.filter);
    const int count = static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
    const int old = m_count;
    // A request's status arrives with its answer, so a status filter may take in old rows.
    const bool appended =
        m_query.sort == store::RowSort::arrival && m_query.filter.status_class == 0 && count >= old;
    // Rows read before may have got their answers since: every page is read again.
    m_pages.clear();
    if (appended && !m_query.descending) {
        // New rows come last; the bookmarks of the rows before stay true.
        if (count > old) {
            beginInsertRows({}, old, count - 1);
            m_count = count;
            endInsertRows();
        }
    } else if (appended) {
        // New rows come first and push the rest down.
        m_after.assign(1, std::nullopt);
        if (count > old) {
            beginInsertRows({}, 0, count - old - 1);
            m_count = count;
            endInsertRows();
        }
    } else {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        m_after.assign(1, std::nullopt);
        m_count = count;
        for (const QModelIndex& i : persistentIndexList())
            if (i.row() >= count)
                changePersistentIndex(i, {});
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        return;
    }
    if (m_count > 0)
        emit dataChanged(index(0, 0), index(m_count - 1, ColumnCount - 1));
}

void StoreRequestModel::addChoices(const std::vector<vorlane::HttpRecord>& records) {
    bool added = false;
    auto add = [&](QStringList& list, QSet<QString>& seen, const std::string& value) {
        if (value.empty() || list.size() >= choiceLimit)
            return;
        QString v = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
        if (seen.contains(v))
            return;
        seen.insert(v);
        list << std::move(v);
        added = true;
    };
    for (const vorlane::HttpRecord& r : records) {
        if (r.method)
            add(m_methods, m_seenMethods, *r.method);
        add(m_clients, m_seenClients, r.ip);
    }
    if (added)
        emit valuesAdded();
}

void StoreRequestModel::reload() {
    m_pages.clear();
    m_after.assign(1, std::nullopt);
    m_count = 0;
    if (!m_reader)
        return;
    const bool everything = !m_query.filter.method && !m_query.filter.client &&
                            m_query.filter.status_class == 0 && m_query.filter.text.empty();
    const std::int64_t n =
        everything ? static_cast<std::int64_t>(m_total) : m_reader->row_count(m_query.filter);
    // A view counts rows in int.
    m_count = static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
}

int StoreRequestModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_count;
}

const StoreRequestModel::Page* StoreRequestModel::page(int index) const {
    for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
        if (it->index == index) {
            m_pages.splice(m_pages.begin(), m_pages, it);
            return &m_pages.front();
        }
    }
    if (!m_reader)
        return nullptr;
    const auto known = static_cast<int>(m_after.size()) - 1;
    if (index > known) {
        // Bookmarks up to the page, from the index alone: the keys of every page's last row.
        const std::int64_t rows = std::int64_t{index - known} * pageRows;
        try {
            for (auto& key : m_reader->keys_after(m_query, m_after.back(), rows, pageRows))
                m_after.emplace_back(std::move(key));
        } catch (const store::StoreError&) {
            return nullptr;
        }
        if (index >= static_cast<int>(m_after.size()))
            return nullptr;
    }
    Page p;
    p.index = index;
    try {
        p.rows = m_reader->rows_after(m_query, m_after[static_cast<std::size_t>(index)], pageRows);
    } catch (const store::StoreError&) {
        return nullptr;  // a cell the view paints has no way to fail: it stays empty
    }
    if (p.rows.size() == static_cast<std::size_t>(pageRows) &&
        m_after.size() == static_cast<std::size_t>(index) + 1)
        m_after.emplace_back(p.rows.back().key);
    m_pages.push_front(std::move(p));
    while (m_pages.size() > cachedPages)
        m_pages.pop_back();
    return &m_pages.front();
}

const store::Row* StoreRequestModel::rowAt(int row) const {
    if (row < 0 || row >= m_count)
        return nullptr;
    const Page* p = page(row / pageRows);
    const auto at = static_cast<std::size_t>(row % pageRows);
    return p && at < p->rows.size() ? &p->rows[at] : nullptr;
}

const vorlane::HttpRecord* StoreRequestModel::recordAt(int row) const {
    const store::Row* r = rowAt(row);
    return r ? &r->record : nullptr;
}

QVariant StoreRequestModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const store::Row* r = rowAt(index.row());
    if (!r)
        return {};
    return requestCell(r->record, r->shown_time, r->shown_status, r->answered, index.column(),
                       role);
}

void StoreRequestModel::sort(int column, Qt::SortOrder order) {
    if (column < -1 || column >= ColumnCount)
        return;
    const auto by = rowSort(column);
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Rows are not kept beyond their page: selections and the current row start afresh.
    for (const QModelIndex& i : persistentIndexList())
        changePersistentIndex(i, {});
    m_query.sort = by.value_or(store::RowSort::arrival);
    m_query.descending = by && order == Qt::DescendingOrder;
    m_pages.clear();
    m_after.assign(1, std::nullopt);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void StoreRequestModel::setFilter(const RequestFilter& filter) {
    if (filter == m_filter)
        return;
    beginResetModel();
    m_filter = filter;
    m_query.filter.text = filter.text.trimmed().toUtf8().toStdString();
    m_query.filter.method = filter.method.isEmpty()
                                ? std::nullopt
                                : std::optional<std::string>(filter.method.toStdString());
    m_query.filter.client = filter.client.isEmpty()
                                ? std::nullopt
                                : std::optional<std::string>(filter.client.toStdString());
    m_query.filter.status_class = filter.statusClass;
    reload();
    endResetModel();
}

QString StoreRequestModel::rowsAsText(const QList<int>& rows) const {
    QStringList lines;
    QStringList header;
    for (int c = 0; c < ColumnCount; ++c)
        header << headerData(c, Qt::Horizontal).toString();
    lines << header.join(QLatin1Char('\t'));
    for (int row : rows) {
        const store::Row* r = rowAt(row);
        if (!r)
            continue;
        QStringList cells;
        for (int c = 0; c < ColumnCount; ++c)
            cells << requestCell(r->record, r->shown_time, r->shown_status, r->answered, c,
                                 Qt::DisplayRole)
                         .toString();
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace helmdeck
