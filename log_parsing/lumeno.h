#pragma once
// lumeno: web-log analysis: format catalogue, guessing, line parsers and file totals.

namespace vorlane::lumeno {}  // namespace vorlane::lumeno
