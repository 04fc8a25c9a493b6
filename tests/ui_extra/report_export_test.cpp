// SPDX-License-Identifier: Apache-2.0
#include "ui/report_export.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

#include "tests/ui_extra/sample_capture.h"

using namespace helmdeck;

class ReportExportTest : public QObject {
    Q_OBJECT

private slots:
    void htmlReportOfTheSampleCapture() {
        const auto& s = helmdeck_test::sample_capture();
        vorlane::report::ReportOptions options;
        options.source_kind = "capture";
        options.source_path = "sample.pcapng";
        const QString html = reportHtml(s.table, &s.records, options);
        QVERIFY(html.contains("<tr><th>Records</th><td class=\"n\">20</td></tr>"));
        QVERIFY(html.contains("<tr><th>Requests</th><td class=\"n\">10</td></tr>"));
        QVERIFY(html.contains("https://127.0.0.1:18443/api/items?id=1%20or%201=1"));
        // The capture's XSS probe shows as text.
        QVERIFY(html.contains("q=&lt;script&gt;alert(1)&lt;/script&gt;"));
        QVERIFY(!html.contains("<script"));
        QCOMPARE(html.count("<svg"), 6);

        QTemporaryDir dir;
        const QString path = dir.filePath("report.html");
        QString error;
        QVERIFY2(saveHtmlReport(path, s.table, &s.records, options, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()).count("<figure"), 6);
        QVERIFY(!saveHtmlReport("/nonexistent/dir/r.html", s.table, &s.records, options, &error));
        QVERIFY(error.contains("/nonexistent/dir/r.html"));
    }

    void pdfReportWithTheChartsAsImages() {
        QVERIFY(pdfExportAvailable());
        const auto& s = helmdeck_test::sample_capture();
        std::unique_ptr<QTextDocument> doc(reportDocument(s.table, &s.records));
        for (const char* id : {"requests_per_minute", "status_codes", "top_clients",
                               "top_locations", "findings_by_type", "findings_by_severity"}) {
            const QVariant image = doc->resource(QTextDocument::ImageResource,
                                                 QUrl(QStringLiteral("chart-%1.png").arg(id)));
            QVERIFY2(image.isValid() && !image.value<QImage>().isNull(), id);
        }
        QVERIFY(doc->toPlainText().contains("q=<script>alert(1)</script>"));

        QTemporaryDir dir;
        const QString path = qEnvironmentVariableIsSet("VORLANE_SHOTS")
                                 ? qEnvironmentVariable("VORLANE_SHOTS") + "/report.pdf"
                                 : dir.filePath("report.pdf");
        QString error;
        QVERIFY2(savePdfReport(path, s.table, &s.records, {}, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pdf = file.readAll();
        QVERIFY(pdf.startsWith("%PDF"));
        QVERIFY(pdf.size() > 20000);  // the chart images are in it
    }
};

QTEST_MAIN(ReportExportTest)
#include "report_export_test.moc"
