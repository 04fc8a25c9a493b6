#pragma once
// vistel: display text of one HTTP record.

namespace vorlane::vistel {}  // namespace vorlane::vistel
