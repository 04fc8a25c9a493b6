// SPDX-License-Identifier: Apache-2.0
#pragma once
// The charts of an analysis: requests per minute, status codes, top clients and locations,
// findings by type and by severity. The figures are those of the HTML report.

#include <QImage>
#include <QList>
#include <QWidget>

#include "model/stats.h"
#include "reporting/report.h"

class QChart;
class QChartView;

namespace helmdeck {

class ChartsView : public QWidget {
    Q_OBJECT

public:
    explicit ChartsView(QWidget* parent = nullptr);

    // Shows the charts of a table (the window's URL statistics of the current analysis).
    void setTable(const vorlane::UrlTable& table);
    void clear();

    const vorlane::report::ChartData& data() const { return m_data; }
    // The chart identifiers, in display order ("requests_over_time", "status_codes", ...).
    QStringList chartIds() const;
    QChart* chart(const QString& id) const;

    // The chart drawn at `size` pixels, off screen.
    QImage renderChart(const QString& id, const QSize& size = QSize(900, 480)) const;
    // Writes one chart as PNG; false with the reason in `error`.
    bool saveChartPng(const QString& id, const QString& path, QString* error = nullptr) const;
    // Asks for a file name and saves the chart.
    void saveChartWithDialog(const QString& id);

    // A chart of `data` for identifier `id`, detached from any view (for reports).
    static QChart* makeChart(const vorlane::report::ChartData& data, const QString& id);

private:
    vorlane::report::ChartData m_data;
    QList<QChartView*> m_views;
};

// Text for chart labels: Qt Charts draws axis and legend labels as rich text, so the data
// (client labels, rule types) is escaped and shortened before it becomes a label.
QString chartLabel(const std::string& text, int maxChars = 40);

}  // namespace helmdeck
