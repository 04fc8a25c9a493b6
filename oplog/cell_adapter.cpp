// SPDX-License-Identifier: Apache-2.0
#include <QTableWidgetItem>

#include "model/error.h"
#include "oplog/ledgra.h"
#include "oplog/ledgra_core.h"

namespace vorlane::ledgra {

HistoryCells operational_record_keeping(QTableWidgetItem* time_item, QTableWidgetItem* action_item,
                                        QTableWidgetItem* file_item,
                                        QTableWidgetItem* status_item) {
    return operational_record_keeping(time_item, action_item, file_item, status_item, nullptr);
}

HistoryCells operational_record_keeping(QTableWidgetItem* time_item, QTableWidgetItem* action_item,
                                        QTableWidgetItem* file_item, QTableWidgetItem* status_item,
                                        AppendReport* report) {
    const HistoryCells cells{time_item, action_item, file_item, status_item};
    // The directory comes first, so it exists even when a cell then fails.
    ensure_directory(history_file);
    static constexpr const char* names[] = {"time", "action", "file", "status"};
    HistoryRow row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i])
            throw Error(std::string("cannot record the operation in '") + history_file + "': the " +
                        names[i] + " cell is missing");
        row[i] = cells[i]->text().toStdString();
    }
    AppendReport done = append_history(row, history_file);
    if (report)
        *report = std::move(done);
    return cells;
}

}  // namespace vorlane::ledgra
