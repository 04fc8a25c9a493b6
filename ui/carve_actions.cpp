// SPDX-License-Identifier: Apache-2.0
#include "ui/carve_actions.h"

#include <deque>
#include <exception>
#include <mutex>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>

namespace helmdeck {
namespace {

std::mutex signatures_mutex;
// Every table ever installed stays alive (callers hold references to it); the last is in use.
std::deque<vorlane::dredgen::SignatureTable>& installedTables() {
    static std::deque<vorlane::dredgen::SignatureTable> tables;
    return tables;
}

// A name that does not exist yet in `dir`: "name.ext", "name-2.ext", ...
QString freePath(const QDir& dir, const QString& name) {
    const QFileInfo info(name);
    QString candidate = dir.filePath(name);
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate =
            dir.filePath(info.completeBaseName() + QStringLiteral("-%1.").arg(n) + info.suffix());
    return candidate;
}

}  // namespace

const vorlane::dredgen::SignatureTable& carvingSignatures() {
    std::lock_guard lock(signatures_mutex);
    const auto& tables = installedTables();
    return tables.empty() ? vorlane::dredgen::default_signatures() : tables.back();
}

void setCarvingSignatures(vorlane::dredgen::SignatureTable table) {
    std::lock_guard lock(signatures_mutex);
    // A deque keeps the earlier tables where they are.
    installedTables().push_back(std::move(table));
}

QStringList saveCarvedFiles(const vorlane::HttpRecord& record, const QString& directory,
                            QString* error, const vorlane::dredgen::SignatureTable& signatures) {
    QStringList written;
    std::vector<vorlane::dredgen::CarvedFile> files;
    try {
        files = vorlane::dredgen::extract_file(record, signatures);
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return written;
    }
    const QDir dir(directory);
    if (!dir.exists()) {
        if (error)
            *error = QObject::tr("文件夹 %1 不存在。").arg(directory);
        return written;
    }
    for (const auto& f : files) {
        // Suggested names hold only letters, digits, "_", "-" and ".", so they stay in `dir`.
        const QString path = freePath(dir, QString::fromStdString(f.suggested_name));
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(f.bytes.data(), static_cast<qint64>(f.bytes.size())) < 0 || !out.commit()) {
            if (error)
                *error = QObject::tr("无法写入 %1：%2").arg(path, out.errorString());
            return written;
        }
        written << path;
    }
    return written;
}

QStringList saveCarvedFilesWithDialog(QWidget* parent, const vorlane::HttpRecord& record,
                                      QString* folder, QString* errorOut) {
    const QString dir =
        QFileDialog::getExistingDirectory(parent, QObject::tr("选择保存提取文件的文件夹"));
    if (folder)
        *folder = dir;
    if (dir.isEmpty())
        return {};
    QString error;
    QStringList written = saveCarvedFiles(record, dir, &error);
    QString text;
    if (written.isEmpty() && error.isEmpty())
        text = QObject::tr("此记录的正文中没有可识别的文件（按文件签名表）。");
    else
        text = QObject::tr("已写入 %1 个文件：").arg(written.size()) + QLatin1Char('\n') +
               written.join(QLatin1Char('\n'));
    if (!error.isEmpty())
        text += QLatin1Char('\n') + error;
    QMessageBox box(error.isEmpty() ? QMessageBox::Information : QMessageBox::Warning,
                    QObject::tr("保存提取的文件"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(QObject::tr("确定"));
    box.exec();
    if (errorOut)
        *errorOut = error;
    return written;
}

}  // namespace helmdeck
