// SPDX-License-Identifier: Apache-2.0
#pragma once
// The totals of the file last analysed, with what went wrong while reading it.

#include <QWidget>

class QFormLayout;
class QLabel;
class QPlainTextEdit;

namespace helmdeck {

struct AnalysisResult;

class SummaryPanel : public QWidget {
    Q_OBJECT

public:
    explicit SummaryPanel(QWidget* parent = nullptr);

    void clear();
    void showRunning(const QString& path);
    void showResult(const AnalysisResult& result);
    // The value shown beside a heading, for tests and copying.
    QString value(const QString& key) const;

private:
    QLabel* addRow(const QString& key, const QString& heading);

    QFormLayout* m_form = nullptr;
    QPlainTextEdit* m_problems = nullptr;
    QLabel* m_warning = nullptr;
};

}  // namespace helmdeck
