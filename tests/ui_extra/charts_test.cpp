// SPDX-License-Identifier: Apache-2.0
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QHorizontalBarSeries>
#include <QLineSeries>
#include <QTemporaryDir>
#include <QTest>

#include "tests/ui_extra/sample_capture.h"
#include "ui/charts_view.h"

using namespace helmdeck;

class ChartsTest : public QObject {
    Q_OBJECT

private slots:
    void sampleCaptureCharts() {
        const auto& sample = helmdeck_test::sample_capture();
        QCOMPARE(sample.result.requests, 10u);
        ChartsView view;
        view.setTable(sample.table);
        const auto& d = view.data();
        qint64 perMinute = 0, codes = 0;
        for (const auto& [minute, n] : d.requests_over_time)
            perMinute += n;
        for (const auto& [code, n] : d.status_codes)
            codes += n;
        QCOMPARE(perMinute, qint64(10));
        QCOMPARE(codes, qint64(10));
        QCOMPARE(d.status_codes.front().first, std::string("200"));
        QVERIFY(!d.findings_by_type.empty());
        qint64 findings = 0, bySeverity = 0;
        for (const auto& [url, entry] : sample.table.urls)
            for (const auto& [label, source] : entry.source_ips)
                findings += static_cast<qint64>(source.danger.size());
        for (const auto& [severity, n] : d.findings_by_severity)
            bySeverity += n;
        QVERIFY(findings > 0);
        QCOMPARE(bySeverity, findings);

        // The drawn bars are the figures.
        auto* series =
            qobject_cast<QHorizontalBarSeries*>(view.chart("status_codes")->series().value(0));
        QVERIFY(series);
        QCOMPARE(series->barSets().value(0)->count(), static_cast<int>(d.status_codes.size()));
        qreal drawn = 0;
        for (int i = 0; i < series->barSets()[0]->count(); ++i)
            drawn += series->barSets()[0]->at(i);
        QCOMPARE(drawn, 10.0);
        auto* line =
            qobject_cast<QLineSeries*>(view.chart("requests_over_time")->series().value(0));
        QVERIFY(line);
        QCOMPARE(line->count(), static_cast<int>(d.requests_over_time.size()));
        QCOMPARE(view.chartIds().size(), 6);
    }

    void savesEveryChartAsPng() {
        ChartsView view;
        view.setTable(helmdeck_test::sample_capture().table);
        QTemporaryDir dir;
        for (const QString& id : view.chartIds()) {
            const QString path =
                qEnvironmentVariableIsSet("VORLANE_SHOTS")
                    ? qEnvironmentVariable("VORLANE_SHOTS") + "/chart-" + id + ".png"
                    : dir.filePath(id + ".png");
            QString error;
            QVERIFY2(view.saveChartPng(id, path, &error), qPrintable(error));
            QImage image(path);
            QCOMPARE(image.size(), QSize(900, 480));
            bool drawn = false;
            for (int y = 0; y < image.height() && !drawn; y += 4)
                for (int x = 0; x < image.width() && !drawn; x += 4)
                    drawn = image.pixelColor(x, y) != image.pixelColor(0, 0);
            QVERIFY2(drawn, qPrintable(id));
        }
        QString error;
        QVERIFY(!view.saveChartPng("nope", dir.filePath("x.png"), &error));
        QVERIFY(!view.saveChartPng("top_clients", "/nonexistent/dir/x.png", &error));
        QVERIFY(error.contains("/nonexistent/dir/x.png"));
    }

    void labelsFromTheDataAreEscaped() {
        vorlane::UrlTable table;
        auto& source = table[std::string("/x")].source_ips["1.2.3.4 <b>bold</b><img src=x>"];
        source.count = 3;
        ChartsView view;
        view.setTable(table);
        auto* axis =
            qobject_cast<QBarCategoryAxis*>(view.chart("top_clients")->axes(Qt::Vertical).value(0));
        QVERIFY(axis);
        const QString label = axis->categories().value(0);
        QVERIFY2(!label.contains('<'), qPrintable(label));
        QVERIFY(label.contains("&lt;b&gt;"));
        QCOMPARE(chartLabel(std::string(60, 'a')).size(), 40);
    }

    void emptyAnalysisDrawsEmptyCharts() {
        ChartsView view;
        view.clear();
        QVERIFY(view.data().status_codes.empty());
        QVERIFY(!view.renderChart("status_codes").isNull());
    }
};

QTEST_MAIN(ChartsTest)
#include "charts_test.moc"
