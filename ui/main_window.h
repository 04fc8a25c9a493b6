#pragma once
// helmdeck: the main window of the desktop tool.

#include <QMainWindow>

class QLabel;
class QTableView;
class QStandardItemModel;

namespace helmdeck {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    QTableView* requestView() const { return m_view; }

signals:
    void captureChosen(const QString& capturePath, const QString& keylogPath);
    void logChosen(const QString& logPath);

private slots:
    void openCapture();
    void openLog();
    void about();

private:
    void buildMenus();

    QTableView* m_view = nullptr;
    QStandardItemModel* m_model = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace helmdeck
