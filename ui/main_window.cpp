#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableView>

namespace helmdeck {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(tr("Vorlane"));
    resize(1200, 760);

    m_model = new QStandardItemModel(0, 6, this);
    m_model->setHorizontalHeaderLabels(
        {tr("时间"), tr("客户端"), tr("方法"), tr("URI"), tr("状态码"), tr("流")});
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("requestView"));
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->horizontalHeader()->setStretchLastSection(true);
    setCentralWidget(m_view);

    m_status = new QLabel(tr("就绪"), this);
    statusBar()->addWidget(m_status, 1);

    buildMenus();
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("文件(&F)"));
    QAction* openCaptureAction = file->addAction(tr("打开抓包文件(&C)..."), this, &MainWindow::openCapture);
    openCaptureAction->setObjectName(QStringLiteral("openCaptureAction"));
    openCaptureAction->setShortcut(QKeySequence::Open);
    QAction* openLogAction = file->addAction(tr("打开日志文件(&L)..."), this, &MainWindow::openLog);
    openLogAction->setObjectName(QStringLiteral("openLogAction"));
    file->addSeparator();
    QAction* quit = file->addAction(tr("退出(&Q)"), qApp, &QApplication::closeAllWindows);
    quit->setShortcut(QKeySequence::Quit);

    QMenu* help = menuBar()->addMenu(tr("帮助(&H)"));
    help->addAction(tr("关于 Vorlane(&A)"), this, &MainWindow::about);
}

void MainWindow::openCapture() {
    const QString capture = QFileDialog::getOpenFileName(
        this, tr("打开抓包文件"), QString(),
        tr("抓包文件 (*.pcap *.pcapng *.cap);;所有文件 (*)"));
    if (capture.isEmpty()) return;
    const QString keylog = QFileDialog::getOpenFileName(
        this, tr("TLS 密钥日志（可选）"), QString(), tr("密钥日志 (*.log *.txt *.keys);;所有文件 (*)"));
    m_status->setText(tr("抓包文件：%1").arg(capture));
    emit captureChosen(capture, keylog);
}

void MainWindow::openLog() {
    const QString log = QFileDialog::getOpenFileName(
        this, tr("打开日志文件"), QString(), tr("日志文件 (*.log *.txt *.json);;所有文件 (*)"));
    if (log.isEmpty()) return;
    m_status->setText(tr("日志文件：%1").arg(log));
    emit logChosen(log);
}

void MainWindow::about() {
    QMessageBox::about(this, tr("关于 Vorlane"),
                       tr("Vorlane %1\n网络流量与访问日志的安全审查工具。")
                           .arg(QCoreApplication::applicationVersion()));
}

}  // namespace helmdeck
