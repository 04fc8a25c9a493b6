#pragma once
// ledgra core: the operation history file, without Qt.

namespace vorlane::ledgra {}  // namespace vorlane::ledgra
