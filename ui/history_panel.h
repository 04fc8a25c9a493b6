// SPDX-License-Identifier: Apache-2.0
#pragma once
// The operation history: the rows of the history file, and new rows written through it.

#include <QString>
#include <QWidget>

class QTableWidget;

namespace helmdeck {

class HistoryPanel : public QWidget {
    Q_OBJECT

public:
    explicit HistoryPanel(QWidget* parent = nullptr);

    // Reloads the rows of the history file; returns false (and says why) when it cannot be read.
    bool reload(QString* error = nullptr);
    // Writes one operation (now, action, file, status) to the history file and shows it as the
    // newest row. Returns false and leaves the table as it was when the file cannot be written.
    // `warning` receives what the analyst should know of a write that worked (a history file
    // that was not valid JSON, kept under another name); it is left empty otherwise.
    bool record(const QString& action, const QString& file, const QString& status,
                QString* error = nullptr, QString* warning = nullptr);

    QTableWidget* table() const { return m_table; }

private:
    void trimToLimit();

    QTableWidget* m_table = nullptr;
};

}  // namespace helmdeck
