// SPDX-License-Identifier: Apache-2.0
#include "ui/main_window.h"

#include <filesystem>
#include <ostream>
#include <streambuf>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include "capture/tarvik.h"
#include "collab/corvane.h"
#include "model/json.h"
#include "model/json_stream.h"
#include "reporting/report.h"
#include "store/vorlane_store.h"
#include "ui/analysis_store.h"
#include "ui/attackers_view.h"
#include "ui/carve_actions.h"
#include "ui/charts_view.h"
#include "ui/findings_model.h"
#include "ui/history_panel.h"
#include "ui/open_dialogs.h"
#include "ui/pages.h"
#include "ui/panels_view.h"
#include "ui/prompt_dialog.h"
#include "ui/record_view.h"
#include "ui/replay_dialog.h"
#include "ui/report_export.h"
#include "ui/request_model.h"
#include "ui/review_settings.h"
#include "ui/store_request_model.h"
#include "ui/summary_panel.h"
#include "ui/time_zone.h"
#include "ui/url_tree_model.h"

namespace helmdeck {
namespace {

// A std::ostream's buffer over a QIODevice, for the library's stream writers.
class DeviceStream : public std::streambuf {
public:
    explicit DeviceStream(QIODevice& device) : m_device(device) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return m_device.write(s, qint64(n)) == qint64(n) ? n : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return m_device.write(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    QIODevice& m_device;
};

constexpr int recentLimit = 10;
// The bar appears only for runs that take a noticeable time.
constexpr int progressDelayMs = 500;
constexpr int progressSteps = 1000;
const QString recentKey = QStringLiteral("recent/files");
const QString recentAnalysesKey = QStringLiteral("recent/analyses");
const QString captureKind = QStringLiteral("capture");
const QString logKind = QStringLiteral("log");

bool looksLikeCapture(const QString& path) {
    const QString s = QFileInfo(path).suffix().toLower();
    return s == QLatin1String("pcap") || s == QLatin1String("pcapng") ||
           s == QLatin1String("cap") || s == QLatin1String("ntar");
}

bool looksLikeKeylog(const QString& path) {
    const QString s = QFileInfo(path).suffix().toLower();
    return s == QLatin1String("keys") || s == QLatin1String("keylog") ||
           QFileInfo(path).fileName().toLower().contains(QLatin1String("keylog"));
}

QString number(quint64 n) {
    return QLocale().toString(n);
}

// Qt's PDF writer is probed once: the action stays hidden where it cannot write.
bool pdfAvailable() {
    static const bool available = pdfExportAvailable();
    return available;
}

vorlane::report::ReportOptions reportOptions(const AnalysisResult& r) {
    vorlane::report::ReportOptions o;
    o.time_zone = displayTimeZone();
    const bool log = r.request.kind == AnalysisRequest::Log;
    o.source_kind = log ? "log" : "capture";
    o.source_path = r.request.path.toStdString();
    if (log)
        o.source_detail = r.request.logType.toStdString();
    else  // the window keeps the records in its table model, not for the report
        o.record_counts = vorlane::report::ReportOptions::RecordCounts{
            static_cast<std::int64_t>(r.requests), static_cast<std::int64_t>(r.responses)};
    if (r.attacks && r.attacks->settled)
        o.attacks = r.attacks.get();
    return o;
}

std::vector<std::string> presentUris(const vorlane::UrlTable& table) {
    std::vector<std::string> uris;
    uris.reserve(table.urls.size());
    for (const auto& [key, entry] : table.urls) {
        if (key)
            uris.push_back(*key);
    }
    return uris;
}

bool hasBody(const vorlane::HttpRecord& r) {
    return r.file_data && !r.file_data->empty();
}

// The first line of an answer, short enough for a history cell.
QString firstLine(const QString& text) {
    QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.size() > 200)
        line = line.left(200) + QStringLiteral("…");
    return line;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(tr("Vorlane — Web 流量安全审查"));
    setAcceptDrops(true);
    resize(1280, 800);

    m_runner = new AnalysisRunner(this);
    m_requests = new RequestsPage(this);
    m_statistics = new StatisticsPage(this);
    m_findings = new FindingsPage(this);
    m_summary = new SummaryPanel(this);
    m_history = new HistoryPanel(this);
    m_charts = new ChartsView(this);
    m_charts->setObjectName(QStringLiteral("charts"));

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(m_requests, tr("请求"));
    m_tabs->addTab(m_statistics, tr("URL 统计"));
    m_tabs->addTab(m_findings, tr("安全发现"));
    m_tabs->addTab(m_charts, tr("图表"));
    m_tabs->addTab(m_summary, tr("汇总"));
    m_tabs->addTab(m_history, tr("操作历史"));
    m_panels = new PanelsView(this);
    m_tabs->addTab(m_panels, tr("洞察面板"));
    m_attackers = new AttackersPage(this);
    m_tabs->addTab(m_attackers, tr("攻击者"));
    setCentralWidget(m_tabs);

    buildActions();
    buildMenus();
    buildStatusBar();

    connect(m_runner, &AnalysisRunner::started, this, &MainWindow::onStarted);
    connect(m_runner, &AnalysisRunner::recordsReady, this, &MainWindow::onRecords);
    connect(m_runner, &AnalysisRunner::storeCommitted, this, &MainWindow::onStoreCommitted);
    connect(m_runner, &AnalysisRunner::storeFailed, this, &MainWindow::onStoreFailed);
    connect(m_runner, &AnalysisRunner::storeClosing, this, &MainWindow::onStoreClosing);
    connect(m_runner, &AnalysisRunner::countsChanged, this, &MainWindow::onCounts);
    connect(m_runner, &AnalysisRunner::progress, this, &MainWindow::onProgress);
    connect(m_runner, &AnalysisRunner::finished, this, &MainWindow::onFinished);
    connect(m_requests, &RequestsPage::currentRecordChanged, this,
            &MainWindow::updateRecordActions);
    connect(m_requests, &RequestsPage::selectionChanged, this, &MainWindow::updatePromptAction);
    m_requests->setRecordActions({m_replay, m_carve});

    QString error;
    if (!m_history->reload(&error))
        m_status->setText(tr("无法读取操作历史：%1").arg(error));
    restoreSettings();
    setRunning(false, false);
    updateRecordActions(nullptr);
    updatePromptAction();
}

MainWindow::~MainWindow() = default;

QTableView* MainWindow::requestView() const {
    return m_requests->view();
}

void MainWindow::buildActions() {
    QStyle* s = style();
    m_openCapture =
        new QAction(s->standardIcon(QStyle::SP_DialogOpenButton), tr("打开抓包文件(&C)…"), this);
    m_openCapture->setObjectName(QStringLiteral("openCaptureAction"));
    m_openCapture->setShortcut(QKeySequence::Open);
    m_openCapture->setToolTip(tr("分析抓包文件，可附带 TLS 密钥日志（Ctrl+O）"));
    connect(m_openCapture, &QAction::triggered, this, [this] { openCapture(); });

    m_openLog = new QAction(s->standardIcon(QStyle::SP_FileDialogDetailedView),
                            tr("打开日志文件(&L)…"), this);
    m_openLog->setObjectName(QStringLiteral("openLogAction"));
    m_openLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    m_openLog->setToolTip(tr("分析 Web 访问日志（Ctrl+L）"));
    connect(m_openLog, &QAction::triggered, this, [this] { openLog(); });

    m_cancel = new QAction(s->standardIcon(QStyle::SP_BrowserStop), tr("取消分析(&X)"), this);
    m_cancel->setObjectName(QStringLiteral("cancelAction"));
    m_cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    m_cancel->setToolTip(tr("停止分析，保留已统计的内容（Esc）"));
    connect(m_cancel, &QAction::triggered, this, &MainWindow::cancelAnalysis);

    m_copy = new QAction(tr("复制选中行(&C)"), this);
    m_copy->setObjectName(QStringLiteral("copyAction"));
    m_copy->setShortcut(QKeySequence::Copy);
    m_copy->setShortcutContext(Qt::WindowShortcut);
    connect(m_copy, &QAction::triggered, this, &MainWindow::copySelection);

    m_export =
        new QAction(s->standardIcon(QStyle::SP_DialogSaveButton), tr("导出 URL 统计(&E)…"), this);
    m_export->setObjectName(QStringLiteral("exportAction"));
    m_export->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    m_export->setToolTip(tr("把上一次分析的 URL 统计保存为 JSON（Ctrl+E）"));
    m_export->setEnabled(false);
    connect(m_export, &QAction::triggered, this, [this] { exportStatistics(); });

    m_exportHtml = new QAction(tr("报告 (HTML)…"), this);
    m_exportHtml->setObjectName(QStringLiteral("exportHtmlAction"));
    m_exportHtml->setToolTip(tr("把上一次分析的报告保存为一个 HTML 文件"));
    m_exportHtml->setEnabled(false);
    connect(m_exportHtml, &QAction::triggered, this, [this] { exportHtmlReport(); });

    m_exportPdf = new QAction(tr("报告 (PDF)…"), this);
    m_exportPdf->setObjectName(QStringLiteral("exportPdfAction"));
    m_exportPdf->setToolTip(tr("把上一次分析的报告保存为 PDF"));
    m_exportPdf->setEnabled(false);
    m_exportPdf->setVisible(pdfAvailable());
    connect(m_exportPdf, &QAction::triggered, this, [this] { exportPdfReport(); });

    m_prompts = new QAction(tr("提示词…"), this);
    m_prompts->setObjectName(QStringLiteral("promptAction"));
    m_prompts->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    m_prompts->setToolTip(tr("为选中的请求或日志的 URI 生成大模型审查提示词（Ctrl+P）"));
    connect(m_prompts, &QAction::triggered, this, &MainWindow::showPrompts);

    m_replay = new QAction(tr("重放请求…"), this);
    m_replay->setObjectName(QStringLiteral("replayAction"));
    m_replay->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_replay->setToolTip(tr("把当前请求（GET 或 POST）重新发送到服务器（Ctrl+R）"));
    connect(m_replay, &QAction::triggered, this, [this] { replayCurrent(); });

    m_carve = new QAction(tr("保存提取的文件…"), this);
    m_carve->setObjectName(QStringLiteral("carveAction"));
    m_carve->setToolTip(tr("把当前记录正文里的文件（图片、压缩包、文档、程序、脚本）保存到文件夹"));
    connect(m_carve, &QAction::triggered, this, &MainWindow::saveCarvedFilesOfCurrent);

    m_about = new QAction(tr("关于 Vorlane(&A)"), this);
    m_about->setObjectName(QStringLiteral("aboutAction"));
    m_about->setMenuRole(QAction::AboutRole);
    connect(m_about, &QAction::triggered, this, &MainWindow::showAbout);

    m_find = new QAction(tr("筛选(&F)"), this);
    m_find->setShortcut(QKeySequence::Find);
    connect(m_find, &QAction::triggered, this, [this] {
        m_tabs->setCurrentIndex(RequestsTab);
        m_requests->filterEdit()->setFocus();
        m_requests->filterEdit()->selectAll();
    });
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("文件(&F)"));
    file->addAction(m_openCapture);
    file->addAction(m_openLog);
    m_recentMenu = file->addMenu(tr("最近打开(&R)"));
    m_recentMenu->setObjectName(QStringLiteral("recentMenu"));
    file->addSeparator();
    m_openAnalysis = file->addAction(tr("打开分析(&A)…"), this, [this] { openAnalysis(); });
    m_openAnalysis->setObjectName(QStringLiteral("openAnalysisAction"));
    m_openAnalysis->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    m_openAnalysis->setToolTip(tr("打开保存的分析（.vorlane），无需重新分析"));
    m_saveAnalysis = file->addAction(tr("保存分析(&S)…"), this, [this] { saveAnalysis(); });
    m_saveAnalysis->setObjectName(QStringLiteral("saveAnalysisAction"));
    m_saveAnalysis->setShortcut(QKeySequence::Save);
    m_saveAnalysis->setToolTip(tr("把上一次分析保存为一个 .vorlane 文件"));
    m_saveAnalysis->setEnabled(false);
    m_recentAnalysesMenu = file->addMenu(tr("最近的分析(&Y)"));
    m_recentAnalysesMenu->setObjectName(QStringLiteral("recentAnalysesMenu"));
    m_storeSetting = file->addAction(tr("分析时写入分析库"));
    m_storeSetting->setObjectName(QStringLiteral("storeSettingAction"));
    m_storeSetting->setCheckable(true);
    m_storeSetting->setChecked(storeAnalysesSetting());
    m_storeSetting->setToolTip(
        tr("把每次分析写入 .vorlane "
           "文件（位置见“分析库位置”），请求表在分析时和分析后都从中分页读取"));
    connect(m_storeSetting, &QAction::toggled, this, [](bool on) { setStoreAnalysesSetting(on); });
    QMenu* folders = file->addMenu(tr("分析库位置"));
    folders->setObjectName(QStringLiteral("storeFolderMenu"));
    auto* folderGroup = new QActionGroup(this);
    const std::pair<StoreFolder, QString> choices[] = {
        {StoreFolder::Working, tr("工作文件夹")},
        {StoreFolder::BesideInput, tr("输入文件旁")},
        {StoreFolder::AppData, tr("应用数据文件夹")}};
    for (const auto& choice : choices) {
        const StoreFolder folder = choice.first;
        QAction* a = folders->addAction(choice.second);
        a->setCheckable(true);
        a->setChecked(storeFolderSetting() == folder);
        folderGroup->addAction(a);
        connect(a, &QAction::triggered, this, [folder] { setStoreFolderSetting(folder); });
        m_storeFolders[static_cast<int>(folder)] = a;
    }
    m_storeFolders[0]->setObjectName(QStringLiteral("storeFolderWorking"));
    m_storeFolders[1]->setObjectName(QStringLiteral("storeFolderBesideInput"));
    m_storeFolders[2]->setObjectName(QStringLiteral("storeFolderData"));
    file->addSeparator();
    QAction* quit = file->addAction(tr("退出(&Q)"), this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);

    QMenu* exports = new QMenu(tr("导出(&X)"), file);
    exports->setObjectName(QStringLiteral("exportMenu"));
    exports->addAction(m_export);
    exports->addAction(m_exportHtml);
    exports->addAction(m_exportPdf);
    file->insertAction(m_recentMenu->menuAction(), exports->menuAction());
    file->insertSeparator(m_recentMenu->menuAction());

    QMenu* edit = menuBar()->addMenu(tr("编辑(&E)"));
    edit->addAction(m_copy);
    edit->addAction(m_find);

    QMenu* analysis = menuBar()->addMenu(tr("分析(&A)"));
    analysis->addAction(m_cancel);

    QMenu* tools = menuBar()->addMenu(tr("工具(&T)"));
    tools->setObjectName(QStringLiteral("toolsMenu"));
    tools->addAction(m_prompts);
    tools->addAction(m_replay);
    tools->addAction(m_carve);
    tools->addSeparator();
    QAction* reviewSettings = tools->addAction(tr("模型设置(&M)…"), this, [this] {
        ReviewSettingsDialog dialog(this);
        dialog.exec();
    });
    reviewSettings->setObjectName(QStringLiteral("reviewSettingsAction"));

    QMenu* view = menuBar()->addMenu(tr("视图(&V)"));
    for (int i = 0; i < m_tabs->count(); ++i) {
        QAction* a =
            view->addAction(m_tabs->tabText(i), this, [this, i] { m_tabs->setCurrentIndex(i); });
        a->setShortcut(QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_1 + i)));
    }
    view->addSeparator();
    QAction* zone = view->addAction(tr("显示时区(&Z)…"), this, [this] {
        TimeZoneDialog dialog(this);
        dialog.exec();
    });
    zone->setObjectName(QStringLiteral("timeZoneAction"));

    QMenu* help = menuBar()->addMenu(tr("帮助(&H)"));
    help->addAction(m_about);

    QToolBar* bar = addToolBar(tr("主工具栏"));
    bar->setObjectName(QStringLiteral("mainToolBar"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->addAction(m_openCapture);
    bar->addAction(m_openLog);
    bar->addSeparator();
    bar->addAction(m_cancel);
    bar->addAction(m_export);
    bar->addAction(m_prompts);
    rebuildRecentMenu();
    rebuildRecentAnalysesMenu();
}

void MainWindow::buildStatusBar() {
    m_status = new QLabel(tr("就绪：打开抓包文件或日志文件，或把文件拖到窗口上"), this);
    m_status->setObjectName(QStringLiteral("statusText"));
    m_status->setTextFormat(Qt::PlainText);  // file names and errors come from outside
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("liveCounts"));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setMaximumWidth(220);
    m_progress->setTextVisible(false);
    m_progress->hide();
    m_cancelButton = new QToolButton(this);
    m_cancelButton->setDefaultAction(m_cancel);
    m_cancelButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_cancelButton->hide();
    statusBar()->addWidget(m_status, 1);
    statusBar()->addPermanentWidget(m_counts);
    statusBar()->addPermanentWidget(m_progress);
    statusBar()->addPermanentWidget(m_cancelButton);
}

void MainWindow::restoreSettings() {
    QSettings settings;
    restoreGeometry(settings.value(QStringLiteral("window/geometry")).toByteArray());
    restoreState(settings.value(QStringLiteral("window/state")).toByteArray());
    m_requests->detail()->setShowStored(
        settings.value(QStringLiteral("detail/showStored"), false).toBool());
    m_requests->view()->horizontalHeader()->restoreState(
        settings.value(QStringLiteral("requests/header")).toByteArray());
    if (auto* split = m_requests->findChild<QSplitter*>(QStringLiteral("requestSplitter")))
        split->restoreState(settings.value(QStringLiteral("requests/splitter")).toByteArray());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QSettings settings;
    settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("window/state"), saveState());
    settings.setValue(QStringLiteral("detail/showStored"), m_requests->detail()->showStored());
    settings.setValue(QStringLiteral("requests/header"),
                      m_requests->view()->horizontalHeader()->saveState());
    if (auto* split = m_requests->findChild<QSplitter*>(QStringLiteral("requestSplitter")))
        settings.setValue(QStringLiteral("requests/splitter"), split->saveState());
    m_runner->cancel();
    QMainWindow::closeEvent(event);
}

void MainWindow::addRecent(const QString& kind, const QString& path, const QString& extra) {
    QSettings settings;
    QStringList recent = settings.value(recentKey).toStringList();
    const QString entry =
        kind + QLatin1Char('\t') + QFileInfo(path).absoluteFilePath() + QLatin1Char('\t') + extra;
    recent.removeAll(entry);
    recent.prepend(entry);
    while (recent.size() > recentLimit)
        recent.removeLast();
    settings.setValue(recentKey, recent);
    rebuildRecentMenu();
}

void MainWindow::rebuildRecentMenu() {
    m_recentMenu->clear();
    const QStringList recent = QSettings().value(recentKey).toStringList();
    int n = 0;
    for (const QString& entry : recent) {
        const QStringList parts = entry.split(QLatin1Char('\t'));
        if (parts.size() != 3)
            continue;
        const QString& kind = parts[0];
        const QString& path = parts[1];
        const QString& extra = parts[2];
        QString label = QStringLiteral("&%1 %2").arg(++n % 10).arg(QFileInfo(path).fileName());
        if (kind == logKind)
            label += tr("（日志，%1）").arg(extra);
        else if (!extra.isEmpty())
            label += tr("（含密钥日志）");
        QAction* a = m_recentMenu->addAction(label);
        a->setToolTip(path);
        a->setStatusTip(path);
        connect(a, &QAction::triggered, this, [this, kind, path, extra] {
            if (kind == logKind)
                analyseLog(path, extra);
            else
                analyseCapture(path, extra);
        });
    }
    if (recent.isEmpty()) {
        m_recentMenu->addAction(tr("（无）"))->setEnabled(false);
        return;
    }
    m_recentMenu->addSeparator();
    m_recentMenu->addAction(tr("清除列表"), this, [this] {
        QSettings().remove(recentKey);
        rebuildRecentMenu();
    });
}

bool MainWindow::showStoreOf(const QString& path, QString* error) {
    try {
        auto reader = std::make_shared<const vorlane::store::Reader>(path.toStdString());
        m_requests->showStore(std::move(reader));
        m_storePath = path;
        return true;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
}

bool MainWindow::openAnalysis(const QString& chosen) {
    if (m_runner->isRunning()) {
        statusBar()->showMessage(tr("请先取消或等待当前分析结束"), 5000);
        return false;
    }
    QString path = chosen;
    if (path.isEmpty()) {
        path = QFileDialog::getOpenFileName(this, tr("打开分析"), QString(),
                                            tr("Vorlane 分析 (*.vorlane);;所有文件 (*)"));
        if (path.isEmpty())
            return false;
    }
    AnalysisResult r;
    std::shared_ptr<const vorlane::store::Reader> reader;
    std::vector<vorlane::HttpRecord> bodies;  // the records with body findings
    try {
        reader = std::make_shared<const vorlane::store::Reader>(path.toStdString());
        r = resultFromStore(*reader);
        bodies = reader->body_findings();
    } catch (const std::exception& e) {
        recordHistory(tr("打开分析"), path, tr("失败：%1").arg(QString::fromUtf8(e.what())));
        showError(tr("无法打开分析"), QString::fromUtf8(e.what()));
        return false;
    }
    const bool log = r.request.kind == AnalysisRequest::Log;
    m_last = r;
    m_logShown = log;
    const bool exportable = r.table && !r.table->urls.empty();
    m_export->setEnabled(exportable);
    m_exportHtml->setEnabled(exportable);
    m_exportPdf->setEnabled(exportable);
    m_saveAnalysis->setEnabled(true);
    m_charts->clear();
    if (r.table)
        m_charts->setTable(*r.table);
    m_requests->setNotice(log ? tr("Web 日志按路径和客户端统计，不产生单条请求记录："
                                   "请查看“URL 统计”“安全发现”和“汇总”。")
                              : QString());
    const bool complete = reader->complete();
    m_requests->showStore(std::move(reader));
    m_storePath = path;
    m_statistics->model()->setTable(r.table);
    m_findings->model()->setTable(r.table, r.attacks);
    m_findings->model()->clearBodyFindings();
    m_findings->model()->addBodyFindings(bodies);
    m_findings->refreshChoices();
    m_attackers->showAttacks(r.attacks);
    m_summary->showResult(r);
    m_panels->showPanels(log ? r.panels.get() : nullptr);
    m_counts->clear();
    QString status = complete ? tr("已打开分析：%1 条记录，%2 个 URL")
                                    .arg(number(m_requests->table()->totalCount()),
                                         number(r.table ? r.table->urls.size() : 0))
                              : tr("已打开未完成的分析（写入它的分析没有结束）：%1 条记录")
                                    .arg(number(m_requests->table()->totalCount()));
    m_status->setText(QFileInfo(path).fileName() + QStringLiteral(" — ") + status);
    recordHistory(tr("打开分析"), path, status);
    addRecentAnalysis(path);
    m_tabs->setCurrentIndex(log ? StatisticsTab : RequestsTab);
    updatePromptAction();
    return true;
}

bool MainWindow::saveAnalysis(const QString& chosen) {
    if (!m_last.table || m_runner->isRunning())
        return false;
    QString path = chosen;
    if (path.isEmpty()) {
        const QString suggested =
            QFileInfo(m_last.request.path).completeBaseName() + QStringLiteral(".vorlane");
        path = QFileDialog::getSaveFileName(this, tr("保存分析"), suggested,
                                            tr("Vorlane 分析 (*.vorlane);;所有文件 (*)"));
        if (path.isEmpty())
            return false;
    }
    const QString target = QFileInfo(path).absoluteFilePath();
    QString error;
    // Never over an input or the store being read.
    for (const QString& other : {m_last.request.path, m_last.request.keylog, m_storePath}) {
        if (!other.isEmpty() && QFileInfo(other).absoluteFilePath() == target)
            error = tr("%1 是这次分析自己的文件，不能覆盖").arg(path);
    }
    // Written beside the target and renamed over it: a failed save leaves an older file whole.
    const QString part = path + QStringLiteral(".part");
    if (error.isEmpty()) {
        try {
            if (!m_storePath.isEmpty()) {
                QFile::remove(part);
                if (!QFile::copy(m_storePath, part))
                    throw vorlane::store::StoreError(path.toStdString() + ": cannot write");
            } else {
                writeStore(part, m_last, m_requests->model()->records());
            }
            std::error_code ec;
            std::filesystem::rename(part.toStdString(), path.toStdString(), ec);
            if (ec)
                throw vorlane::store::StoreError(path.toStdString() + ": " + ec.message());
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            QFile::remove(part);
        }
    }
    const QString status = error.isEmpty() ? tr("完成") : tr("失败：%1").arg(error);
    recordHistory(tr("保存分析"), path, status);
    if (!error.isEmpty()) {
        showError(tr("保存失败"), error);
        return false;
    }
    addRecentAnalysis(path);
    statusBar()->showMessage(tr("已保存到 %1").arg(path), 5000);
    return true;
}

void MainWindow::addRecentAnalysis(const QString& path) {
    QSettings settings;
    QStringList recent = settings.value(recentAnalysesKey).toStringList();
    const QString entry = QFileInfo(path).absoluteFilePath();
    recent.removeAll(entry);
    recent.prepend(entry);
    while (recent.size() > recentLimit)
        recent.removeLast();
    settings.setValue(recentAnalysesKey, recent);
    rebuildRecentAnalysesMenu();
}

void MainWindow::rebuildRecentAnalysesMenu() {
    m_recentAnalysesMenu->clear();
    const QStringList recent = QSettings().value(recentAnalysesKey).toStringList();
    int n = 0;
    for (const QString& path : recent) {
        QAction* a = m_recentAnalysesMenu->addAction(
            QStringLiteral("&%1 %2").arg(++n % 10).arg(QFileInfo(path).fileName()));
        a->setToolTip(path);
        a->setStatusTip(path);
        connect(a, &QAction::triggered, this, [this, path] { openAnalysis(path); });
    }
    if (recent.isEmpty()) {
        m_recentAnalysesMenu->addAction(tr("（无）"))->setEnabled(false);
        return;
    }
    m_recentAnalysesMenu->addSeparator();
    m_recentAnalysesMenu->addAction(tr("清除列表"), this, [this] {
        QSettings().remove(recentAnalysesKey);
        rebuildRecentAnalysesMenu();
    });
}

void MainWindow::openCapture(const QString& capturePath, const QString& keylogPath) {
    OpenCaptureDialog dialog(this);
    dialog.setCapturePath(capturePath);
    dialog.setKeylogPath(keylogPath);
    if (dialog.exec() == QDialog::Accepted)
        analyseCapture(dialog.capturePath(), dialog.keylogPath());
}

void MainWindow::openLog(const QString& logPath) {
    OpenLogDialog dialog(this);
    dialog.setLogPath(logPath);
    if (dialog.exec() == QDialog::Accepted)
        analyseLog(dialog.logPath(), dialog.logType());
}

QString MainWindow::storePathFor(const QString& input) {
    const StoreLocation where = storeLocation(input);
    if (where.fellBack && !where.path.isEmpty())
        statusBar()->showMessage(tr("无法写入文件夹 %1，分析库改为写入应用数据文件夹：%2")
                                     .arg(where.chosenFolder, where.path),
                                 15000);
    return where.path;
}

void MainWindow::analyseCapture(const QString& capturePath, const QString& keylogPath) {
    AnalysisRequest request;
    request.kind = AnalysisRequest::Capture;
    request.path = capturePath;
    request.keylog = keylogPath;
    request.httpPorts = httpPortsSetting();
    request.jobs = captureJobsSetting();
    if (storeAnalysesSetting())
        request.storePath = storePathFor(capturePath);
    addRecent(captureKind, capturePath, keylogPath);
    m_runner->start(request);
}

void MainWindow::analyseLog(const QString& logPath, const QString& logType) {
    AnalysisRequest request;
    request.kind = AnalysisRequest::Log;
    request.path = logPath;
    request.logType = logType;
    request.jobs = logJobsSetting();
    if (storeAnalysesSetting())
        request.storePath = storePathFor(logPath);
    addRecent(logKind, logPath, logType);
    m_runner->start(request);
}

void MainWindow::cancelAnalysis() {
    if (!m_runner->isRunning())
        return;
    m_status->setText(tr("正在取消…"));
    m_runner->cancel();
}

void MainWindow::setRunning(bool running, bool cancellable) {
    m_cancel->setEnabled(running && cancellable);
    m_cancelButton->setVisible(running && cancellable);
    if (!running)
        m_progress->hide();
}

void MainWindow::onStarted(const AnalysisRequest& request) {
    const bool capture = request.kind == AnalysisRequest::Capture;
    m_export->setEnabled(false);
    m_exportHtml->setEnabled(false);
    m_exportPdf->setEnabled(false);
    m_logShown = !capture;
    m_saveAnalysis->setEnabled(false);
    m_charts->clear();
    m_storePath.clear();
    m_liveStore = capture ? request.storePath : QString();
    m_tail.clear();
    m_tailStart = 0;
    m_committed = 0;
    m_requests->showMemory();
    m_requests->model()->clear();
    m_requests->setNotice(capture ? QString()
                                  : tr("Web 日志按路径和客户端统计，不产生单条请求记录："
                                       "请查看“URL 统计”“安全发现”和“汇总”。"));
    m_requests->detail()->setRecord(nullptr);
    m_statistics->model()->setTable(nullptr);
    m_findings->model()->setTable(nullptr);
    m_findings->model()->clearBodyFindings();
    m_findings->refreshChoices();
    m_summary->showRunning(request.path);
    m_panels->showPanels(nullptr);
    m_attackers->showAttacks(nullptr);
    m_status->setText(capture ? tr("正在分析抓包：%1").arg(request.path)
                              : tr("正在分析日志（%1）：%2").arg(request.logType, request.path));
    m_counts->clear();
    // The dissector's position in its input is not visible: a busy bar with live counts. A log
    // run reports the bytes it has read of the file.
    if (capture)
        m_progress->setRange(0, 0);
    else
        m_progress->setRange(0, progressSteps);
    m_progress->setValue(0);
    QTimer::singleShot(progressDelayMs, this, [this] {
        if (m_runner->isRunning())
            m_progress->show();
    });
    setRunning(true, true);
    m_tabs->setCurrentIndex(capture ? RequestsTab : StatisticsTab);
    updatePromptAction();
}

void MainWindow::onRecords(const std::shared_ptr<std::vector<vorlane::HttpRecord>>& records) {
    m_findings->model()->addBodyFindings(*records);
    if (m_liveStore.isEmpty()) {
        m_requests->model()->append(std::move(*records));
        return;
    }
    m_requests->storeModel()->addChoices(*records);
    for (vorlane::HttpRecord& r : *records) {
        // Already committed: the store has it, the table shows it from there.
        if (m_tailStart < m_committed && m_tail.empty()) {
            ++m_tailStart;
            continue;
        }
        m_tail.push_back(std::move(r));
    }
}

void MainWindow::onStoreCommitted(quint64 records) {
    if (m_liveStore.isEmpty() || records <= m_committed)
        return;
    m_committed = records;
    while (!m_tail.empty() && m_tailStart < m_committed) {
        m_tail.pop_front();
        ++m_tailStart;
    }
    StoreRequestModel* store = m_requests->storeModel();
    if (m_requests->table() == store && store->reader()) {
        try {
            store->refresh();
        } catch (const std::exception&) {
            followInMemory();
        }
        return;
    }
    // The first rows: a connection of the window's own beside the writer's (WAL).
    try {
        m_requests->followStore(
            std::make_shared<const vorlane::store::Reader>(m_liveStore.toStdString()));
    } catch (const std::exception&) {
        followInMemory();
    }
}

void MainWindow::onStoreFailed(const QString&) {
    if (!m_liveStore.isEmpty())
        followInMemory();
}

void MainWindow::onStoreClosing() {
    if (!m_liveStore.isEmpty() && m_requests->table() == m_requests->storeModel())
        m_requests->storeModel()->releaseReader();
}

void MainWindow::followInMemory() {
    const QString path = m_liveStore;
    m_liveStore.clear();
    std::vector<vorlane::HttpRecord> records;
    // What the store committed is read back where it can be: it left the window's memory.
    if (m_tailStart > 0) {
        try {
            const vorlane::store::Reader reader(path.toStdString());
            reader.for_each_record([&](const vorlane::HttpRecord& r) {
                if (records.size() < m_tailStart)
                    records.push_back(r);
            });
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the tail is kept
        }
    }
    const std::size_t read = records.size();
    for (std::size_t i = 0; i < m_tail.size(); ++i)
        if (m_tailStart + i >= read)
            records.push_back(std::move(m_tail[i]));
    m_tail.clear();
    m_requests->showMemory();
    m_requests->model()->clear();
    m_requests->model()->append(std::move(records));
}

void MainWindow::onProgress(quint64 done, quint64 total) {
    if (total == 0) {
        if (m_progress->maximum() != 0)
            m_progress->setRange(0, 0);
        return;
    }
    // Per mille of the file: QProgressBar counts in int, files go past 2 GiB.
    m_progress->setRange(0, progressSteps);
    m_progress->setValue(int(std::min<quint64>(done, total) * progressSteps / total));
}

void MainWindow::onCounts(const AnalysisCounts& c) {
    if (c.bytesTotal > 0) {
        m_counts->setText(tr("已读 %1 行 · %2 / %3")
                              .arg(number(c.lines), locale().formattedDataSize(qint64(c.bytesRead)),
                                   locale().formattedDataSize(qint64(c.bytesTotal))));
        return;
    }
    m_counts->setText(tr("已读 %1 行 · %2 条记录 · %3 行出错")
                          .arg(number(c.lines), number(c.records), number(c.failedLines)));
}

void MainWindow::onFinished(const AnalysisResult& r) {
    setRunning(false, false);
    m_last = r;
    const bool exportable = r.table && !r.table->urls.empty();
    m_export->setEnabled(exportable);
    m_exportHtml->setEnabled(exportable);
    m_exportPdf->setEnabled(exportable);
    const bool log = r.request.kind == AnalysisRequest::Log;
    if (r.table && !r.failed)
        m_charts->setTable(*r.table);
    updatePromptAction();
    m_statistics->model()->setTable(r.table);
    m_findings->model()->setTable(r.table, r.failed ? nullptr : r.attacks);
    m_findings->refreshChoices();
    m_attackers->showAttacks(r.failed ? nullptr : r.attacks);
    m_summary->showResult(r);
    m_panels->showPanels(log && !r.failed ? r.panels.get() : nullptr);

    QString status;
    if (r.failed)
        status = tr("失败：%1").arg(r.error.section(QLatin1Char('\n'), 0, 0));
    else if (r.cancelled && log)
        status = tr("已取消，保留前 %1 行的统计").arg(number(r.counts.lines));
    else if (r.cancelled)
        status = tr("已取消，保留 %1 条记录").arg(number(r.counts.records));
    else if (log)
        status = tr("完成：%1 行，%2 个路径，未匹配 %3 行")
                     .arg(number(r.counts.lines),
                          number(r.totals ? quint64(r.totals->total_unique_uris) : 0),
                          number(r.skippedLines));
    else
        status = tr("完成：%1 条记录（请求 %2，响应 %3）")
                     .arg(number(r.counts.records), number(r.requests), number(r.responses));
    // The request table pages from the finished store; a store that failed leaves it in memory.
    QString storeError = r.storeError;
    StoreRequestModel* store = m_requests->storeModel();
    if (!m_liveStore.isEmpty() && r.storePath == m_liveStore && m_requests->table() == store) {
        // The rows followed during the run stay, with the selection and the scroll.
        try {
            store->continueWith(
                std::make_shared<const vorlane::store::Reader>(r.storePath.toStdString()));
            m_storePath = r.storePath;
        } catch (const std::exception& e) {
            storeError = QString::fromUtf8(e.what());
            followInMemory();
        }
    } else if (!r.storePath.isEmpty()) {
        if (!showStoreOf(r.storePath, &storeError))
            storeError = storeError.isEmpty() ? tr("无法打开") : storeError;
    } else if (!m_liveStore.isEmpty()) {
        followInMemory();  // a failed run: its records as they came
    }
    m_liveStore.clear();
    m_tail.clear();
    if (!storeError.isEmpty())
        status += tr("；分析库写入失败，结果只保留在内存中：%1").arg(storeError);
    m_saveAnalysis->setEnabled(!r.failed && r.table);
    m_status->setText(QFileInfo(r.request.path).fileName() + QStringLiteral(" — ") + status);
    recordHistory(log ? tr("分析日志（%1）").arg(r.request.logType) : tr("分析抓包"),
                  r.request.path, status);
    if (r.failed)
        showError(log ? tr("日志分析失败") : tr("抓包分析失败"), r.error);
    else if (log &&
             (!r.logTypeParsed || (r.counts.lines > 0 && r.skippedLines * 2 >= r.counts.lines)))
        m_tabs->setCurrentIndex(SummaryTab);  // the format looks wrong: show why at once
}

bool MainWindow::exportStatistics(const QString& chosen) {
    if (!m_last.table || m_runner->isRunning())
        return false;
    QString path = chosen;
    if (path.isEmpty()) {
        const QString suggested = QFileInfo(m_last.request.path).completeBaseName() +
                                  QStringLiteral("-url-statistics.json");
        path = QFileDialog::getSaveFileName(this, tr("导出 URL 统计"), suggested,
                                            tr("JSON 文件 (*.json);;所有文件 (*)"));
        if (path.isEmpty())
            return false;
    }
    // Written whole or not at all: a failed write leaves an earlier export in place. The table
    // is written as it is walked, so a large one needs no second copy in memory.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        DeviceStream device(file);
        std::ostream out(&device);
        vorlane::json::write_table(out, *m_last.table, 2);
        out << '\n';
        out.flush();
        ok = out.good();
    }
    ok = ok && file.commit();
    const QString status = ok ? tr("完成：%1 个 URL").arg(number(m_last.table->urls.size()))
                              : tr("失败：%1").arg(file.errorString());
    recordHistory(tr("导出 URL 统计"), path, status);
    if (!ok) {
        showError(tr("导出失败"), tr("无法写入 %1：%2").arg(path, file.errorString()));
        return false;
    }
    statusBar()->showMessage(tr("已导出到 %1").arg(path), 5000);
    return true;
}

bool MainWindow::exportHtmlReport(const QString& path) {
    return exportReport(false, path);
}

bool MainWindow::exportPdfReport(const QString& path) {
    return exportReport(true, path);
}

bool MainWindow::exportReport(bool pdf, const QString& chosen) {
    if (!m_last.table || m_runner->isRunning() || (pdf && !pdfAvailable()))
        return false;
    const QString title = pdf ? tr("导出报告 (PDF)") : tr("导出报告 (HTML)");
    QString path = chosen;
    if (path.isEmpty()) {
        const QString suggested =
            QFileInfo(m_last.request.path).completeBaseName() +
            (pdf ? QStringLiteral("-report.pdf") : QStringLiteral("-report.html"));
        path = QFileDialog::getSaveFileName(this, title, suggested,
                                            pdf ? tr("PDF 文件 (*.pdf);;所有文件 (*)")
                                                : tr("HTML 文件 (*.html *.htm);;所有文件 (*)"));
        if (path.isEmpty())
            return false;
    }
    QString error;
    const vorlane::report::ReportOptions options = reportOptions(m_last);
    const bool ok = pdf ? savePdfReport(path, *m_last.table, nullptr, options, &error)
                        : saveHtmlReport(path, *m_last.table, nullptr, options, &error);
    const QString status = ok ? tr("完成：%1 个 URL").arg(number(m_last.table->urls.size()))
                              : tr("失败：%1").arg(error);
    recordHistory(title, path, status);
    if (!ok) {
        showError(tr("导出失败"), error);
        return false;
    }
    statusBar()->showMessage(tr("已导出到 %1").arg(path), 5000);
    return true;
}

void MainWindow::updatePromptAction() {
    if (m_logShown)
        m_prompts->setEnabled(!m_runner->isRunning() && m_last.table &&
                              m_last.request.kind == AnalysisRequest::Log &&
                              !m_last.table->urls.empty());
    else
        m_prompts->setEnabled(m_requests->view()->selectionModel()->hasSelection());
}

void MainWindow::showPrompts() {
    PromptDialog dialog(this);
    dialog.setObjectName(QStringLiteral("promptDialog"));
    if (m_logShown) {
        if (!m_last.table || m_runner->isRunning())
            return;
        dialog.setLogUris(presentUris(*m_last.table));
    } else {
        std::vector<vorlane::HttpRecord> records = m_requests->selectedRecords();
        if (records.empty()) {
            statusBar()->showMessage(tr("请先在请求表中选择请求"), 5000);
            return;
        }
        dialog.setRecords(std::move(records));
    }
    // Answers are kept beside the analysis: "<capture or log name>.review.jsonl" here.
    if (!m_last.request.path.isEmpty())
        dialog.setAnswersPath(QDir::current().filePath(
            QFileInfo(m_last.request.path).completeBaseName() + QStringLiteral(".review.jsonl")));
    connect(&dialog, &PromptDialog::reviewFinished, this,
            [this](const QString& host, const QString& outcome) {
                recordHistory(tr("模型分析"), host, outcome);
            });
    dialog.build();
    dialog.exec();
}

void MainWindow::updateRecordActions(const vorlane::HttpRecord* r) {
    m_replay->setEnabled(r && r->http_type == "Request" && ReplayDialog::canReplay(*r));
    m_carve->setEnabled(r && hasBody(*r));
}

QDialog* MainWindow::replayCurrent() {
    const vorlane::HttpRecord* r = m_requests->currentRecord();
    if (!r || r->http_type != "Request" || !ReplayDialog::canReplay(*r))
        return nullptr;
    auto* dialog = new ReplayDialog(*r, this);
    dialog->setObjectName(QStringLiteral("replayDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QString target = QString::fromStdString(r->url.value_or(r->uri.value_or(std::string())));
    connect(dialog, &ReplayDialog::replyArrived, this, [this, target](const QString& reply) {
        recordHistory(tr("重放请求"), target, firstLine(reply));
    });
    dialog->show();
    return dialog;
}

void MainWindow::saveCarvedFilesOfCurrent() {
    // A copy: the table may change while the folder dialog is open.
    const vorlane::HttpRecord* r = m_requests->currentRecord();
    if (!r || !hasBody(*r))
        return;
    const vorlane::HttpRecord record = *r;
    QString folder, error;
    const QStringList written = saveCarvedFilesWithDialog(this, record, &folder, &error);
    if (folder.isEmpty())
        return;
    const QString status = !error.isEmpty()
                               ? tr("失败：%1（已写入 %2 个文件）").arg(error).arg(written.size())
                               : tr("完成：%1 个文件").arg(written.size());
    recordHistory(tr("保存提取的文件"), folder, status);
}

QString MainWindow::aboutText() {
    const QString licence = QStringLiteral(VORLANE_LICENCE_NAME);
    QString rules;
    try {
        const auto& scanner = vorlane::tarvik::state().scanner;
        rules = tr("%1（%2 条规则）")
                    .arg(QString::fromStdString(scanner.rule_source()))
                    .arg(scanner.rule_count());
    } catch (const std::exception& e) {
        rules = tr("无法读取：%1").arg(QString::fromUtf8(e.what()));
    }
    return tr("Vorlane %1\n网络流量与访问日志的安全审查工具。\n\n"
              "打开抓包文件（可附带 TLS 密钥日志）或 Web 访问日志，也可以把文件拖到窗口上。\n\n"
              "许可证：%2\n规则集：%3\n\n%4")
        .arg(QStringLiteral(VORLANE_VERSION), licence, rules,
             QString::fromUtf8(vorlane::corvane::default_database_credit));
}

void MainWindow::showAbout() {
    auto* box = new QMessageBox(QMessageBox::NoIcon, tr("关于 Vorlane"), aboutText(),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("aboutBox"));
    // The rule file's path is outside text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->button(QMessageBox::Ok)->setText(tr("确定"));
    const QIcon icon = windowIcon();
    if (!icon.isNull())
        box->setIconPixmap(icon.pixmap(64, 64));
    else
        box->setIcon(QMessageBox::Information);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::recordHistory(const QString& action, const QString& file, const QString& status) {
    QString error, warning;
    if (!m_history->record(action, file, status, &error, &warning))
        statusBar()->showMessage(tr("无法写入操作历史：%1").arg(error), 10000);
    else if (!warning.isEmpty())
        statusBar()->showMessage(warning, 10000);
}

void MainWindow::showError(const QString& title, const QString& text) {
    m_lastError = text;
    if (m_errorBox)
        m_errorBox->close();
    // Window-modal and not blocking: the run has ended and the window stays usable.
    m_errorBox = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    m_errorBox->setObjectName(QStringLiteral("errorBox"));
    m_errorBox->setTextFormat(Qt::PlainText);
    m_errorBox->button(QMessageBox::Ok)->setText(tr("确定"));
    m_errorBox->setAttribute(Qt::WA_DeleteOnClose);
    m_errorBox->open();
}

void MainWindow::copySelection() {
    // Text boxes copy their own selection.
    QWidget* focus = QApplication::focusWidget();
    if (auto* edit = qobject_cast<QLineEdit*>(focus)) {
        edit->copy();
        return;
    }
    if (auto* text = qobject_cast<QPlainTextEdit*>(focus)) {
        text->copy();
        return;
    }
    QString rows;
    QWidget* page = m_tabs->currentWidget();
    if (page == m_requests)
        rows = m_requests->selectedText();
    else if (page == m_statistics)
        rows = m_statistics->selectedText();
    else if (page == m_findings)
        rows = m_findings->selectedText();
    if (!rows.isEmpty()) {
        QApplication::clipboard()->setText(rows);
        statusBar()->showMessage(tr("已复制 %1 行").arg(rows.count(QLatin1Char('\n'))), 3000);
    }
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            files << url.toLocalFile();
    }
    if (files.isEmpty())
        return;
    event->acceptProposedAction();
    QString capture, keylog;
    for (const QString& f : files) {
        if (capture.isEmpty() && looksLikeCapture(f))
            capture = f;
        else if (keylog.isEmpty() && looksLikeKeylog(f))
            keylog = f;
    }
    // Defer the dialog: a modal loop inside a drop handler holds the drag source.
    if (!capture.isEmpty())
        QTimer::singleShot(0, this, [this, capture, keylog] { openCapture(capture, keylog); });
    else
        QTimer::singleShot(0, this, [this, f = files.first()] { openLog(f); });
}

}  // namespace helmdeck
