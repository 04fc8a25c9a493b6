// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs one analysis (a capture through the dissector, or a web log) through run::run on a
// worker thread and reports to the UI thread through signals. The worker owns the table while
// it runs and hands it over with finished().

#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "model/outcome.h"
#include "model/panels.h"
#include "model/record.h"
#include "model/stats.h"

class QThread;

namespace vorlane::run {
class Cancel;
}

namespace helmdeck {

struct AnalysisRequest {
    enum Kind { Capture, Log };
    Kind kind = Capture;
    QString path;
    QString keylog;   // captures only; empty for none
    QString logType;  // logs only: the format to parse with
    // Logs: worker threads (0: every core). Captures: tshark processes on pieces of the
    // capture (0: automatic; N > 1 splits whatever the size).
    unsigned jobs = 0;
    QList<int> httpPorts;  // captures only: further TCP ports decoded as HTTP
    // The store the analysis is written to as it goes; empty for none.
    QString storePath;
    // Records per store transaction (0: the store's default). Whatever waits is committed
    // after a short pause too, so the table shows the rows of a slow run soon.
    std::size_t storeBatch = 0;
};

// Live counts of a run.
struct AnalysisCounts {
    quint64 lines = 0;    // dissector output lines, or log lines
    quint64 records = 0;  // records made (captures)
    quint64 failedLines = 0;
    quint64 bytesRead = 0;   // logs: bytes of the lines counted so far
    quint64 bytesTotal = 0;  // logs: the file's size; 0 for a capture
};

struct AnalysisResult {
    AnalysisRequest request;
    std::shared_ptr<vorlane::UrlTable> table;
    std::shared_ptr<vorlane::Panels> panels;      // logs only: filled in the same pass
    std::shared_ptr<vorlane::AttackLog> attacks;  // what answered the flagged requests
    vorlane::SessionListPtr sessions;             // captures only
    std::optional<vorlane::GlobalStats> totals;  // "_global_stats" of a log; computed for a capture
    AnalysisCounts counts;
    quint64 requests = 0, responses = 0;
    quint64 skippedLines = 0;  // log lines the format's pattern did not match
    quint64 skippedLineNumber = 0;
    QString firstSkippedLine;
    bool logTypeParsed = true;  // false when no parser serves the chosen log type
    QStringList lineErrors;     // the first failures, each naming its line
    unsigned jobs = 0;          // logs: worker threads the run used
    // Captures: the tshark processes that read the capture at once, and why it was not cut
    // into pieces when it could have gained ("" otherwise).
    unsigned dissectors = 1;
    QString unsplitReason;
    bool cancelled = false;
    bool failed = false;
    QString error;  // why the run failed
    qint64 elapsedMs = 0;
    QString storePath;   // the finished store of the analysis; empty when none was finished
    QString storeError;  // why the store was given up; the analysis itself is unharmed
};

class AnalysisRunner : public QObject {
    Q_OBJECT

public:
    explicit AnalysisRunner(QObject* parent = nullptr);
    ~AnalysisRunner() override;  // cancels a run and waits for its thread

    bool isRunning() const { return m_thread != nullptr; }

public slots:
    // Starts a run; a run still going is cancelled first and its late signals are dropped.
    void start(const AnalysisRequest& request);
    // Stops the dissector or the log reader; the run ends with what it counted so far.
    void cancel();
    // Blocks until the current run has finished and its finished() was delivered.
    bool waitForFinished(int timeoutMs = 30000);

signals:
    void started(const helmdeck::AnalysisRequest& request);
    // total 0 means the amount of work is unknown (a busy bar).
    void progress(quint64 done, quint64 total);
    void countsChanged(const helmdeck::AnalysisCounts& counts);
    void recordsReady(std::shared_ptr<std::vector<vorlane::HttpRecord>> records);
    // The store holds the first `records` records of the run: a reader of its own sees them.
    void storeCommitted(quint64 records);
    // The store was given up (the run goes on); what it committed is still readable.
    void storeFailed(const QString& error);
    // The finished store is about to be closed: readers of it let go now, so the store ends
    // as one file (the last connection folds and removes its write-ahead log).
    void storeClosing();
    void finished(const helmdeck::AnalysisResult& result);

private:
    void stopThread();

    QThread* m_thread = nullptr;
    // Shared with the worker's run, which ends the dissector itself once it is set.
    std::shared_ptr<vorlane::run::Cancel> m_cancel;
    quint64 m_generation = 0;
};

}  // namespace helmdeck

Q_DECLARE_METATYPE(helmdeck::AnalysisRequest)
Q_DECLARE_METATYPE(helmdeck::AnalysisCounts)
Q_DECLARE_METATYPE(helmdeck::AnalysisResult)
