// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pages of the main window's tabs: requests, URL statistics and findings.

#include <memory>

#include <QList>
#include <QWidget>

#include "model/record.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class QTreeView;

namespace vorlane::store {
class Reader;
}

namespace helmdeck {

class FindingsFilter;
class FindingsModel;
class RecordView;
class RequestModel;
class RequestTable;
class StoreRequestModel;
class UrlTreeModel;

// Filter bar, request table and the detail of the selected record.
class RequestsPage : public QWidget {
    Q_OBJECT

public:
    explicit RequestsPage(QWidget* parent = nullptr);

    // The table of a live run, held in memory.
    RequestModel* model() const { return m_model; }
    // The table paged from an analysis store.
    StoreRequestModel* storeModel() const { return m_store; }
    // The one the view shows.
    RequestTable* table() const { return m_active; }
    // Shows the records of a store (the memory table is emptied), or the memory table again.
    void showStore(std::shared_ptr<const vorlane::store::Reader> reader);
    void showMemory();
    // Shows the store a run is writing, as far as it is committed (StoreRequestModel::refresh
    // as it grows); the memory table is emptied.
    void followStore(std::shared_ptr<const vorlane::store::Reader> reader);
    QTableView* view() const { return m_view; }
    RecordView* detail() const { return m_detail; }
    QLineEdit* filterEdit() const { return m_text; }
    QComboBox* methodBox() const { return m_method; }
    QComboBox* statusBox() const { return m_status; }
    QComboBox* clientBox() const { return m_client; }

    // Applies the filter now instead of after the typing pause.
    void applyFilter();
    // The selected rows as tab-separated text.
    QString selectedText() const;
    // A line above the table that says why it is empty; an empty text hides it.
    void setNotice(const QString& text);

    // The record of the current row, or nullptr; valid until the table changes.
    const vorlane::HttpRecord* currentRecord() const;
    // The records of the selected rows, in table order.
    std::vector<vorlane::HttpRecord> selectedRecords() const;
    // Actions on the current record, shown in the table's context menu.
    void setRecordActions(const QList<QAction*>& actions) { m_recordActions = actions; }
    const QList<QAction*>& recordActions() const { return m_recordActions; }

signals:
    void currentRecordChanged(const vorlane::HttpRecord* record);
    // The view's selection changed (whichever table it shows).
    void selectionChanged();

private:
    void useTable(RequestTable* table);
    void refreshChoices();
    void showCurrent();
    void showMenu(const QPoint& pos);
    void updateCount();

    RequestModel* m_model = nullptr;
    StoreRequestModel* m_store = nullptr;
    RequestTable* m_active = nullptr;
    QTableView* m_view = nullptr;
    RecordView* m_detail = nullptr;
    QLineEdit* m_text = nullptr;
    QComboBox* m_method = nullptr;
    QComboBox* m_status = nullptr;
    QComboBox* m_client = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_notice = nullptr;
    QTimer* m_typing = nullptr;
    QList<QAction*> m_recordActions;
};

class StatisticsPage : public QWidget {
    Q_OBJECT

public:
    explicit StatisticsPage(QWidget* parent = nullptr);
    UrlTreeModel* model() const { return m_model; }
    QTreeView* view() const { return m_view; }
    QString selectedText() const;

private:
    UrlTreeModel* m_model = nullptr;
    QSortFilterProxyModel* m_proxy = nullptr;
    QTreeView* m_view = nullptr;
    QLineEdit* m_find = nullptr;
};

class FindingsPage : public QWidget {
    Q_OBJECT

public:
    explicit FindingsPage(QWidget* parent = nullptr);
    FindingsModel* model() const { return m_model; }
    FindingsFilter* filter() const { return m_filter; }
    QTableView* view() const { return m_view; }
    QComboBox* typeBox() const { return m_type; }
    QComboBox* severityBox() const { return m_severity; }
    QComboBox* outcomeBox() const { return m_outcome; }
    void refreshChoices();
    QString selectedText() const;

private:
    FindingsModel* m_model = nullptr;
    FindingsFilter* m_filter = nullptr;
    QTableView* m_view = nullptr;
    QComboBox* m_type = nullptr;
    QComboBox* m_severity = nullptr;
    QComboBox* m_outcome = nullptr;
    QLabel* m_count = nullptr;
};

}  // namespace helmdeck
