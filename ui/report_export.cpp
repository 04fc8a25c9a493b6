// SPDX-License-Identifier: Apache-2.0
#include "ui/report_export.h"

#include <exception>

#include <QBuffer>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QUrl>

#include "ui/charts_view.h"

namespace helmdeck {

bool pdfExportAvailable() {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    painter.end();
    return buffer.data().startsWith("%PDF");
}

QString reportHtml(const vorlane::UrlTable& table, const std::vector<vorlane::HttpRecord>* records,
                   const vorlane::report::ReportOptions& options) {
    const std::string html = vorlane::report::render_html(table, records, options);
    return QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
}

bool saveHtmlReport(const QString& path, const vorlane::UrlTable& table,
                    const std::vector<vorlane::HttpRecord>* records,
                    const vorlane::report::ReportOptions& options, QString* error) {
    std::string html;
    try {
        html = vorlane::report::render_html(table, records, options);
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(html.data(), static_cast<qint64>(html.size())) < 0 || !file.commit()) {
        if (error)
            *error = QObject::tr("无法写入 %1：%2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QTextDocument* reportDocument(const vorlane::UrlTable& table,
                              const std::vector<vorlane::HttpRecord>* records,
                              const vorlane::report::ReportOptions& options) {
    // QTextDocument draws no SVG: the page names its charts as images, which are drawn here.
    vorlane::report::ReportOptions o = options;
    o.charts = vorlane::report::ChartForm::image_reference;
    auto* doc = new QTextDocument;
    ChartsView charts;
    charts.setTable(table);
    for (const QString& id : charts.chartIds())
        doc->addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("chart-%1.png").arg(id)),
                         charts.renderChart(id, QSize(900, 480)));
    doc->setHtml(reportHtml(table, records, o));
    return doc;
}

bool savePdfReport(const QString& path, const vorlane::UrlTable& table,
                   const std::vector<vorlane::HttpRecord>* records,
                   const vorlane::report::ReportOptions& options, QString* error) {
    std::unique_ptr<QTextDocument> doc;
    try {
        doc.reset(reportDocument(table, records, options));
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QObject::tr("无法写入 %1：%2").arg(path, file.errorString());
        return false;
    }
    {
        QPdfWriter writer(&file);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(96);
        writer.setTitle(QString::fromStdString(vorlane::report::page_title(options)));
        writer.setCreator(QStringLiteral("Vorlane"));
        doc->setPageSize(writer.pageLayout().paintRectPixels(writer.resolution()).size());
        doc->print(&writer);
    }
    if (!file.commit()) {
        if (error)
            *error = QObject::tr("无法写入 %1：%2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace helmdeck
