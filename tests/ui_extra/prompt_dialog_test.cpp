// SPDX-License-Identifier: Apache-2.0
#include "ui/prompt_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include "prompting/sagrin.h"
#include "tests/ui_extra/sample_capture.h"

using namespace helmdeck;

class PromptDialogTest : public QObject {
    Q_OBJECT

    // The first `n` records of the sample, requests and responses alike (a table selection).
    static std::vector<vorlane::HttpRecord> selection(std::size_t n) {
        const auto& r = helmdeck_test::sample_capture().records;
        return {r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(n, r.size()))};
    }

private slots:
    void promptsOfSelectedRequests() {
        const auto selected = selection(8);
        std::vector<vorlane::HttpRecord> requests;
        for (const auto& r : selected)
            if (r.http_type == "Request")
                requests.push_back(r);
        QVERIFY(requests.size() >= 2 && requests.size() < selected.size());

        PromptDialog dialog;
        dialog.setRecords(selected);
        dialog.setSelection(true, true, true);
        QVERIFY2(dialog.build(), qPrintable(dialog.errorText()));
        vorlane::sagrin::AnalysisRequest request;
        request.all = requests;
        const auto expected = vorlane::sagrin::prepare_ai_analysis_data(
            request, vorlane::sagrin::AnalysisSelection{true, true, true});
        QCOMPARE(dialog.prompts().size(), static_cast<qsizetype>(expected.second.size()));
        QCOMPARE(dialog.list()->count(), dialog.prompts().size());
        for (int i = 0; i < dialog.prompts().size(); ++i)
            QCOMPARE(dialog.prompts()[i].toStdString(),
                     expected.second[static_cast<std::size_t>(i)]);
        QVERIFY(dialog.list()->item(0)->text().startsWith(QStringLiteral("提示词 1 · ")));
        QVERIFY(dialog.list()->item(0)->text().contains(QStringLiteral(" 个字符 · ")));
        QCOMPARE(dialog.preview()->toPlainText(), dialog.prompts()[0]);
        if (qEnvironmentVariableIsSet("VORLANE_SHOTS")) {
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.grab().save(qEnvironmentVariable("VORLANE_SHOTS") + "/prompt-dialog.png");
        }

        dialog.list()->setCurrentRow(1);
        dialog.copyCurrent();
        QCOMPARE(QApplication::clipboard()->text(), dialog.prompts()[1]);
        dialog.copyAll();
        QCOMPARE(QApplication::clipboard()->text(), dialog.joined());
        QVERIFY(dialog.joined().contains(dialog.prompts().back()));

        QTemporaryDir dir;
        const QString path = dir.filePath("prompts.txt");
        QVERIFY(dialog.saveTo(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), dialog.joined() + "\n");
    }

    void uriOnlyGivesChunkedPrompts() {
        PromptDialog dialog;
        dialog.setRecords(selection(20));
        dialog.setSelection(true, false, false);
        QVERIFY(dialog.build());
        QCOMPARE(dialog.prompts().size(), 1);  // ten short URIs fit one chunk
        QVERIFY(dialog.prompts()[0].contains("URI统计:"));
    }

    void logUrisAndMistakes() {
        PromptDialog dialog;
        const std::vector<std::string> uris = {"/a", std::string(1200, 'x'), "/b?q=<script>"};
        dialog.setLogUris(uris);
        QVERIFY(!dialog.uriBox()->isEnabled());
        QVERIFY(dialog.build());
        vorlane::sagrin::AnalysisRequest request;
        request.log = uris;
        const auto expected = vorlane::sagrin::prepare_ai_analysis_data(request);
        QCOMPARE(expected.first, std::string("log"));
        QCOMPARE(dialog.prompts().size(), static_cast<qsizetype>(expected.second.size()));
        QVERIFY(dialog.prompts().size() >= 2);
        QVERIFY(dialog.prompts().back().contains("/b?q=<script>"));

        dialog.setRecords(selection(4));
        dialog.setSelection(false, false, false);
        QVERIFY(!dialog.build());
        QVERIFY(dialog.errorText().contains(QStringLiteral("请至少勾选")));
        QCOMPARE(dialog.list()->count(), 0);
    }
};

QTEST_MAIN(PromptDialogTest)
#include "prompt_dialog_test.moc"
