// SPDX-License-Identifier: Apache-2.0
#include "ui/report_export.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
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
        QVERIFY(html.contains("<tr><th>记录</th><td class=\"n\">20</td>"));
        QVERIFY(html.contains("<tr><th>请求</th><td class=\"n\">10</td>"));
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
        for (const char* id : {"requests_over_time", "status_codes", "top_clients", "top_locations",
                               "findings_by_type", "findings_by_severity"}) {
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

        // Read back with poppler (scripts/setup.sh installs it; CI must have it): the text is the
        // Chinese of the page and the first page is drawn.
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
        if (pdftotext.isEmpty() || pdftoppm.isEmpty()) {
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                QFAIL("pdftotext and pdftoppm (poppler-utils) are not installed");
            QSKIP("poppler-utils is not installed: run scripts/setup.sh to read the PDF back");
        }
        QProcess text;
        text.start(pdftotext, {path, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(60000));
        QCOMPARE(text.exitCode(), 0);
        const QString words = QString::fromUtf8(text.readAllStandardOutput());
        for (const char* heading :
             {"Vorlane 分析报告", "概要", "危险路径", "含检出的请求", "请求最多的 URL", "检出明细"})
            QVERIFY2(words.contains(QString::fromUtf8(heading)), heading);
        // The document's title is the page's, in the page's language.
        QProcess info;
        info.start(QStandardPaths::findExecutable(QStringLiteral("pdfinfo")), {path});
        QVERIFY(info.waitForFinished(60000));
        QVERIFY(QString::fromUtf8(info.readAllStandardOutput())
                    .contains(QRegularExpression(QStringLiteral("Title: +Vorlane 分析报告"))));
        QProcess image;
        const QString first = dir.filePath(QStringLiteral("page1"));
        image.start(pdftoppm, {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("50"),
                               QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"),
                               QStringLiteral("1"), QStringLiteral("-singlefile"), path, first});
        QVERIFY(image.waitForFinished(60000));
        QCOMPARE(image.exitCode(), 0);
        const QImage page(first + QStringLiteral(".png"));
        QVERIFY(!page.isNull());
        qint64 drawn = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                drawn += qGray(page.pixel(x, y)) < 230;
        QVERIFY2(drawn > qint64(page.width()) * page.height() / 100, "a blank first page");
    }
};

QTEST_MAIN(ReportExportTest)
#include "report_export_test.moc"
