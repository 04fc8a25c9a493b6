// SPDX-License-Identifier: Apache-2.0
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "model/text.h"
#include "tests/carving/sample_files.h"
#include "ui/carve_actions.h"

using namespace helmdeck;

class CarvingTest : public QObject {
    Q_OBJECT

private slots:
    void savesThePngAndTheZipOfABody() {
        const std::string png = vorlane::testing::make_png(4, 3);
        const std::string zip = vorlane::testing::make_zip({{"readme.txt", "hello"}});
        const std::string body = "--b\r\nContent-Type: image/png\r\n\r\n" + png +
                                 "\r\n--b\r\nContent-Type: application/zip\r\n\r\n" + zip +
                                 "\r\n--b--\r\n";
        vorlane::HttpRecord record;
        record.http_type = "Request";
        record.stream_id = "3";
        record.file_data = vorlane::text::hex_encode(body);

        QTemporaryDir dir;
        QString error;
        const QStringList written = saveCarvedFiles(record, dir.path(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(written.size(), 2);
        QVERIFY(written[0].endsWith(".png"));
        QVERIFY(written[1].endsWith(".zip"));
        const QImage image(written[0]);
        QCOMPARE(image.size(), QSize(4, 3));
        QFile z(written[1]);
        QVERIFY(z.open(QIODevice::ReadOnly));
        QCOMPARE(z.readAll().toStdString(), zip);

        // A second save keeps the first files.
        const QStringList again = saveCarvedFiles(record, dir.path(), &error);
        QCOMPARE(again.size(), 2);
        QVERIFY(again[0] != written[0]);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4);
    }

    void failuresAreReported() {
        vorlane::HttpRecord record;
        record.file_data = "zz";
        QString error;
        QVERIFY(saveCarvedFiles(record, QDir::tempPath(), &error).isEmpty());
        QVERIFY(error.contains("hexadecimal"));
        record.file_data = vorlane::text::hex_encode(vorlane::testing::make_png());
        QVERIFY(saveCarvedFiles(record, "/nonexistent/folder", &error).isEmpty());
        QVERIFY(error.contains("/nonexistent/folder"));
    }
};

QTEST_MAIN(CarvingTest)
#include "carving_test.moc"
