// SPDX-License-Identifier: Apache-2.0
#include "ui/panels_view.h"

#include "model/panels.h"
#include "reporting/report.h"

namespace helmdeck {

namespace {
constexpr std::size_t rows_shown = 20;
}

PanelsView::PanelsView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("panels"));
    setOpenLinks(false);
    showPanels(nullptr);
}

void PanelsView::showPanels(const vorlane::Panels* panels) {
    if (!panels) {
        setHtml(tr("<p>洞察面板只用于 Web 日志：分析一个日志后在此显示。</p>"));
        return;
    }
    setHtml(QString::fromStdString(vorlane::report::panels_html(*panels, rows_shown)));
}

}  // namespace helmdeck
