#!/usr/bin/env bash
# Lines per second and peak memory of process_log_file (single-threaded, scanner and
# geolocation on) against GoAccess (COMBINED format) and `wc -l` on the same generated log.
# Usage: bench/log_parsing/compare.sh [LINES]   (default 1000000; needs the bench preset build)
set -euo pipefail
cd "$(dirname "$0")/../.."
lines=${1:-1000000}
log=${TMPDIR:-/tmp}/vorlane_bench_${lines}.log
bench=${BENCH:-build/bench/bin/bench_log_parsing}
[ -x "$bench" ] || { cmake --preset bench >/dev/null && cmake --build --preset bench --target bench_log_parsing >/dev/null; }
[ -f "$log" ] || python3 bench/log_parsing/gen_access_log.py "$log" --lines "$lines"
command -v goaccess >/dev/null || { echo "goaccess is not installed (apt-get install goaccess)" >&2; exit 1; }

measure() {  # prints "seconds peak_kb" of a command
    /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1
}
read -r wc_s wc_kb < <(measure wc -l "$log")
read -r ga_s ga_kb < <(measure goaccess "$log" --log-format=COMBINED -o "${log%.log}.goaccess.json")
out=$(VORLANE_BENCH_LOG="$log" "$bench" --benchmark_filter=process_log_file 2>/dev/null | grep BM_)
vl_kb=$(VORLANE_BENCH_LOG="$log" /usr/bin/time -f "%M" "$bench" --benchmark_filter=process_log_file 2>&1 >/dev/null | tail -1)
vl_lps=$(sed -E 's/.*lines_per_second=([0-9.]+)k.*/\1/' <<<"$out")
awk -v n="$lines" -v wc="$wc_s" -v ga="$ga_s" -v vl="$vl_lps" -v gakb="$ga_kb" -v vlkb="$vl_kb" 'BEGIN {
    ga_lps = n / ga / 1000; wc_lps = (wc > 0 ? n / wc / 1000 : 0);
    printf "lines: %d\n", n
    printf "wc -l:            %8.0fk lines/s\n", wc_lps
    printf "GoAccess 1.x:     %8.0fk lines/s  peak %6.0f MB\n", ga_lps, gakb / 1024
    printf "process_log_file: %8.0fk lines/s  peak %6.0f MB\n", vl, vlkb / 1024
    printf "speed vs GoAccess: %.2fx   memory vs GoAccess: %.1fx\n", vl / ga_lps, vlkb / gakb
}'
