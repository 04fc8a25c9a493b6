#pragma once
// sagrin: prompt texts for a language-model review of records and URI lists.

namespace vorlane::sagrin {}  // namespace vorlane::sagrin
