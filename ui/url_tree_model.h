// SPDX-License-Identifier: Apache-2.0
#pragma once
// The URL statistics of one analysis as a tree: URL, then client, then its counters.

#include <memory>
#include <vector>

#include <QAbstractItemModel>

#include "model/stats.h"

namespace helmdeck {

// Reads a table that the model holds itself (the run hands it over at its end). The rows of a
// URL and of a client are made when the view first asks for them, so a log with many paths
// costs one node per path until it is expanded.
class UrlTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column {
        NameColumn,
        CountColumn,
        DangerColumn,
        FindingsColumn,
        ClientsColumn,
        DetailColumn,
        ColumnCount
    };
    // The number behind a count or danger cell, for sorting.
    static constexpr int SortRole = Qt::UserRole + 1;

    explicit UrlTreeModel(QObject* parent = nullptr);
    ~UrlTreeModel() override;

    void setTable(std::shared_ptr<const vorlane::UrlTable> table);
    std::shared_ptr<const vorlane::UrlTable> table() const { return m_table; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    struct Node;

private:
    Node* node(const QModelIndex& index) const;
    void populate(Node* n) const;

    std::shared_ptr<const vorlane::UrlTable> m_table;
    std::unique_ptr<Node> m_root;
};

}  // namespace helmdeck
