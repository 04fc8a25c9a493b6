// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one failure policy of every road (capture, packets, logs): every failure is counted, and
// the first failure_samples_kept of each kind keep their text and their position.

#include <cstddef>

namespace vorlane {

inline constexpr std::size_t failure_samples_kept = 20;

}  // namespace vorlane
