// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two open dialogs: a capture with an optional TLS key-log, and a web log with its format.

#include <optional>

#include <QDialog>
#include <QFutureWatcher>
#include <QList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace helmdeck {

class OpenCaptureDialog : public QDialog {
    Q_OBJECT

public:
    explicit OpenCaptureDialog(QWidget* parent = nullptr);

    void setCapturePath(const QString& path);
    void setKeylogPath(const QString& path);
    QString capturePath() const;
    QString keylogPath() const;  // empty when none is given
    // Further TCP ports to decode as HTTP, as typed ("8000, 8081"); stored when accepted.
    QString httpPortsText() const;
    void setHttpPortsText(const QString& text);
    // tshark processes run at once on pieces of the capture (0: automatic); stored when
    // accepted.
    unsigned jobs() const;
    void setJobs(unsigned jobs);
    void accept() override;

private:
    void updateOk();

    QLineEdit* m_capture = nullptr;
    QLineEdit* m_keylog = nullptr;
    QLineEdit* m_httpPorts = nullptr;
    QSpinBox* m_jobs = nullptr;
    QPushButton* m_ok = nullptr;
};

class OpenLogDialog : public QDialog {
    Q_OBJECT

public:
    explicit OpenLogDialog(QWidget* parent = nullptr);

    // Sets the file and guesses its format on a worker; the newest request wins.
    void setLogPath(const QString& path);
    QString logPath() const;
    QString logType() const;
    void setLogType(const QString& type);
    // Worker threads for the run (0: every core); stored in the settings when accepted.
    unsigned jobs() const;
    void setJobs(unsigned jobs);
    void accept() override;
    // The format the guesser proposed for the current file ("" while guessing).
    QString guessedType() const { return m_guessed; }
    // Waits until the guess for the current file is in (for tests and scripts).
    bool waitForGuess(int timeoutMs = 10000);

signals:
    void guessed(const QString& type);

private:
    struct Guess {
        QString path, type, error;
        quint64 generation = 0;
    };
    void startGuess();
    void guessDone();

    QLineEdit* m_path = nullptr;
    QComboBox* m_type = nullptr;
    QSpinBox* m_jobs = nullptr;
    QLabel* m_guessLabel = nullptr;
    QPushButton* m_ok = nullptr;
    QFutureWatcher<Guess> m_watcher;
    quint64 m_generation = 0;
    QString m_guessed;
    bool m_pending = false;
};

// Worker threads for log runs, kept in the settings; 0 means every core.
unsigned logJobsSetting();
// The ports of a text such as "8000, 8081"; nothing when a part is not a port from 1 to 65535.
std::optional<QList<int>> parseHttpPorts(const QString& text);
// The further HTTP ports of capture runs, kept with QSettings.
QList<int> httpPortsSetting();
void setHttpPortsSetting(const QList<int>& ports);
void setLogJobsSetting(unsigned jobs);
// tshark processes run at once on pieces of a capture, kept in the settings. 0 (automatic):
// the cores, at most 8, on captures large enough to gain; N > 1 splits every capture in N.
unsigned captureJobsSetting();
void setCaptureJobsSetting(unsigned jobs);

// The format names the window offers: the catalogue's, then "unknown".
QStringList logTypeNames();

}  // namespace helmdeck
