// SPDX-License-Identifier: Apache-2.0
#pragma once
// Prompts for a language-model review: of the selected requests (with the URI, header and body
// flags) or of the URIs of a log analysis, listed with their sizes, copied or saved; and, after
// the analyst confirms it, sent to the language model of config.yaml's "review:" key, each answer
// streamed into the pane beside its prompt.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QFutureWatcher>
#include <QStringList>

#include "model/record.h"
#include "review/quillon.h"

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

    // The review settings come from this file (the window's config.yaml unless set).
    void setConfigPath(const QString& path) { m_configPath = path; }
    void setReviewOptions(const vorlane::quillon::Options& options) { m_options = options; }
    // Where the answers of each send are kept (JSON Lines, replaced per send); empty: nowhere.
    void setAnswersPath(const QString& path) { m_answersPath = path; }
    QString answersPath() const { return m_answersPath; }

    // What the analyst confirms before anything is sent: host, prompts, characters. Empty, with
    // the reason shown, when the review is off or its settings cannot be read.
    QString confirmationText();
    // The button's flow: the confirmation, then sendConfirmed.
    void sendToModel();
    // Sends without asking again; false (nothing sent, the reason shown) when the review is off,
    // there are no prompts or a send is under way.
    bool sendConfirmed();
    void cancelSending();
    bool isSending() const { return m_watcher.isRunning(); }

    // The answer (streamed so far, or the failure) of prompt `index`.
    QString answerText(int index) const { return m_answers.value(index); }
    QPlainTextEdit* answerView() const { return m_answerView; }
    QLabel* messageLabel() const { return m_message; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* cancelButton() const { return m_cancel; }
    void copyAnswer() const;
    // Every answer of the last send, one JSON line each (as vorlane-cli review prints them).
    bool saveAnswersTo(const QString& path, QString* error = nullptr) const;

    ~PromptDialog() override;
    void done(int result) override;

signals:
    // A send ended: the endpoint's host and the outcome ("3/3 成功" or what failed).
    void reviewFinished(const QString& host, const QString& outcome);
    void answerChanged(int index);

private:
    void showCurrent();
    void saveWithDialog();
    void saveAnswersWithDialog();
    bool loadReviewSettings();
    void appendDelta(quint64 generation, int index, const QString& delta);
    void sendingEnded();
    void updateButtons();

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

    QString m_configPath;
    QString m_answersPath;
    vorlane::quillon::Settings m_settings;
    vorlane::quillon::Options m_options;
    QString m_host;
    std::vector<std::string> m_sent;  // the prompts of the last send
    std::vector<vorlane::quillon::Answer> m_results;
    QStringList m_answers;
    std::shared_ptr<std::atomic<bool>> m_cancelFlag;
    quint64 m_generation = 0;
    quint64 m_endedGeneration = 0;
    QFutureWatcher<std::vector<vorlane::quillon::Answer>> m_watcher;
    QPlainTextEdit* m_answerView = nullptr;
    QPushButton* m_send = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_copyAnswer = nullptr;
    QPushButton* m_saveAnswers = nullptr;
};

}  // namespace helmdeck
