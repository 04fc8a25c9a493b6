// SPDX-License-Identifier: Apache-2.0
#pragma once
// ledgra: the operation history over table cells. The only Qt of the history library.

#include <array>

class QTableWidgetItem;

namespace vorlane::ledgra {

struct AppendReport;

// The cells of one history table row: time, action, file, status.
using HistoryCells = std::array<QTableWidgetItem*, 4>;

// Appends the texts of the four cells to "history/vorlane_data.json" in the working directory
// (creating "history" when missing), keeps the newest 100 rows there and returns the very cells
// it was given, in the same order, unchanged. Reads nothing of a cell but its text; prints
// nothing. Throws vorlane::Error (see ledgra_core.h) on failure, the file left as it was; a
// history file that is not valid JSON counts as empty and is replaced, its bytes kept beside it.
[[gnu::visibility("default")]] HistoryCells operational_record_keeping(
    QTableWidgetItem* time_item, QTableWidgetItem* action_item, QTableWidgetItem* file_item,
    QTableWidgetItem* status_item);

// The same, and fills `report` (when given) with what the append did besides: where a history
// file that was not valid JSON was kept before it was replaced, for the window to tell.
[[gnu::visibility("default")]] HistoryCells operational_record_keeping(
    QTableWidgetItem* time_item, QTableWidgetItem* action_item, QTableWidgetItem* file_item,
    QTableWidgetItem* status_item, AppendReport* report);

}  // namespace vorlane::ledgra
