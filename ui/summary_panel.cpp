// SPDX-License-Identifier: Apache-2.0
#include "ui/summary_panel.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "ui/analysis_runner.h"

namespace helmdeck {
namespace {

const char* const keyFile = "file";
const char* const keyKind = "kind";
const char* const keyFormat = "format";
const char* const keyKeylog = "keylog";
const char* const keyState = "state";
const char* const keyJobs = "jobs";
const char* const keyElapsed = "elapsed";
const char* const keyLines = "lines";
const char* const keyRecords = "records";
const char* const keySkipped = "skipped";
const char* const keyRequestTotal = "request_total";
const char* const keyDangerTotal = "danger_total";
const char* const keyIps = "total_unique_ips";
const char* const keyUris = "total_unique_uris";
const char* const keyStatus = "total_unique_status_code";

QString number(quint64 n) {
    return QLocale().toString(n);
}

}  // namespace

SummaryPanel::SummaryPanel(QWidget* parent) : QWidget(parent) {
    auto* box = new QGroupBox(tr("文件汇总"), this);
    m_form = new QFormLayout(box);
    m_form->setLabelAlignment(Qt::AlignRight);
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    addRow(keyFile, tr("文件："));
    addRow(keyKind, tr("类型："));
    addRow(keyFormat, tr("日志格式："));
    addRow(keyKeylog, tr("TLS 密钥日志："));
    addRow(keyState, tr("状态："));
    addRow(keyElapsed, tr("耗时："));
    // Log worker threads, or the tshark processes of a capture.
    addRow(keyJobs, tr("工作线程 / 进程："));
    addRow(keyLines, tr("读取行数："));
    addRow(keyRecords, tr("记录 / 解析行数："));
    addRow(keySkipped, tr("未匹配格式的行："));
    addRow(keyRequestTotal, tr("请求总数："));
    addRow(keyDangerTotal, tr("危险路径数："));
    addRow(keyIps, tr("独立客户端数："));
    addRow(keyUris, tr("独立路径数："));
    addRow(keyStatus, tr("独立状态码数："));

    m_warning = new QLabel(this);
    m_warning->setObjectName(QStringLiteral("summaryWarning"));
    m_warning->setWordWrap(true);
    m_warning->setTextFormat(Qt::PlainText);  // quotes a line of the file
    m_warning->setStyleSheet(
        QStringLiteral("QLabel { background: #fff4e0; border: 1px solid #e0a040; padding: 6px; }"));
    m_warning->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_warning->hide();

    auto* problemsBox = new QGroupBox(tr("读取问题"), this);
    m_problems = new QPlainTextEdit(problemsBox);
    m_problems->setObjectName(QStringLiteral("summaryProblems"));
    m_problems->setReadOnly(true);
    m_problems->setPlaceholderText(tr("没有问题"));
    auto* pl = new QVBoxLayout(problemsBox);
    pl->addWidget(m_problems);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box);
    layout->addWidget(m_warning);
    layout->addWidget(problemsBox, 1);
    clear();
}

QLabel* SummaryPanel::addRow(const QString& key, const QString& heading) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("summary_") + key);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);  // paths and errors come from outside
    m_form->addRow(heading, label);
    return label;
}

QString SummaryPanel::value(const QString& key) const {
    const auto* l = findChild<QLabel*>(QStringLiteral("summary_") + key);
    return l ? l->text() : QString();
}

void SummaryPanel::clear() {
    for (QLabel* l : findChildren<QLabel*>()) {
        if (l->objectName().startsWith(QStringLiteral("summary_")))
            l->setText(QStringLiteral("—"));
    }
    m_warning->hide();
    m_problems->clear();
}

void SummaryPanel::showRunning(const QString& path) {
    clear();
    findChild<QLabel*>(QStringLiteral("summary_") + keyFile)->setText(path);
    findChild<QLabel*>(QStringLiteral("summary_") + keyState)->setText(tr("分析中…"));
}

void SummaryPanel::showResult(const AnalysisResult& r) {
    clear();
    auto set = [this](const char* key, const QString& text) {
        findChild<QLabel*>(QStringLiteral("summary_") + key)->setText(text);
    };
    const bool log = r.request.kind == AnalysisRequest::Log;
    set(keyFile, r.request.path);
    set(keyKind, log ? tr("Web 访问日志") : tr("抓包文件"));
    if (log)
        set(keyFormat, r.request.logType);
    else
        set(keyKeylog, r.request.keylog.isEmpty() ? tr("（无）") : r.request.keylog);
    if (r.failed)
        set(keyState, tr("失败：%1").arg(r.error));
    else if (r.cancelled && log && r.counts.bytesTotal > 0)
        set(keyState,
            tr("已取消（保留已统计的内容：前 %1 行，文件的 %2%）")
                .arg(number(r.counts.lines))
                .arg(QLocale().toString(
                    100.0 * double(r.counts.bytesRead) / double(r.counts.bytesTotal), 'f', 1)));
    else if (r.cancelled)
        set(keyState, tr("已取消（保留已统计的内容）"));
    else
        set(keyState, tr("完成"));
    set(keyElapsed, tr("%1 秒").arg(QLocale().toString(r.elapsedMs / 1000.0, 'f', 2)));
    set(keyLines, number(r.counts.lines));
    if (log && r.jobs > 0)
        set(keyJobs, number(quint64(r.jobs)));
    if (!log) {
        if (r.dissectors > 1)
            set(keyJobs,
                tr("%1 个 tshark 进程（抓包按连接切分后同时解析）").arg(number(r.dissectors)));
        else if (!r.unsplitReason.isEmpty())
            set(keyJobs, tr("1 个 tshark 进程（未切分：%1）").arg(r.unsplitReason));
        else
            set(keyJobs, tr("1 个 tshark 进程"));
    }
    if (log)
        set(keyRecords, tr("%1 行已解析").arg(number(r.counts.records)));
    else
        set(keyRecords,
            tr("%1 条（请求 %2，响应 %3）")
                .arg(number(r.counts.records), number(r.requests), number(r.responses)));
    if (log)
        set(keySkipped, number(r.skippedLines));
    if (r.totals) {
        const vorlane::GlobalStats& g = *r.totals;
        set(keyRequestTotal, number(quint64(g.request_total)));
        set(keyDangerTotal, g.danger_total ? number(quint64(*g.danger_total)) : tr("（无法统计）"));
        set(keyIps, number(quint64(g.total_unique_ips)));
        set(keyUris, number(quint64(g.total_unique_uris)));
        set(keyStatus, number(quint64(g.total_unique_status_code)));
    }
    if (log && !r.failed && !r.logTypeParsed) {
        m_warning->setText(tr("格式 %1 没有对应的解析器：文件已读完，但没有统计任何行。"
                              "请重新打开并选择日志格式。")
                               .arg(r.request.logType));
        m_warning->show();
    } else if (log && r.skippedLines > 0) {
        const bool most = r.skippedLines * 2 >= r.counts.lines;
        m_warning->setText(
            (most ? tr("大部分行与格式 %1 不匹配，格式可能选错了。").arg(r.request.logType)
                  : tr("有 %1 行与格式 %2 不匹配。")
                        .arg(number(r.skippedLines), r.request.logType)) +
            tr("\n第一个未匹配的行（第 %1 行）：\n%2")
                .arg(r.skippedLineNumber)
                .arg(r.firstSkippedLine.left(500)));
        m_warning->show();
    }
    QStringList problems = r.lineErrors;
    if (r.failed)
        problems.prepend(r.error);
    m_problems->setPlainText(problems.join(QLatin1Char('\n')));
}

}  // namespace helmdeck
