// SPDX-License-Identifier: Apache-2.0
// The table-cell edge of the history: texts read from real cells, the very cells handed back.

#include <gmock/gmock.h>
#include <stdlib.h>

#include <QApplication>
#include <QTableWidget>
#include <QTableWidgetItem>

#include "model/error.h"
#include "oplog/ledgra.h"
#include "tests/support/test_support.h"

namespace vorlane::ledgra {
namespace {

namespace fs = std::filesystem;

class LedgraCells : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "oplog_cell_tests";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    vorlane::testing::TempDir dir_;
    fs::path old_cwd_;
};

TEST_F(LedgraCells, RecordsTheTextsAndReturnsTheVeryCells) {
    QTableWidget table(1, 4);
    const QStringList texts = {"2026-03-01 09:15", QString::fromUtf8("回放请求"),
                               "/tmp/a \"b\".pcap", QString::fromUtf8("失败")};
    for (int c = 0; c < 4; ++c)
        table.setItem(0, c, new QTableWidgetItem(texts[c]));
    auto* time = table.item(0, 0);
    time->setData(Qt::UserRole, 42);  // only the text is read

    const auto cells =
        operational_record_keeping(time, table.item(0, 1), table.item(0, 2), table.item(0, 3));
    EXPECT_EQ(cells, (HistoryCells{time, table.item(0, 1), table.item(0, 2), table.item(0, 3)}));
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(cells[c]->text(), texts[c]);
    EXPECT_EQ(time->data(Qt::UserRole).toInt(), 42);

    EXPECT_EQ(vorlane::testing::read_file(dir_.path() / "history" / "vorlane_data.json"),
              "{\n  \"recent\": [\n    [\n      \"2026-03-01 09:15\",\n      \"回放请求\",\n"
              "      \"/tmp/a \\\"b\\\".pcap\",\n      \"失败\"\n    ]\n  ]\n}");
}

TEST_F(LedgraCells, MissingCellIsAnErrorAfterTheFolderExists) {
    QTableWidgetItem time("t"), action("a"), status("s");
    EXPECT_THROW_MSG(operational_record_keeping(&time, &action, nullptr, &status), Error,
                     "the file cell is missing");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "history"));
    EXPECT_FALSE(fs::exists(dir_.path() / "history" / "vorlane_data.json"));
}

}  // namespace
}  // namespace vorlane::ledgra
