#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The capture command on 1, 2, 4 and 8 pieces against the bare single tshark field export on the
# same file, measured in one run: wall time as a ratio to the export, and the peak of the whole
# process tree's resident memory against the budget of 8 tshark start-ups plus 1.5 times one
# tshark's peak on the whole capture. Then the splitter's own throughput (Google Benchmark).
# Usage: bench/capture/parallel_bench.sh VORLANE_CLI CAPTURE [SPLITTER_BENCH]
# JOBS lists the piece counts (default "1 2 4 8"); ROUNDS the runs of each (default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$1
capture=$2
splitter_bench=${3:-}
jobs_list=${JOBS:-1 2 4 8}
rounds=${ROUNDS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench_lib.sh
source "$here/bench_lib.sh"

# tree NAME COMMAND...: wall seconds and the process tree's peak KB into $work/NAME.tree.
tree() {
    local name=$1
    shift
    "$here/tree_peak.py" "$@" 2>"$work/$name.err" >/dev/null
    tail -1 "$work/$name.err" >"$work/$name.tree"
}
field() { cut -d' ' -f"$2" "$work/$1.tree"; }
best() {  # best NAME FIELD: the smallest value over the rounds
    local r
    for r in $(seq 1 "$rounds"); do field "$1-$r" "$2"; done | sort -n | head -1
}

echo "capture: $capture ($(du -h "$capture" | cut -f1))"
echo "cores: $(nproc)"
tiny=$(mktemp "$work/tiny.XXXXXX.pcap")
# One frame: the start-up footprint of a dissector that reads next to nothing.
tshark -r "$capture" -c 1 -w "$tiny" 2>/dev/null
tree startup "${bare_export[@]}" -r "$tiny"
startup_kb=$(field startup 2)

# Rounds alternate the runs, so a shared machine's load falls on all alike.
for round in $(seq 1 "$rounds"); do
    tree "bare-$round" "${bare_export[@]}" -r "$capture"
    for n in $jobs_list; do
        tree "jobs$n-$round" "$cli" capture "$capture" --jobs "$n"
    done
done
bare_s=$(best bare 1)
bare_kb=$(best bare 2)
budget_kb=$(awk -v s="$startup_kb" -v p="$bare_kb" 'BEGIN { printf "%d", 8 * s + 1.5 * p }')
echo "bare tshark export: ${bare_s} s, peak ${bare_kb} KB; start-up footprint ${startup_kb} KB"
echo "memory budget (8 x start-up + 1.5 x export peak): ${budget_kb} KB"
printf '%-6s %10s %12s %14s %12s\n' jobs "wall s" "vs export" "tree peak KB" "vs budget"
for n in $jobs_list; do
    s=$(best "jobs$n" 1)
    kb=$(best "jobs$n" 2)
    printf '%-6s %10s %12s %14s %12s\n' "$n" "$s" "$(ratio "$s" "$bare_s")" "$kb" \
        "$(ratio "$kb" "$budget_kb")"
done
"$cli" capture "$capture" --jobs "$(echo "$jobs_list" | awk '{ print $NF }')" | tail -n +1 |
    grep -E "frames|dissector" || true

if [ -n "$splitter_bench" ]; then
    VORLANE_BENCH_CAPTURE=$capture "$splitter_bench" --benchmark_filter='split' \
        --benchmark_repetitions=1 2>/dev/null | grep -E "split|bytes_per_second" || true
fi
