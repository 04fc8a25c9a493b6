// SPDX-License-Identifier: Apache-2.0
#pragma once
// The insight panels of a log run (requests and bytes per URL, host and client, status classes,
// referrers, browsers, systems, crawlers, hours, days, visitors) as read-only tables.

#include <QTextBrowser>

namespace vorlane {
struct Panels;
}

namespace helmdeck {

class PanelsView : public QTextBrowser {
    Q_OBJECT
public:
    explicit PanelsView(QWidget* parent = nullptr);
    // Shows `panels`, or a note that there are none (a capture, a run that failed); the top
    // rows of each list.
    void showPanels(const vorlane::Panels* panels);
};

}  // namespace helmdeck
