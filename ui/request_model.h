// SPDX-License-Identifier: Apache-2.0
#pragma once
// The requests and responses of a capture as a table, filtered and sorted without copying.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "model/record.h"

namespace helmdeck {

// What the filter bar asks for; an empty part matches everything.
struct RequestFilter {
    QString text;         // case-insensitive, in the URI, the URL, the client and the method
    QString method;       // exact
    int statusClass = 0;  // 2 for 2xx ... 5 for 5xx; 0 any; -1 records without a status
    QString client;       // exact client label
    bool operator==(const RequestFilter&) const = default;
};

// What the requests page needs of its table, kept in memory (RequestModel) or paged from an
// analysis store (StoreRequestModel): the same columns, filter and order either way.
class RequestTable : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        TimeColumn,
        TypeColumn,
        ClientColumn,
        MethodColumn,
        UriColumn,
        StatusColumn,
        StreamColumn,
        ColumnCount
    };

    using QAbstractTableModel::QAbstractTableModel;

    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    virtual void setFilter(const RequestFilter& filter) = 0;
    virtual const RequestFilter& filter() const = 0;
    // The record behind a visible row, or nullptr; valid until the table changes.
    virtual const vorlane::HttpRecord* recordAt(int row) const = 0;
    virtual std::size_t totalCount() const = 0;
    // Distinct methods and client labels, in first-seen order.
    virtual const QStringList& methods() const = 0;
    virtual const QStringList& clients() const = 0;
    // The visible rows as tab-separated text, one line per row, headers first.
    virtual QString rowsAsText(const QList<int>& rows) const = 0;

signals:
    void valuesAdded();  // new methods or clients for the filter choices
};

// A cell of the request table: the record, the time and status the row shows (those of the
// partner where it has one) and whether it has a partner.
QVariant requestCell(const vorlane::HttpRecord& r, const vorlane::OptText& time,
                     const vorlane::OptText& status, bool answered, int column, int role);

// Holds the records of one run. The view sees only the rows that pass the filter, in the
// order of the last sort; both are kept as a vector of record indexes so a million rows stay
// cheap: data() converts one cell at a time.
class RequestModel : public RequestTable {
    Q_OBJECT

public:
    explicit RequestModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    void clear();
    // New records of a running analysis; visible ones keep the current sort.
    void append(std::vector<vorlane::HttpRecord> records);
    void setFilter(const RequestFilter& filter) override;
    const RequestFilter& filter() const override { return m_filter; }

    const vorlane::HttpRecord* recordAt(int row) const override;
    std::size_t totalCount() const override { return m_records.size(); }
    // Every record in arrival order.
    const std::vector<vorlane::HttpRecord>& records() const { return m_records; }

    const QStringList& methods() const override { return m_methods; }
    const QStringList& clients() const override { return m_clients; }

    QString rowsAsText(const QList<int>& rows) const override;

private:
    bool accepts(std::uint32_t i) const;
    // The status of a row: a request shows the code of the response that answered it.
    const vorlane::OptText& statusOf(std::uint32_t i) const;
    // The time of a row: a response shows the time of its request.
    const vorlane::OptText& timeOf(std::uint32_t i) const;
    void fillVisible();
    void refilter();
    bool less(std::uint32_t a, std::uint32_t b) const;
    bool ordered(std::uint32_t a, std::uint32_t b) const;
    std::string_view sortText(std::uint32_t i) const;
    template <class Change>
    void relayout(Change change);
    QString cellText(std::uint32_t i, int column) const;
    void sortVisible();

    std::vector<vorlane::HttpRecord> m_records;
    std::vector<std::uint32_t> m_visible;
    // The record that answers a request, or the request a response answers; -1 for none.
    std::vector<std::int32_t> m_partner;
    std::unordered_map<std::string, std::deque<std::uint32_t>> m_open;  // stream -> unanswered
    RequestFilter m_filter;
    std::string m_needle;  // m_filter.text in UTF-8, lower-cased ASCII
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QStringList m_methods, m_clients;
};

// "Request"/"Response" as the table shows it.
QString recordTypeText(const vorlane::HttpRecord& r);

}  // namespace helmdeck
