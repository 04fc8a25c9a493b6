// SPDX-License-Identifier: Apache-2.0
#pragma once
// The display text of one record, with a switch between the decoded body and the stored text.

#include <optional>

#include <QWidget>

#include "model/record.h"

class QPlainTextEdit;
class QRadioButton;

namespace helmdeck {

class RecordView : public QWidget {
    Q_OBJECT

public:
    explicit RecordView(QWidget* parent = nullptr);

    // Keeps a copy of the record; nullptr clears the view.
    void setRecord(const vorlane::HttpRecord* record);
    // True shows the body as stored; false decodes it from hexadecimal.
    void setShowStored(bool stored);
    bool showStored() const;
    QString text() const;

private:
    void render();

    std::optional<vorlane::HttpRecord> m_record;
    QPlainTextEdit* m_text = nullptr;
    QRadioButton* m_decoded = nullptr;
    QRadioButton* m_stored = nullptr;
};

}  // namespace helmdeck
