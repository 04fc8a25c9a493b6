#pragma once
// ledgra: the operation history over table cells. The only Qt of the history library.

class QTableWidgetItem;

namespace vorlane::ledgra {}  // namespace vorlane::ledgra
