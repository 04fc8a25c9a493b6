// SPDX-License-Identifier: Apache-2.0
#include "ui/charts_view.h"

#include <algorithm>

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QGridLayout>
#include <QHash>
#include <QHorizontalBarSeries>
#include <QImageWriter>
#include <QLineSeries>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QValueAxis>

namespace helmdeck {
namespace {

// A count axis with whole-number ticks from 0, reaching past the largest value so that a point
// on it is not cut by the plot area's edge.
QValueAxis* countAxis(qint64 largest) {
    const qint64 max = largest + 1;
    auto* axis = new QValueAxis;
    const int intervals = max < 4 ? static_cast<int>(std::max<qint64>(max, 1)) : 4;
    const qint64 step = std::max<qint64>(1, (max + intervals - 1) / intervals);
    axis->setRange(0, static_cast<qreal>(step * intervals));
    axis->setTickCount(intervals + 1);
    axis->setLabelFormat(QStringLiteral("%d"));
    return axis;
}

QString titleOf(const QString& id) {
    // The window's own titles; the time chart's names its bucket (the report's title).
    static const QHash<QString, const char*> titles = {
        {QStringLiteral("status_codes"), QT_TRANSLATE_NOOP("helmdeck::ChartsView", "状态码分布")},
        {QStringLiteral("top_clients"),
         QT_TRANSLATE_NOOP("helmdeck::ChartsView", "请求最多的客户端")},
        {QStringLiteral("top_locations"),
         QT_TRANSLATE_NOOP("helmdeck::ChartsView", "请求最多的地区")},
        {QStringLiteral("findings_by_type"),
         QT_TRANSLATE_NOOP("helmdeck::ChartsView", "按类型统计的攻击发现")},
        {QStringLiteral("findings_by_severity"),
         QT_TRANSLATE_NOOP("helmdeck::ChartsView", "按严重性统计的攻击发现")},
    };
    if (const auto it = titles.constFind(id); it != titles.constEnd())
        return ChartsView::tr(it.value());
    return id;
}

QChart* timeChart(const vorlane::report::Bars& points) {
    auto* chart = new QChart;
    auto* series = new QLineSeries;
    series->setPointsVisible(true);
    series->setMarkerSize(8);
    qint64 max = 1;
    bool timed = true;
    QList<QDateTime> times;
    for (const auto& [bucket, n] : points) {
        // Minute and hour buckets are "yyyy-MM-dd HH:mm", day buckets "yyyy-MM-dd".
        const QString key = QString::fromStdString(bucket);
        const QDateTime t =
            QDateTime::fromString(key, key.size() == 10 ? QStringLiteral("yyyy-MM-dd")
                                                        : QStringLiteral("yyyy-MM-dd HH:mm"));
        timed = timed && t.isValid();
        // Display times carry no zone; the axis shows local time, so they are read as local.
        times.push_back(t);
        max = std::max<qint64>(max, n);
    }
    for (int i = 0; i < static_cast<int>(points.size()); ++i)
        series->append(timed ? static_cast<qreal>(times[i].toMSecsSinceEpoch()) : i,
                       static_cast<qreal>(points[i].second));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* y = countAxis(max);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    if (timed && !points.empty()) {
        auto* x = new QDateTimeAxis;
        x->setFormat(QStringLiteral("MM-dd HH:mm"));
        // A minute of margin on each side keeps the first and last points off the frame.
        const QDateTime first = times.front().addSecs(-60), last = times.back().addSecs(60);
        const qint64 minutes = first.secsTo(last) / 60;
        x->setTickCount(static_cast<int>(std::clamp<qint64>(minutes + 1, 2, 7)));
        x->setRange(first, last);
        chart->addAxis(x, Qt::AlignBottom);
        series->attachAxis(x);
    } else {
        auto* x = new QValueAxis;
        x->setLabelFormat(QStringLiteral("%d"));
        chart->addAxis(x, Qt::AlignBottom);
        series->attachAxis(x);
    }
    return chart;
}

QChart* barChart(const vorlane::report::Bars& bars) {
    auto* chart = new QChart;
    auto* set = new QBarSet(ChartsView::tr("次数"));
    QStringList categories;
    qint64 max = 1;
    // Most first at the top: horizontal bars are drawn from the bottom.
    for (auto it = bars.rbegin(); it != bars.rend(); ++it) {
        QString label = chartLabel(it->first);
        // Categories must be distinct; shortened labels may collide.
        while (categories.contains(label))
            label += QChar(0x200B);
        categories << label;
        *set << static_cast<qreal>(it->second);
        max = std::max<qint64>(max, it->second);
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsFormat(QStringLiteral("@value"));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* y = new QBarCategoryAxis;
    y->append(categories);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    auto* x = countAxis(max);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    return chart;
}

}  // namespace

QString chartLabel(const std::string& text, int maxChars) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (s.size() > maxChars)
        s = s.left(maxChars - 1) + QChar(0x2026);
    return s.toHtmlEscaped();
}

QChart* ChartsView::makeChart(const vorlane::report::ChartData& data, const QString& id) {
    const std::string key = id.toStdString();
    const bool time = key == vorlane::report::time_chart_id;
    QChart* chart = time ? timeChart(data.requests_over_time)
                         : barChart(vorlane::report::chart_bars(data, key));
    chart->setTitle(time ? QString::fromStdString(vorlane::report::chart_title(data, key))
                         : titleOf(id));
    chart->setObjectName(id);
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

ChartsView::ChartsView(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* grid = new QGridLayout(inner);
    int index = 0;
    for (const auto& spec : vorlane::report::chart_specs()) {
        const QString id = QString::fromStdString(spec.id);
        auto* view = new QChartView(inner);
        view->setObjectName(QStringLiteral("chart-") + id);
        view->setRenderHint(QPainter::Antialiasing);
        view->setMinimumSize(420, 300);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(
            view, &QWidget::customContextMenuRequested, this, [this, id, view](const QPoint& p) {
                QMenu menu;
                menu.addAction(tr("另存为 PNG…"), this, [this, id] { saveChartWithDialog(id); });
                menu.exec(view->mapToGlobal(p));
            });
        auto* cell = new QWidget(inner);
        auto* box = new QVBoxLayout(cell);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(view);
        auto* save = new QPushButton(tr("另存为 PNG…"), cell);
        save->setObjectName(QStringLiteral("save-") + id);
        connect(save, &QPushButton::clicked, this, [this, id] { saveChartWithDialog(id); });
        box->addWidget(save, 0, Qt::AlignRight);
        grid->addWidget(cell, index / 2, index % 2);
        m_views << view;
        ++index;
    }
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    clear();
}

void ChartsView::clear() {
    setTable(vorlane::UrlTable{});
}

void ChartsView::setTable(const vorlane::UrlTable& table) {
    m_data = vorlane::report::chart_data(table);
    const QStringList ids = chartIds();
    for (int i = 0; i < m_views.size(); ++i) {
        QChart* old = m_views[i]->chart();
        m_views[i]->setChart(makeChart(m_data, ids[i]));
        delete old;
    }
}

QStringList ChartsView::chartIds() const {
    QStringList ids;
    for (const auto& spec : vorlane::report::chart_specs())
        ids << QString::fromStdString(spec.id);
    return ids;
}

QChart* ChartsView::chart(const QString& id) const {
    const int i = static_cast<int>(chartIds().indexOf(id));
    return i < 0 ? nullptr : m_views[i]->chart();
}

QImage ChartsView::renderChart(const QString& id, const QSize& size) const {
    // A view of its own, laid out without showing on screen, so the visible charts keep
    // their size.
    QChartView view(makeChart(m_data, id));
    view.setRenderHint(QPainter::Antialiasing);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(size);
    view.show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QImage image = view.grab().toImage();
    view.hide();
    return image;
}

bool ChartsView::saveChartPng(const QString& id, const QString& path, QString* error) const {
    if (!chartIds().contains(id)) {
        if (error)
            *error = tr("没有名为 %1 的图表。").arg(id);
        return false;
    }
    QImageWriter writer(path, "png");
    if (!writer.write(renderChart(id))) {
        if (error)
            *error = tr("无法写入 %1：%2").arg(path, writer.errorString());
        return false;
    }
    return true;
}

void ChartsView::saveChartWithDialog(const QString& id) {
    const QString path =
        QFileDialog::getSaveFileName(this, tr("保存图表"), id + ".png", tr("PNG 图片 (*.png)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!saveChartPng(id, path, &error)) {
        QMessageBox box(QMessageBox::Warning, tr("保存图表"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.button(QMessageBox::Ok)->setText(tr("确定"));
        box.exec();
    }
}

}  // namespace helmdeck
