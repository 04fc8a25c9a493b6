// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request table paged from an analysis store: the model knows the row count and fetches
// the rows the view asks for a page at a time, keeping only a few pages. Filter and sort are
// store queries; a page is found from the key of the row before it, so row five million costs
// an index walk from the nearest bookmark, never a read of the rows before it.

#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <QSet>

#include "store/vorlane_store.h"
#include "ui/request_model.h"

namespace helmdeck {

class StoreRequestModel : public RequestTable {
    Q_OBJECT

public:
    static constexpr int pageRows = 256;
    static constexpr std::size_t cachedPages = 16;

    explicit StoreRequestModel(QObject* parent = nullptr);
    ~StoreRequestModel() override;

    // Shows the records of `reader` (nullptr: none). The methods and clients for the filter
    // choices are gathered on another thread (a walk of two indexes) and arrive with
    // valuesAdded(), so the first rows do not wait for them.
    void setReader(std::shared_ptr<const vorlane::store::Reader> reader);
    // Shows a store that a run is still writing: its rows as far as they are committed, the
    // choices from addChoices() rather than from the store. refresh() after each commit.
    void followReader(std::shared_ptr<const vorlane::store::Reader> reader);
    // The store holds more rows (or rows got their answers): the count grows and the rows are
    // read again. In arrival order the selection and the scroll stay with their rows; in
    // another order or under a status filter they keep their places.
    void refresh();
    // Lets go of the reader but keeps the rows read (the store is about to close); then
    // continueWith() a reader of the same store, finished.
    void releaseReader();
    void continueWith(std::shared_ptr<const vorlane::store::Reader> reader);
    // Methods and clients of records on their way to the store, for the filter choices.
    void addChoices(const std::vector<vorlane::HttpRecord>& records);
    // True once the choices of the current store are there.
    bool choicesReady() const { return m_choicesReady; }
    const vorlane::store::Reader* reader() const { return m_reader.get(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    void setFilter(const RequestFilter& filter) override;
    const RequestFilter& filter() const override { return m_filter; }
    const vorlane::HttpRecord* recordAt(int row) const override;
    std::size_t totalCount() const override { return m_total; }
    const QStringList& methods() const override { return m_methods; }
    const QStringList& clients() const override { return m_clients; }
    QString rowsAsText(const QList<int>& rows) const override;

    // The store's row behind a visible row, or nullptr; valid until another page is read.
    const vorlane::store::Row* rowAt(int row) const;
    // The query the rows follow.
    const vorlane::store::RowQuery& query() const { return m_query; }

private:
    struct Page {
        int index = 0;
        std::vector<vorlane::store::Row> rows;
    };
    void reload();
    const Page* page(int index) const;

    std::shared_ptr<const vorlane::store::Reader> m_reader;
    RequestFilter m_filter;
    vorlane::store::RowQuery m_query;
    int m_count = 0;
    std::size_t m_total = 0;
    QStringList m_methods, m_clients;
    QSet<QString> m_seenMethods, m_seenClients;  // those of addChoices()
    bool m_choicesReady = true;
    quint64 m_generation = 0;  // choices of an older store are dropped
    // m_after[p]: the key of the last row before page p (none for page 0), as far as known.
    mutable std::vector<std::optional<vorlane::store::RowKey>> m_after;
    mutable std::list<Page> m_pages;  // most recently used first
};

}  // namespace helmdeck
