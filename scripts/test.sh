#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite: installs what is missing, builds, runs every test, then builds the
# tests again with AddressSanitizer and UndefinedBehaviorSanitizer and runs them there too, and
# ends with a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
ctest --preset asan-ubsan -j "$jobs"

# A short libFuzzer run of every fuzz target (clang, ASan and UBSan); scripts/fuzz.sh -t runs longer.
VORLANE_FUZZ_SEED=1 bash scripts/fuzz.sh -t 10
