#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite: installs what is missing, builds, checks the sources with clang-format and
# clang-tidy (scripts/lint.sh; any finding fails the run), runs every test; builds the tests
# again with AddressSanitizer and UndefinedBehaviorSanitizer (the window suites included) and
# runs them there; builds them with ThreadSanitizer and runs the suites labelled "threaded";
# and ends with a short run of every fuzz target. Each stage's time is printed at the end.
#
# VORLANE_JOBS sets the parallel build and test jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VORLANE_JOBS:-$(nproc)}

times=()
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name" >&2
    "$@"
    times+=("$(printf '%-28s %4d s' "$name" $((SECONDS - start)))")
}
report_times() {
    echo "== stage times" >&2
    printf '  %s\n' "${times[@]}" >&2
}
trap report_times EXIT

stage setup bash scripts/setup.sh

stage "dev build" sh -c "cmake --preset dev >/dev/null && cmake --build --preset dev -j $jobs"
# After the dev build: clang-tidy reads its compile_commands.json and Qt's generated headers.
stage lint env VORLANE_LINT_JOBS="$jobs" VORLANE_LINT_BUILD=build/dev bash scripts/lint.sh
stage "dev tests" ctest --preset dev -j "$jobs"

stage "asan-ubsan build" sh -c \
    "cmake --preset asan-ubsan >/dev/null && cmake --build --preset asan-ubsan -j $jobs"
stage "asan-ubsan tests" ctest --preset asan-ubsan -j "$jobs"

# Only the suites that start threads; the window's stay out (tests/CMakeLists.txt says why).
stage "tsan build" sh -c "cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $jobs"
stage "tsan tests" ctest --preset tsan -L threaded -j "$jobs"

# A short libFuzzer run of every fuzz target (clang, ASan and UBSan); scripts/fuzz.sh -t runs longer.
stage fuzz env VORLANE_FUZZ_SEED=1 bash scripts/fuzz.sh -t 10
