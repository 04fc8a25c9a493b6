// SPDX-License-Identifier: Apache-2.0
#pragma once
// Prompts for a language-model review: of the selected requests (with the URI, header and body
// flags) or of the URIs of a log analysis, listed with their sizes, copied or saved.

#include <string>
#include <vector>

#include <QDialog>
#include <QStringList>

#include "model/record.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace helmdeck {

class PromptDialog : public QDialog {
    Q_OBJECT

public:
    explicit PromptDialog(QWidget* parent = nullptr);

    // The records to build prompts of; only requests are used (responses are counted apart).
    void setRecords(std::vector<vorlane::HttpRecord> records);
    // The URIs of a log analysis: chunked prompts, the flags do not apply.
    void setLogUris(std::vector<std::string> uris);
    void setSelection(bool uri, bool headers, bool body);

    // Builds the prompts; false, with the reason in errorText(), when they cannot be built.
    bool build();
    QStringList prompts() const { return m_prompts; }
    QString errorText() const { return m_error; }

    QListWidget* list() const { return m_list; }
    QPlainTextEdit* preview() const { return m_preview; }
    QCheckBox* uriBox() const { return m_uri; }
    QCheckBox* headersBox() const { return m_headers; }
    QCheckBox* bodyBox() const { return m_body; }

    void copyCurrent() const;
    void copyAll() const;
    // All prompts in one UTF-8 file, separated by a line of dashes.
    bool saveTo(const QString& path, QString* error = nullptr) const;
    QString joined() const;

    // "Prompt 3 · 1,234 characters · 3.1 KiB"
    static QString itemText(int index, const QString& prompt);

private:
    void showCurrent();
    void saveWithDialog();

    std::vector<vorlane::HttpRecord> m_records;
    std::vector<std::string> m_uris;
    bool m_logMode = false;
    int m_responsesSkipped = 0;
    QStringList m_prompts;
    QString m_error;

    QCheckBox* m_uri = nullptr;
    QCheckBox* m_headers = nullptr;
    QCheckBox* m_body = nullptr;
    QLabel* m_source = nullptr;
    QLabel* m_message = nullptr;
    QListWidget* m_list = nullptr;
    QPlainTextEdit* m_preview = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_copyAll = nullptr;
    QPushButton* m_save = nullptr;
};

}  // namespace helmdeck
