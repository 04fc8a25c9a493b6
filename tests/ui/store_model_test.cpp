// SPDX-License-Identifier: Apache-2.0
// The request table paged from a store against the table held in memory: the same rows in the
// same order under every sort and filter, pages fetched on demand, and filter texts that are
// matched as text.

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <QTest>

#include "store/vorlane_store.h"
#include "ui/request_model.h"
#include "ui/store_request_model.h"

using helmdeck::RequestFilter;
using helmdeck::RequestModel;
using helmdeck::StoreRequestModel;
using vorlane::HttpRecord;

namespace {

// Requests and responses over a few streams, with absent and empty texts, codes that are no
// number, responses that answer nothing, and more rows than a few pages.
std::vector<HttpRecord> sample(int n) {
    static const char* methods[] = {"GET", "POST", "get", "PUT", ""};
    static const char* codes[] = {"200", "404", "503", "301", "abc", "204"};
    std::vector<HttpRecord> out;
    for (int i = 0; i < n; ++i) {
        HttpRecord q;
        q.http_type = "Request";
        if (i % 17 != 5)
            q.method = methods[i % 5];
        q.uri = (i % 7 == 0 ? "/Admin/" : "/p/") + std::to_string(i % 13);
        if (i % 19 == 3)
            q.uri = "";
        q.url = "http://h.test/u" + std::to_string(i % 23);
        q.ip = "客户端-" + std::to_string(i % 5);
        q.stream_id = std::to_string(i % 9);
        if (i % 10 != 4)
            q.request_time = "2024-01-01 00:00:" + std::to_string(10 + i % 40);
        q.headers = vorlane::HeaderMap{};
        out.push_back(q);
        if (i % 3 != 2) {
            HttpRecord a;
            a.http_type = "Response";
            a.url = q.url;
            a.ip = q.ip;
            a.stream_id = i % 11 == 0 ? std::string("99") : *q.stream_id;
            a.response_code = codes[i % 6];
            a.headers = vorlane::HeaderMap{};
            out.push_back(a);
        }
    }
    return out;
}

QStringList rows(const QAbstractItemModel& m) {
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m.columnCount(); ++c)
            cells << m.index(r, c).data().toString();
        cells << m.index(r, RequestModel::StatusColumn).data(Qt::ToolTipRole).toString();
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

}  // namespace

class StoreModelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pagesTheSameRowsAsTheMemoryTable();
    void readsOnlyThePagesItShows();
    void filterTextIsMatchedAsText();

private:
    QTemporaryDir m_dir;
    QString m_file;
    std::vector<HttpRecord> m_records;
};

void StoreModelTest::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath(QStringLiteral("sample.vorlane"));
    m_records = sample(1500);
    vorlane::store::Writer w(m_file.toStdString(), 333);
    w.set_run("capture", {}, {});
    for (const HttpRecord& r : m_records)
        w.add(r);
    w.commit();
    w.set_table(vorlane::UrlTable{});
    w.finish(vorlane::json::Value::object());
}

void StoreModelTest::pagesTheSameRowsAsTheMemoryTable() {
    RequestModel memory;
    memory.append(m_records);
    StoreRequestModel paged;
    QAbstractItemModelTester tester(&paged, QAbstractItemModelTester::FailureReportingMode::QtTest);
    paged.setReader(std::make_shared<vorlane::store::Reader>(m_file.toStdString()));
    QCOMPARE(paged.totalCount(), memory.totalCount());
    QTRY_VERIFY(paged.choicesReady());
    QCOMPARE(paged.methods(), memory.methods());
    QCOMPARE(paged.clients(), memory.clients());
    const QList<RequestFilter> filters = {
        {},
        {QStringLiteral("ADMIN"), {}, 0, {}},
        {QStringLiteral("p"), {}, 0, {}},
        {QStringLiteral("客户端-3"), {}, 0, {}},
        {QStringLiteral("/u1"), QStringLiteral("GET"), 0, {}},
        {{}, {}, 4, {}},
        {{}, {}, -1, {}},
        {{}, {}, 2, QStringLiteral("客户端-1")},
    };
    for (const RequestFilter& f : filters) {
        memory.setFilter(f);
        paged.setFilter(f);
        for (int column = -1; column < RequestModel::ColumnCount; ++column) {
            for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                memory.sort(column, order);
                paged.sort(column, order);
                const QString what = QStringLiteral("filter '%1' %2 %3 status %4, column %5 %6")
                                         .arg(f.text, f.method, f.client)
                                         .arg(f.statusClass)
                                         .arg(column)
                                         .arg(order == Qt::AscendingOrder ? "up" : "down");
                QVERIFY2(paged.rowCount() == memory.rowCount(), qPrintable(what));
                QVERIFY2(rows(paged) == rows(memory), qPrintable(what));
            }
        }
    }
    // Rows out of order: the middle first, then the start, as a scroll bar jumps.
    memory.setFilter({});
    paged.setFilter({});
    memory.sort(RequestModel::UriColumn, Qt::DescendingOrder);
    paged.sort(RequestModel::UriColumn, Qt::DescendingOrder);
    for (const int row : {1800, 2, 999, 1500, 0, memory.rowCount() - 1}) {
        QCOMPARE(paged.recordAt(row)->uri, memory.recordAt(row)->uri);
        QCOMPARE(paged.recordAt(row)->stream_id, memory.recordAt(row)->stream_id);
    }
    QCOMPARE(paged.rowsAsText({3, 700}), memory.rowsAsText({3, 700}));
}

void StoreModelTest::readsOnlyThePagesItShows() {
    StoreRequestModel paged;
    paged.setReader(std::make_shared<vorlane::store::Reader>(m_file.toStdString()));
    QCOMPARE(std::size_t(paged.rowCount()), m_records.size());
    // A row deep in the table, without the rows before it.
    const int deep = paged.rowCount() - 3;
    QVERIFY(paged.recordAt(deep));
    QCOMPARE(paged.recordAt(deep)->stream_id, m_records[std::size_t(deep)].stream_id);
    QCOMPARE(paged.recordAt(StoreRequestModel::pageRows + 1)->uri,
             m_records[StoreRequestModel::pageRows + 1].uri);
    QVERIFY(!paged.recordAt(paged.rowCount()));
    paged.setReader(nullptr);
    QCOMPARE(paged.rowCount(), 0);
    QVERIFY(!paged.recordAt(0));
}

void StoreModelTest::filterTextIsMatchedAsText() {
    StoreRequestModel paged;
    paged.setReader(std::make_shared<vorlane::store::Reader>(m_file.toStdString()));
    for (const char* text :
         {"' OR 1=1 --", "\" OR \"", "admin OR p", "'; DROP TABLE records; --"}) {
        paged.setFilter({QString::fromUtf8(text), {}, 0, {}});
        QCOMPARE(paged.rowCount(), 0);
        paged.setFilter({{}, QString::fromUtf8(text), 0, {}});
        QCOMPARE(paged.rowCount(), 0);
    }
    paged.setFilter({});
    QCOMPARE(std::size_t(paged.rowCount()), m_records.size());
}

QTEST_MAIN(StoreModelTest)
#include "store_model_test.moc"
