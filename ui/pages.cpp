// SPDX-License-Identifier: Apache-2.0
#include "ui/pages.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "ui/findings_model.h"
#include "ui/record_view.h"
#include "ui/request_model.h"
#include "ui/store_request_model.h"
#include "ui/url_tree_model.h"

namespace helmdeck {
namespace {

// Pause after the last key before the table is filtered again.
constexpr int typingPauseMs = 200;

QComboBox* choiceBox(QWidget* parent, const QString& name, const QString& any) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->addItem(any, QString());
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setMinimumContentsLength(8);
    return box;
}

// Keeps the current choice when the list of values grows.
void setChoices(QComboBox* box, const QStringList& values) {
    const QString current = box->currentData().toString();
    QSignalBlocker block(box);
    while (box->count() > 1)
        box->removeItem(1);
    for (const QString& v : values)
        box->addItem(v, v);
    const int i = box->findData(current);
    box->setCurrentIndex(i < 0 ? 0 : i);
}

void prepareTable(QTableView* view) {
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSortingEnabled(true);
    view->setAlternatingRowColors(true);
    view->setWordWrap(false);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setHighlightSections(false);
}

QList<int> selectedRows(const QAbstractItemView* view) {
    QList<int> rows;
    for (const QModelIndex& i : view->selectionModel()->selectedRows())
        rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

QString rowsText(const QAbstractItemView* view, const QModelIndexList& indexes) {
    const QAbstractItemModel* m = view->model();
    QStringList lines;
    for (const QModelIndex& i : indexes) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(i.parent()); ++c)
            cells << m->index(i.row(), c, i.parent()).data().toString();
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Filters the URLs by their text; clients and counters under a kept URL stay.
class UrlFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        if (parent.isValid())
            return true;
        return QSortFilterProxyModel::filterAcceptsRow(row, parent);
    }
};

}  // namespace

RequestsPage::RequestsPage(QWidget* parent) : QWidget(parent) {
    m_model = new RequestModel(this);
    m_store = new StoreRequestModel(this);
    m_active = m_model;
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("requestView"));
    m_view->setModel(m_model);
    prepareTable(m_view);
    m_view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    m_view->horizontalHeader()->setSortIndicatorClearable(true);
    QHeaderView* h = m_view->horizontalHeader();
    h->resizeSection(RequestModel::TimeColumn, 130);
    h->resizeSection(RequestModel::TypeColumn, 50);
    h->resizeSection(RequestModel::ClientColumn, 160);
    h->resizeSection(RequestModel::MethodColumn, 70);
    h->resizeSection(RequestModel::StatusColumn, 60);
    h->resizeSection(RequestModel::StreamColumn, 60);
    // The target is the long column; it takes the room that is left.
    h->setSectionResizeMode(RequestModel::UriColumn, QHeaderView::Stretch);

    m_text = new QLineEdit(this);
    m_text->setObjectName(QStringLiteral("requestFilter"));
    m_text->setPlaceholderText(tr("筛选 URI、URL、客户端或方法…"));
    m_text->setClearButtonEnabled(true);
    m_method = choiceBox(this, QStringLiteral("methodFilter"), tr("全部方法"));
    m_status = choiceBox(this, QStringLiteral("statusFilter"), tr("全部状态"));
    for (int c = 2; c <= 5; ++c)
        m_status->addItem(tr("%1xx").arg(c), c);
    m_status->addItem(tr("无状态码"), -1);
    m_client = choiceBox(this, QStringLiteral("clientFilter"), tr("全部客户端"));
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("requestCount"));

    m_typing = new QTimer(this);
    m_typing->setSingleShot(true);
    m_typing->setInterval(typingPauseMs);
    connect(m_typing, &QTimer::timeout, this, &RequestsPage::applyFilter);
    connect(m_text, &QLineEdit::textChanged, m_typing, qOverload<>(&QTimer::start));
    for (QComboBox* box : {m_method, m_status, m_client})
        connect(box, &QComboBox::currentIndexChanged, this, &RequestsPage::applyFilter);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("筛选："), this));
    bar->addWidget(m_text, 1);
    bar->addWidget(m_method);
    bar->addWidget(m_status);
    bar->addWidget(m_client);
    bar->addWidget(m_count);

    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("requestNotice"));
    m_notice->setWordWrap(true);
    m_notice->setStyleSheet(
        QStringLiteral("QLabel { background: #eef4fb; border: 1px solid #9bb8d8; padding: 6px; }"));
    m_notice->hide();

    m_detail = new RecordView(this);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("requestSplitter"));
    split->addWidget(m_view);
    split->addWidget(m_detail);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_notice);
    layout->addWidget(split, 1);

    for (RequestTable* t :
         {static_cast<RequestTable*>(m_model), static_cast<RequestTable*>(m_store)}) {
        auto mine = [this, t](auto slot) {
            return [this, t, slot] {
                if (t == m_active)
                    (this->*slot)();
            };
        };
        connect(t, &RequestTable::valuesAdded, this, mine(&RequestsPage::refreshChoices));
        connect(t, &QAbstractItemModel::rowsInserted, this, mine(&RequestsPage::updateCount));
        connect(t, &QAbstractItemModel::modelReset, this, mine(&RequestsPage::updateCount));
        connect(t, &QAbstractItemModel::modelReset, this, mine(&RequestsPage::showCurrent));
        connect(t, &QAbstractItemModel::layoutChanged, this, mine(&RequestsPage::showCurrent));
    }
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &RequestsPage::showCurrent);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RequestsPage::selectionChanged);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this, &RequestsPage::showMenu);
    updateCount();
}

void RequestsPage::useTable(RequestTable* table) {
    if (table == m_active)
        return;
    m_active = table;
    QItemSelectionModel* old = m_view->selectionModel();
    m_view->setModel(table);
    delete old;
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &RequestsPage::showCurrent);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RequestsPage::selectionChanged);
    const QHeaderView* h = m_view->horizontalHeader();
    table->sort(h->sortIndicatorSection(), h->sortIndicatorOrder());
    applyFilter();
    // A store's choices arrive later; until then the boxes keep what they offer and show.
    if (table != m_store || m_store->choicesReady())
        refreshChoices();
    updateCount();
    showCurrent();
    emit selectionChanged();
}

void RequestsPage::showStore(std::shared_ptr<const vorlane::store::Reader> reader) {
    m_store->setReader(std::move(reader));
    useTable(m_store);
    m_model->clear();
}

void RequestsPage::followStore(std::shared_ptr<const vorlane::store::Reader> reader) {
    m_store->followReader(std::move(reader));
    useTable(m_store);
    m_model->clear();
}

void RequestsPage::showMemory() {
    useTable(m_model);
    m_store->setReader(nullptr);
}

void RequestsPage::applyFilter() {
    m_typing->stop();
    RequestFilter f;
    f.text = m_text->text();
    f.method = m_method->currentData().toString();
    f.statusClass = m_status->currentData().toInt();
    f.client = m_client->currentData().toString();
    m_active->setFilter(f);
}

void RequestsPage::refreshChoices() {
    setChoices(m_method, m_active->methods());
    setChoices(m_client, m_active->clients());
}

void RequestsPage::showCurrent() {
    const vorlane::HttpRecord* r = currentRecord();
    m_detail->setRecord(r);
    emit currentRecordChanged(r);
}

const vorlane::HttpRecord* RequestsPage::currentRecord() const {
    const QModelIndex current = m_view->currentIndex();
    return current.isValid() ? m_active->recordAt(current.row()) : nullptr;
}

std::vector<vorlane::HttpRecord> RequestsPage::selectedRecords() const {
    std::vector<vorlane::HttpRecord> records;
    for (int row : selectedRows(m_view)) {
        if (const vorlane::HttpRecord* r = m_active->recordAt(row))
            records.push_back(*r);
    }
    return records;
}

void RequestsPage::updateCount() {
    const QLocale l;
    if (static_cast<std::size_t>(m_active->rowCount()) == m_active->totalCount())
        m_count->setText(tr("%1 条").arg(l.toString(m_active->rowCount())));
    else
        m_count->setText(tr("%1 / %2 条")
                             .arg(l.toString(m_active->rowCount()),
                                  l.toString(qulonglong(m_active->totalCount()))));
}

void RequestsPage::showMenu(const QPoint& pos) {
    const QModelIndex at = m_view->indexAt(pos);
    const vorlane::HttpRecord* r = m_active->recordAt(at.row());
    // The record actions work on the current row: make it the row under the pointer.
    if (at.isValid() && at.row() != m_view->currentIndex().row())
        m_view->selectionModel()->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("复制选中行"));
    copy->setEnabled(m_view->selectionModel()->hasSelection());
    connect(copy, &QAction::triggered, this,
            [this] { QApplication::clipboard()->setText(selectedText()); });
    menu.addSeparator();
    if (r) {
        const QString client = QString::fromStdString(r->ip);
        const QString method = QString::fromStdString(r->method.value_or(std::string()));
        QAction* byClient = menu.addAction(tr("只看客户端 %1").arg(client));
        connect(byClient, &QAction::triggered, this,
                [this, client] { m_client->setCurrentIndex(m_client->findData(client)); });
        if (!method.isEmpty()) {
            QAction* byMethod = menu.addAction(tr("只看方法 %1").arg(method));
            connect(byMethod, &QAction::triggered, this,
                    [this, method] { m_method->setCurrentIndex(m_method->findData(method)); });
        }
    }
    if (r && !m_recordActions.isEmpty()) {
        menu.addSeparator();
        menu.addActions(m_recordActions);
        menu.addSeparator();
    }
    QAction* clearAll = menu.addAction(tr("清除筛选"));
    connect(clearAll, &QAction::triggered, this, [this] {
        for (QComboBox* box : {m_method, m_status, m_client}) {
            QSignalBlocker block(box);
            box->setCurrentIndex(0);
        }
        m_text->clear();
        applyFilter();
    });
    menu.exec(m_view->viewport()->mapToGlobal(pos));
}

void RequestsPage::setNotice(const QString& text) {
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

QString RequestsPage::selectedText() const {
    const QList<int> rows = selectedRows(m_view);
    return rows.isEmpty() ? QString() : m_active->rowsAsText(rows);
}

StatisticsPage::StatisticsPage(QWidget* parent) : QWidget(parent) {
    m_model = new UrlTreeModel(this);
    m_proxy = new UrlFilter(this);
    m_proxy->setSourceModel(m_model);
    m_proxy->setSortRole(UrlTreeModel::SortRole);
    m_proxy->setFilterKeyColumn(UrlTreeModel::NameColumn);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_view = new QTreeView(this);
    m_view->setObjectName(QStringLiteral("urlTree"));
    m_view->setModel(m_proxy);
    m_view->setSortingEnabled(true);
    m_view->sortByColumn(UrlTreeModel::CountColumn, Qt::DescendingOrder);
    m_view->setAlternatingRowColors(true);
    m_view->setUniformRowHeights(true);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->header()->setStretchLastSection(false);
    m_view->header()->setSectionResizeMode(UrlTreeModel::NameColumn, QHeaderView::Interactive);
    m_view->header()->resizeSection(UrlTreeModel::NameColumn, 560);
    for (int c = UrlTreeModel::CountColumn; c <= UrlTreeModel::ClientsColumn; ++c)
        m_view->header()->resizeSection(c, 80);
    m_view->header()->setStretchLastSection(true);

    m_find = new QLineEdit(this);
    m_find->setObjectName(QStringLiteral("urlFilter"));
    m_find->setPlaceholderText(tr("筛选 URL…"));
    m_find->setClearButtonEnabled(true);
    connect(m_find, &QLineEdit::textChanged, m_proxy, &QSortFilterProxyModel::setFilterFixedString);

    auto* hint =
        new QLabel(tr("点击“次数”“危险请求”或“发现”列头排序；展开 URL 查看客户端及其计数。"), this);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("筛选："), this));
    bar->addWidget(m_find, 1);
    bar->addWidget(hint);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
}

QString StatisticsPage::selectedText() const {
    return rowsText(m_view, m_view->selectionModel()->selectedRows());
}

FindingsPage::FindingsPage(QWidget* parent) : QWidget(parent) {
    m_model = new FindingsModel(this);
    m_filter = new FindingsFilter(this);
    m_filter->setSourceModel(m_model);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("findingsView"));
    m_view->setModel(m_filter);
    prepareTable(m_view);
    QHeaderView* h = m_view->horizontalHeader();
    h->resizeSection(FindingsModel::TypeColumn, 140);
    h->resizeSection(FindingsModel::RuleColumn, 200);
    h->resizeSection(FindingsModel::SeverityColumn, 70);
    h->resizeSection(FindingsModel::MatchedColumn, 220);
    h->resizeSection(FindingsModel::ClientColumn, 180);
    h->resizeSection(FindingsModel::OutcomeColumn, 120);
    h->setSectionResizeMode(FindingsModel::UrlColumn, QHeaderView::Stretch);
    // The most urgent findings first.
    m_view->sortByColumn(FindingsModel::SeverityColumn, Qt::DescendingOrder);

    m_type = choiceBox(this, QStringLiteral("findingTypeFilter"), tr("全部规则类型"));
    m_severity = choiceBox(this, QStringLiteral("findingSeverityFilter"), tr("全部严重性"));
    // What answered the finding's request: the four classes, and the answered ones that
    // possibly succeeded.
    m_outcome = new QComboBox(this);
    m_outcome->setObjectName(QStringLiteral("findingOutcomeFilter"));
    m_outcome->addItem(tr("全部结果"), -1);
    m_outcome->addItem(tr("可能成功"), FindingsModel::possiblySuccessful);
    for (const vorlane::Outcome o : {vorlane::Outcome::answered, vorlane::Outcome::blocked,
                                     vorlane::Outcome::failed, vorlane::Outcome::no_answer})
        m_outcome->addItem(QString::fromUtf8(vorlane::outcome_label(o)), static_cast<int>(o));
    connect(m_outcome, &QComboBox::currentIndexChanged, this,
            [this] { m_filter->setOutcome(m_outcome->currentData().toInt()); });
    m_count = new QLabel(this);
    connect(m_type, &QComboBox::currentIndexChanged, this,
            [this] { m_filter->setRuleType(m_type->currentData().toString()); });
    connect(m_severity, &QComboBox::currentIndexChanged, this,
            [this] { m_filter->setSeverity(m_severity->currentData().toString()); });
    auto count = [this] {
        m_count->setText(tr("%1 / %2 项").arg(m_filter->rowCount()).arg(m_model->rowCount()));
    };
    connect(m_filter, &QAbstractItemModel::modelReset, this, count);
    connect(m_filter, &QAbstractItemModel::rowsInserted, this, count);
    connect(m_filter, &QAbstractItemModel::rowsRemoved, this, count);
    connect(m_filter, &QAbstractItemModel::layoutChanged, this, count);

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("筛选："), this));
    bar->addWidget(m_type);
    bar->addWidget(m_severity);
    bar->addWidget(m_outcome);
    bar->addStretch(1);
    bar->addWidget(m_count);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    count();
}

void FindingsPage::refreshChoices() {
    setChoices(m_type, m_model->ruleTypes());
    setChoices(m_severity, m_model->severities());
    m_filter->setRuleType(m_type->currentData().toString());
    m_filter->setSeverity(m_severity->currentData().toString());
}

QString FindingsPage::selectedText() const {
    return rowsText(m_view, m_view->selectionModel()->selectedRows());
}

}  // namespace helmdeck
