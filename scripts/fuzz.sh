#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the fuzz targets under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang-14, the fuzz-clang preset in build/fuzz), each for a bounded time.
#
#   scripts/fuzz.sh                  every target for 10 seconds (what the test command runs)
#   scripts/fuzz.sh -t 3600 pdml     one target for an hour
#   scripts/fuzz.sh -t 600 -j 8      every target for 10 minutes, 8 at a time
#
# New inputs go to build/fuzz/corpus/<target>/ (the seeds in fuzz/corpus/<target>/ are read,
# never written); a crash, leak or hang leaves its input in build/fuzz/artifacts/<target>/ and
# makes the script exit 1. Copy such an input to fuzz/corpus/<target>/crash-<name> once it is
# fixed: the CTest replay keeps it as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
build_dir=${VORLANE_FUZZ_BUILD_DIR:-build/fuzz}
while getopts "t:j:h" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        h) sed -n '3,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake --preset fuzz-clang -B "$build_dir" >/dev/null
fi
if ! cmake --build "$build_dir" --target vorlane_fuzzers -j "${VORLANE_JOBS:-$(nproc)}" \
    >"$build_dir/build.log" 2>&1; then
    tail -n 40 "$build_dir/build.log" >&2
    echo "fuzz.sh: building the fuzz targets failed (log: $build_dir/build.log)" >&2
    exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/fuzz_*.cpp; do
        name=$(basename "$f" .cpp)
        [ "$name" = fuzz_support ] || targets+=("${name#fuzz_}")
    done
fi

dict_for() {
    case $1 in
        field_line | header_block) echo fuzz/dict/http.dict ;;
        scan_url | text_decoders) echo fuzz/dict/attack.dict ;;
        pdml) echo fuzz/dict/pdml.dict ;;
        json_line | history_file | message_frames) echo fuzz/dict/json.dict ;;
        access_line | log_file) echo fuzz/dict/log.dict ;;
        frame_time | format_time) echo fuzz/dict/time.dict ;;
    esac
}

run_one() {
    local t=$1 bin="$build_dir/bin/fuzz_$1" work="$build_dir/corpus/$1" art="$build_dir/artifacts/$1"
    local log="$build_dir/logs/$1.log" dict
    mkdir -p "$work" "$art" "$(dirname "$log")"
    dict=$(dict_for "$t")
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -close_fd_mask=1
                -print_final_stats=1 -artifact_prefix="$art/")
    [ -n "$dict" ] && args+=(-dict="$dict")
    # A fixed seed makes a short run repeatable (the test command uses one).
    [ -n "${VORLANE_FUZZ_SEED:-}" ] && args+=(-seed="$VORLANE_FUZZ_SEED")
    # Hangs count as findings: a runaway pattern must hit its match limit, not the timeout.
    if TZ=UTC LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
        status=ok
    else
        status=FINDING
    fi
    local execs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%-14s %-8s %12s executions  %s\n' "$t" "$status" "${execs:-?}" "$log"
    [ "$status" = ok ]
}

for t in "${targets[@]}"; do
    if [ ! -x "$build_dir/bin/fuzz_$t" ]; then
        echo "no fuzz target $t" >&2
        exit 2
    fi
done

failed=0
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
    echo "fuzzing found a fault: see the logs above and the inputs in $build_dir/artifacts/" >&2
fi
exit "$failed"
