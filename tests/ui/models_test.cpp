// SPDX-License-Identifier: Apache-2.0
// The window's models on tables and records built here: filter, sort, live appends and the
// URL statistics tree.

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTest>

#include "ui/findings_model.h"
#include "ui/request_model.h"
#include "ui/url_tree_model.h"

using helmdeck::RequestFilter;
using helmdeck::RequestModel;
using vorlane::HttpRecord;

namespace {

HttpRecord request(int i, const std::string& method, const std::string& uri,
                   const std::string& client) {
    HttpRecord r;
    r.http_type = "Request";
    r.method = method;
    r.uri = uri;
    r.url = "http://example.test" + uri;
    r.ip = client;
    r.stream_id = std::to_string(i);
    r.headers = vorlane::HeaderMap{};
    r.response_code = "";
    r.request_time = "2026-12-24 00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60);
    return r;
}

HttpRecord response(int i, const std::string& code, const std::string& url) {
    HttpRecord r;
    r.http_type = "Response";
    r.method = "";
    r.uri = "";
    r.url = url;
    r.ip = "Unknown";
    r.stream_id = std::to_string(i);
    r.headers = vorlane::HeaderMap{};
    r.response_code = code;
    r.request_time = "Unknown";
    return r;
}

QStringList column(const QAbstractItemModel& m, int c) {
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.index(r, c).data().toString();
    return out;
}

}  // namespace

class ModelsTest : public QObject {
    Q_OBJECT

private slots:
    void filterByTextMethodStatusAndClient_data();
    void filterByTextMethodStatusAndClient();
    void sortIsStableAndNumericWhereItShouldBe();
    void appendsWhileSortedMergeInOrderAndKeepTheSelection();
    void appendsWhileFilteredShowOnlyMatches();
    void copiedRowsAreTabSeparatedWithHeaders();
    void answersInALaterBatchUpdateTheirRequests();
    void millionRowsFilterAndSort();
    void urlTreeShowsUrlsClientsAndCounters();
    void findingsFilterByTypeAndSeverity();
    void findingsListBodyFindingsWithTheirDecoding();
};

namespace {

std::vector<HttpRecord> sample() {
    return {request(0, "GET", "/", "北京 电信"),
            response(0, "200", "http://example.test/"),
            request(1, "POST", "/Login?user=admin", "10.0.0.2"),
            response(1, "404", "http://example.test/Login?user=admin"),
            request(2, "GET", "/static/app.js", "北京 电信"),
            response(2, "503", "http://example.test/static/app.js"),
            request(10, "GET", "/api", "10.0.0.2")};
}

}  // namespace

void ModelsTest::filterByTextMethodStatusAndClient_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("statusClass");
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("rows");
    QTest::newRow("nothing") << ""
                             << "" << 0 << "" << 7;
    // Case-insensitive, and responses match through the URL of their request.
    QTest::newRow("text in uri and url") << "login"
                                         << "" << 0 << "" << 2;
    QTest::newRow("blank text is no filter") << "   "
                                             << "" << 0 << "" << 7;
    QTest::newRow("method") << ""
                            << "POST" << 0 << "" << 1;
    // A request takes the status of the response that answered it.
    QTest::newRow("status 4xx") << ""
                                << "" << 4 << "" << 2;
    QTest::newRow("status 5xx") << ""
                                << "" << 5 << "" << 2;
    QTest::newRow("no status") << ""
                               << "" << -1 << "" << 1;
    QTest::newRow("chinese client") << ""
                                    << "" << 0 << "北京 电信" << 2;
    QTest::newRow("text finds client") << "电信"
                                       << "" << 0 << "" << 2;
    QTest::newRow("all parts together") << "app"
                                        << "GET" << 0 << "北京 电信" << 1;
    QTest::newRow("no match") << "nothing-like-this"
                              << "" << 0 << "" << 0;
}

void ModelsTest::filterByTextMethodStatusAndClient() {
    QFETCH(QString, text);
    QFETCH(QString, method);
    QFETCH(int, statusClass);
    QFETCH(QString, client);
    QFETCH(int, rows);
    RequestModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.append(sample());
    model.setFilter({text, method, statusClass, client});
    QCOMPARE(model.rowCount(), rows);
    QCOMPARE(model.totalCount(), std::size_t(7));
    model.setFilter({});
    QCOMPARE(model.rowCount(), 7);
}

void ModelsTest::sortIsStableAndNumericWhereItShouldBe() {
    RequestModel model;
    model.append(sample());
    model.sort(RequestModel::StreamColumn, Qt::AscendingOrder);
    // 10 after 2: stream numbers compare as numbers, ties keep their arrival order.
    QCOMPARE(column(model, RequestModel::StreamColumn),
             QStringList({"0", "0", "1", "1", "2", "2", "10"}));
    QCOMPARE(column(model, RequestModel::TypeColumn).first(), QStringLiteral("请求"));
    model.sort(RequestModel::StatusColumn, Qt::DescendingOrder);
    QCOMPARE(column(model, RequestModel::StatusColumn),
             QStringList({"503", "503", "404", "404", "200", "200", ""}));
    model.sort(-1);
    QCOMPARE(column(model, RequestModel::StreamColumn),
             QStringList({"0", "0", "1", "1", "2", "2", "10"}));
    QCOMPARE(model.recordAt(2)->method, vorlane::OptText("POST"));
}

void ModelsTest::appendsWhileSortedMergeInOrderAndKeepTheSelection() {
    RequestModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.append(sample());
    model.sort(RequestModel::UriColumn, Qt::AscendingOrder);
    // A selected row is a persistent index: it must still point at the same record.
    const int postRow = static_cast<int>(column(model, RequestModel::MethodColumn).indexOf("POST"));
    QPersistentModelIndex selected = model.index(postRow, 0);
    model.append({request(20, "GET", "/a", "x"), request(21, "GET", "/zzz", "y"),
                  request(22, "PUT", "/M", "z")});
    const QStringList uris = column(model, RequestModel::UriColumn);
    QStringList sorted = uris;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    QCOMPARE(uris, sorted);
    QVERIFY(selected.isValid());
    QCOMPARE(model.recordAt(selected.row())->method, vorlane::OptText("POST"));
    QCOMPARE(model.methods(), QStringList({"GET", "POST", "PUT"}));
}

void ModelsTest::appendsWhileFilteredShowOnlyMatches() {
    RequestModel model;
    model.setFilter({QString(), QStringLiteral("GET"), 0, QString()});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.append(sample());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(inserted.count(), 1);
    model.append({request(30, "DELETE", "/x", "x")});
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.totalCount(), std::size_t(8));
}

void ModelsTest::answersInALaterBatchUpdateTheirRequests() {
    RequestModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setFilter({QString(), QString(), 4, QString()});
    // Two pipelined requests on stream 7; the answers come one batch later, in order.
    model.append({request(7, "GET", "/first", "c"), request(7, "GET", "/second", "c")});
    QCOMPARE(model.rowCount(), 0);
    model.append({response(7, "200", "http://example.test/first"),
                  response(7, "404", "http://example.test/second")});
    QCOMPARE(column(model, RequestModel::UriColumn),
             QStringList({"/second", "http://example.test/second"}));
    model.setFilter({QString(), QString(), -1, QString()});
    QCOMPARE(model.rowCount(), 0);
    model.append({request(8, "GET", "/open", "c")});
    QCOMPARE(model.rowCount(), 1);
    model.append({response(8, "500", "http://example.test/open")});
    QCOMPARE(model.rowCount(), 0);  // answered now: it has a status
    model.setFilter({});
    QCOMPARE(model.index(4, RequestModel::StatusColumn).data().toString(), QStringLiteral("500"));
}

void ModelsTest::copiedRowsAreTabSeparatedWithHeaders() {
    RequestModel model;
    model.append(sample());
    const QStringList lines = model.rowsAsText({2, 3}).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("时间\t类型\t客户端\t方法\tURI\t状态码\t流"));
    QCOMPARE(lines[1],
             QStringLiteral("2026-12-24 00:01\t请求\t10.0.0.2\tPOST\t/Login?user=admin\t404\t1"));
    // A response shows the URL and the time of its request.
    QCOMPARE(lines[2], QStringLiteral("2026-12-24 00:01\t响应\tUnknown\t\t"
                                      "http://example.test/Login?user=admin\t404\t1"));

    // Absent values read as "(无)"; empty texts stay empty.
    HttpRecord bare;
    bare.http_type = "Response";
    bare.ip = "Unknown";
    bare.url = "http://example.test/orphan";
    RequestModel absent;
    absent.append({bare});
    QCOMPARE(absent.rowsAsText({0}).split('\n', Qt::SkipEmptyParts).at(1),
             QStringLiteral("(无)\t响应\tUnknown\t(无)\thttp://example.test/orphan\t(无)\t(无)"));
}

void ModelsTest::millionRowsFilterAndSort() {
    // No timing here (the benchmarks measure); this shows the model copes with the size.
    RequestModel model;
    std::vector<HttpRecord> batch;
    batch.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) {
        batch.push_back(i % 2 ? response(i / 2, i % 6 == 1 ? "404" : "200", "http://h/p")
                              : request(i / 2, i % 4 ? "GET" : "POST",
                                        "/p" + std::to_string(i / 2 % 1000), "c"));
    }
    model.append(std::move(batch));
    QCOMPARE(model.rowCount(), 1000000);
    model.setFilter({QStringLiteral("/P99"), QString(), 0, QString()});
    // /p99 and /p990../p999 among 500,000 requests over 1000 paths; responses have /p.
    QCOMPARE(model.rowCount(), 11 * 500);
    model.setFilter({QString(), QString(), 4, QString()});
    QCOMPARE(model.rowCount(), 2 * (1000000 / 6 + 1));  // the answers and their requests
    model.sort(RequestModel::StreamColumn, Qt::DescendingOrder);
    QCOMPARE(model.index(0, RequestModel::StreamColumn).data().toString(),
             QStringLiteral("499998"));  // the last 404, i = 999997
}

void ModelsTest::urlTreeShowsUrlsClientsAndCounters() {
    auto table = std::make_shared<vorlane::UrlTable>();
    auto& a = (*table)[std::string("/a")];
    a.count = 3;
    a.danger_count = 1;
    auto& src = a.source_ips["北京 电信"];
    src.count = 3;
    src.methods.add(std::string("GET"), 2);
    src.methods.add(std::string("POST"));
    src.status_codes.add(std::string("200"), 3);
    src.danger.push_back({"sql_injection", "union select", "union select", "3", "...", "high"});
    auto& b = (*table)[std::nullopt];
    b.count = 1;
    b.danger.add("命中规则", 2);
    b.danger.add("未检测到安全威胁", 5);
    auto& unknown = b.source_ips["Unknown"];
    unknown.count = 1;
    // A JSON log line without "method" or "status_code": the absent method and the status "None".
    unknown.methods.add(std::nullopt);
    unknown.status_codes.add(std::string("None"));

    helmdeck::UrlTreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setTable(table);
    QCOMPARE(model.rowCount(), 2);
    const QModelIndex url = model.index(0, 0);
    QCOMPARE(url.data().toString(), QStringLiteral("/a"));
    QCOMPARE(model.index(0, helmdeck::UrlTreeModel::DangerColumn).data().toString(), "1");
    // The all-clear summary is no danger; a missing path is shown as such.
    QCOMPARE(model.index(1, helmdeck::UrlTreeModel::DangerColumn).data().toString(), "2");
    QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("(无)"));
    QCOMPARE(model.index(0, helmdeck::UrlTreeModel::FindingsColumn).data().toString(), "1");
    QCOMPARE(model.rowCount(url), 1);
    const QModelIndex client = model.index(0, 0, url);
    QCOMPARE(client.data().toString(), QStringLiteral("北京 电信"));
    // A collapsed client tells its methods and status codes.
    QCOMPARE(model.index(0, helmdeck::UrlTreeModel::DetailColumn, url).data().toString(),
             QStringLiteral("GET ×2，POST ×1；状态 200 ×3"));
    QStringList groups;
    for (int r = 0; r < model.rowCount(client); ++r)
        groups << model.index(r, 0, client).data().toString();
    QCOMPARE(groups, QStringList({"方法", "状态码", "安全发现"}));
    const QModelIndex methods = model.index(0, 0, client);
    QCOMPARE(model.rowCount(methods), 2);
    QCOMPARE(model.index(1, 0, methods).data().toString(), QStringLiteral("POST"));
    QCOMPARE(model.index(0, helmdeck::UrlTreeModel::CountColumn, methods)
                 .data(helmdeck::UrlTreeModel::SortRole)
                 .toLongLong(),
             2);
    QCOMPARE(model.parent(methods), client);

    // Absent keys and the absent status read as "(无)".
    const QModelIndex absentUrl = model.index(1, 0);
    QCOMPARE(model.index(0, 0, absentUrl).data().toString(), QStringLiteral("Unknown"));
    QCOMPARE(model.index(0, helmdeck::UrlTreeModel::DetailColumn, absentUrl).data().toString(),
             QStringLiteral("(无) ×1；状态 (无) ×1"));
    const QModelIndex unknownClient = model.index(0, 0, absentUrl);
    QCOMPARE(model.rowCount(unknownClient), 2);
    for (int g = 0; g < 2; ++g)
        QCOMPARE(model.index(0, 0, model.index(g, 0, unknownClient)).data().toString(),
                 QStringLiteral("(无)"));
}

void ModelsTest::findingsFilterByTypeAndSeverity() {
    auto table = std::make_shared<vorlane::UrlTable>();
    auto& s1 = (*table)[std::string("/x")].source_ips["c1"];
    s1.danger.push_back({"sql_injection", "r1", "union", "1", "", "high"});
    s1.danger.push_back({"xss", "r2", "<script>", "1", "", "medium"});
    auto& s2 = (*table)[std::string("/y")].source_ips["c2"];
    s2.danger.push_back({"sql_injection", "r3", "or 1=1", "1", "", "low"});
    helmdeck::FindingsModel model;
    helmdeck::FindingsFilter filter;
    filter.setSourceModel(&model);
    model.setTable(table);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.ruleTypes(), QStringList({"sql_injection", "xss"}));
    QCOMPARE(model.severities(), QStringList({"high", "medium", "low"}));
    filter.setRuleType(QStringLiteral("sql_injection"));
    QCOMPARE(filter.rowCount(), 2);
    filter.setSeverity(QStringLiteral("low"));
    QCOMPARE(filter.rowCount(), 1);
    QCOMPARE(filter.index(0, helmdeck::FindingsModel::UrlColumn).data().toString(), "/y");
    QCOMPARE(filter.index(0, helmdeck::FindingsModel::ClientColumn).data().toString(), "c2");
    filter.setRuleType({});
    filter.setSeverity({});
    filter.sort(helmdeck::FindingsModel::SeverityColumn, Qt::DescendingOrder);
    QCOMPARE(filter.index(0, helmdeck::FindingsModel::SeverityColumn).data().toString(), "high");
}

void ModelsTest::findingsListBodyFindingsWithTheirDecoding() {
    auto table = std::make_shared<vorlane::UrlTable>();
    vorlane::Finding target{"xss", "xss_script_tag", "%3Cscript", "5", "/p?q=%3Cscript", "high"};
    target.decoding = "percent-decoded";
    (*table)[std::string("http://h/p")].source_ips["c1"].danger.push_back(target);
    std::vector<vorlane::HttpRecord> records(2);
    records[0].http_type = "Request";
    records[0].url = "http://h/api";
    records[0].ip = "10.0.0.9";
    vorlane::Finding body{
        "sql_injection", "sqli_union_select", "union select", "3", "1' union select 1", "high"};
    body.decoding = "as received";
    body.part = "body: user.id";
    records[0].body_findings.push_back(body);
    records[1].http_type = "Request";  // no body findings

    helmdeck::FindingsModel model;
    QAbstractItemModelTester tester(&model);
    model.addBodyFindings(records);
    model.setTable(table);  // the analysis ends: the body findings stay, after the target's
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.index(0, helmdeck::FindingsModel::UrlColumn).data().toString(),
             QStringLiteral("http://h/p"));
    QVERIFY(model.index(0, 0)
                .data(Qt::ToolTipRole)
                .toString()
                .contains(QStringLiteral("解码过程：percent-decoded")));
    QCOMPARE(model.index(1, helmdeck::FindingsModel::UrlColumn).data().toString(),
             QStringLiteral("http://h/api · 请求体：user.id"));
    QCOMPARE(model.index(1, helmdeck::FindingsModel::ClientColumn).data().toString(),
             QStringLiteral("10.0.0.9"));
    const QString tip = model.index(1, 0).data(Qt::ToolTipRole).toString();
    QVERIFY(tip.contains(QStringLiteral("来源：请求体（body: user.id）")));
    QVERIFY(tip.contains(QStringLiteral("解码过程：as received")));
    QCOMPARE(model.ruleTypes(), QStringList({"xss", "sql_injection"}));

    model.clearBodyFindings();  // a new analysis starts
    QCOMPARE(model.rowCount(), 1);
    model.setTable(nullptr);
    QCOMPARE(model.rowCount(), 0);
}

QTEST_MAIN(ModelsTest)
#include "models_test.moc"
