#pragma once
// kestrix: resends a recorded request and formats the answer.

namespace vorlane::kestrix {}  // namespace vorlane::kestrix
