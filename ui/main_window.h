// SPDX-License-Identifier: Apache-2.0
#pragma once
// helmdeck: the main window of the desktop tool.

#include <deque>

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include "ui/analysis_runner.h"

class QAction;
class QDialog;
class QLabel;
class QMenu;

class QProgressBar;
class QTabWidget;
class QTableView;
class QToolButton;

namespace helmdeck {

class AttackersPage;
class ChartsView;
class PanelsView;
class FindingsPage;
class HistoryPanel;
class RequestsPage;
class StatisticsPage;
class SummaryPanel;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum Tab {
        RequestsTab,
        StatisticsTab,
        FindingsTab,
        ChartsTab,
        SummaryTab,
        HistoryTab,
        PanelsTab
    };

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    QTableView* requestView() const;
    RequestsPage* requestsPage() const { return m_requests; }
    StatisticsPage* statisticsPage() const { return m_statistics; }
    FindingsPage* findingsPage() const { return m_findings; }
    SummaryPanel* summaryPanel() const { return m_summary; }
    HistoryPanel* historyPanel() const { return m_history; }
    ChartsView* chartsView() const { return m_charts; }
    PanelsView* panelsView() const { return m_panels; }
    AttackersPage* attackersPage() const { return m_attackers; }
    QTabWidget* tabs() const { return m_tabs; }
    AnalysisRunner* runner() const { return m_runner; }
    // The message of the last failed run, still shown or already closed.
    QString lastError() const { return m_lastError; }
    QMessageBox* errorBox() const { return m_errorBox; }

public slots:
    // What the open dialogs, the recent-files menu and a drop end in.
    void analyseCapture(const QString& capturePath, const QString& keylogPath = {});
    void analyseLog(const QString& logPath, const QString& logType);
    // Open a dialog, pre-filled where a path is given.
    void openCapture(const QString& capturePath = {}, const QString& keylogPath = {});
    void openLog(const QString& logPath = {});
    void cancelAnalysis();
    // Writes the URL statistics of the last run as JSON (the dialog asks where when `path` is
    // empty). Returns false and says why when there is nothing to export or the file fails.
    bool exportStatistics(const QString& path = {});
    void copySelection();
    // The analysis report of the last run as one HTML file, or as PDF where Qt writes PDF
    // (the dialog asks where when `path` is empty). False, with the reason shown, on failure.
    bool exportHtmlReport(const QString& path = {});
    bool exportPdfReport(const QString& path = {});
    // Prompts for the selected requests, or for the URIs of a log analysis.
    void showPrompts();
    // Opens the replay dialog for the current request; nullptr when it cannot be replayed.
    QDialog* replayCurrent();
    void saveCarvedFilesOfCurrent();
    void showAbout();
    // Opens a saved analysis (the dialog asks which when `path` is empty): its records,
    // tables, findings and summary, without running anything. False, with the reason shown,
    // for a file that is no readable store.
    bool openAnalysis(const QString& path = {});
    // Saves the last analysis as one store file (the dialog asks where when `path` is empty).
    bool saveAnalysis(const QString& path = {});

public:
    // The store the request table pages from; empty while it shows the memory table.
    QString currentStorePath() const { return m_storePath; }

public:
    // The About box's text: version, licence, the geolocation data's credit and the rules.
    static QString aboutText();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildActions();
    void buildMenus();
    void buildStatusBar();
    void restoreSettings();
    void addRecent(const QString& kind, const QString& path, const QString& extra);
    void rebuildRecentMenu();
    void addRecentAnalysis(const QString& path);
    void rebuildRecentAnalysesMenu();
    bool showStoreOf(const QString& path, QString* error);
    // The store of an analysis of `input` by the settings; says so when the chosen folder
    // cannot be written and the data folder is used instead.
    QString storePathFor(const QString& input);
    void setRunning(bool running, bool cancellable);

    void onStarted(const AnalysisRequest& request);
    void onRecords(const std::shared_ptr<std::vector<vorlane::HttpRecord>>& records);
    void onStoreCommitted(quint64 records);
    void onStoreFailed(const QString& error);
    void onStoreClosing();
    // The run's store cannot be followed: the table goes back to memory with what the store
    // committed and the records still on their way.
    void followInMemory();
    void onCounts(const AnalysisCounts& counts);
    void onProgress(quint64 done, quint64 total);
    void onFinished(const AnalysisResult& result);
    void recordHistory(const QString& action, const QString& file, const QString& status);
    void showError(const QString& title, const QString& text);
    bool exportReport(bool pdf, const QString& path);
    void updateRecordActions(const vorlane::HttpRecord* record);
    void updatePromptAction();

    AnalysisRunner* m_runner = nullptr;
    QTabWidget* m_tabs = nullptr;
    RequestsPage* m_requests = nullptr;
    StatisticsPage* m_statistics = nullptr;
    FindingsPage* m_findings = nullptr;
    SummaryPanel* m_summary = nullptr;
    HistoryPanel* m_history = nullptr;
    ChartsView* m_charts = nullptr;
    PanelsView* m_panels = nullptr;
    AttackersPage* m_attackers = nullptr;

    QAction* m_openCapture = nullptr;
    QAction* m_openLog = nullptr;
    QAction* m_cancel = nullptr;
    QAction* m_copy = nullptr;
    QAction* m_export = nullptr;
    QAction* m_find = nullptr;
    QAction* m_exportHtml = nullptr;
    QAction* m_exportPdf = nullptr;
    QAction* m_prompts = nullptr;
    QAction* m_replay = nullptr;
    QAction* m_carve = nullptr;
    QAction* m_about = nullptr;
    QMenu* m_recentMenu = nullptr;
    QMenu* m_recentAnalysesMenu = nullptr;
    QAction* m_openAnalysis = nullptr;
    QAction* m_saveAnalysis = nullptr;
    QAction* m_storeSetting = nullptr;
    QString m_storePath;              // the store behind the request table, if any
    QAction* m_storeFolders[3] = {};  // the store's folder: working, beside the input, data
    // While a run writes its store, the table pages from it and only the records not yet
    // committed stay here (m_tailStart: the records before the first of them).
    QString m_liveStore;
    std::deque<vorlane::HttpRecord> m_tail;
    quint64 m_tailStart = 0;
    quint64 m_committed = 0;

    QLabel* m_status = nullptr;
    QLabel* m_counts = nullptr;
    QProgressBar* m_progress = nullptr;
    QToolButton* m_cancelButton = nullptr;
    QPointer<QMessageBox> m_errorBox;
    QString m_lastError;
    AnalysisResult m_last;    // the last finished run, for export
    bool m_logShown = false;  // the current or last run is a log
};

}  // namespace helmdeck
