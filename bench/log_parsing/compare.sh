#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every log target as a ratio measured in one run on the same generated files:
#   - process_log_file on one worker against GoAccess (COMBINED format, JSON report) and against
#     `grep -cP` with the access-log pattern (one core: the cost of the line pattern alone);
#   - the rate with 2, 4 and 8 workers against the one-worker rate;
#   - JSON-lines, HAProxy and IIS logs of the same requests against the combined rate;
#   - peak memory against GoAccess's, and at a quarter of the lines.
# Usage: bench/log_parsing/compare.sh [LINES]   (default 1000000)
# BUILD names the build folder (default build/perf, configured with -DVORLANE_BUILD_BENCH=ON);
# ROUNDS the runs per figure (default 3; the best is kept, as a shared machine only slows runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
lines=${1:-1000000}
build=${BUILD:-build/perf}
rounds=${ROUNDS:-3}
bench=$build/bin/bench_log_parsing
work=${TMPDIR:-/tmp}/vorlane_log_bench
mkdir -p "$work"
[ -x "$bench" ] || cmake --build "$build" --target bench_log_parsing >/dev/null
if ! command -v goaccess >/dev/null; then
    echo "GoAccess is missing: installing Debian's goaccess package" >&2
    sudo apt-get install -y goaccess >/dev/null
fi
for format in combined json haproxy iis; do
    for n in "$lines" $((lines / 4)); do
        log=$work/$format.$n.log
        [ -f "$log" ] || python3 bench/log_parsing/gen_access_log.py "$log" --lines "$n" \
            --format "$format"
    done
done
combined=$work/combined.$lines.log

best_seconds() {  # best wall seconds of ROUNDS runs of a command
    local best=
    for _ in $(seq "$rounds"); do
        local t
        # Not to /dev/null: grep then stops at the first match.
        t=$(/usr/bin/time -f "%e" "$@" 2>&1 >"$work/out.txt" | tail -1)
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    echo "$best"
}
peak_kb() {
    /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -1
}
# Best lines per second of process_log_file: rate TYPE LOG JOBS
rate() {
    VORLANE_BENCH_LOG=$2 VORLANE_BENCH_TYPE=$1 VORLANE_BENCH_ITERATIONS=$rounds "$bench" \
        --benchmark_filter="process_log_file/jobs:$3/" --benchmark_repetitions=1 2>/dev/null |
        sed -nE 's/.*lines_per_second=([0-9.]+)([kM])\/s.*/\1 \2/p' |
        awk '{ print ($2 == "M" ? $1 * 1e6 : $1 * 1e3) }'
}

pattern=$(sed -n "s/^  access_log: '\(.*\)'\$/\1/p" config.yaml)
grep_s=$(best_seconds grep -cP "^$pattern" "$combined")
ga_s=$(best_seconds goaccess "$combined" --log-format=COMBINED -o "$work/goaccess.json")
ga_kb=$(peak_kb goaccess "$combined" --log-format=COMBINED -o "$work/goaccess.json")
ga_q_kb=$(peak_kb goaccess "$work/combined.$((lines / 4)).log" --log-format=COMBINED \
    -o "$work/goaccess.json")
one=$(rate nginx_access "$combined" 1)
two=$(rate nginx_access "$combined" 2)
four=$(rate nginx_access "$combined" 4)
eight=$(rate nginx_access "$combined" 8)
json=$(rate json_log "$work/json.$lines.log" 1)
haproxy=$(rate haproxy_access "$work/haproxy.$lines.log" 1)
iis=$(rate iis_log "$work/iis.$lines.log" 1)
vl_kb=$(VORLANE_BENCH_LOG=$combined VORLANE_BENCH_ITERATIONS=1 peak_kb "$bench" \
    --benchmark_filter="process_log_file/jobs:1/")
vl_q_kb=$(VORLANE_BENCH_LOG=$work/combined.$((lines / 4)).log VORLANE_BENCH_ITERATIONS=1 \
    peak_kb "$bench" --benchmark_filter="process_log_file/jobs:1/")

awk -v n="$lines" -v grep_s="$grep_s" -v ga_s="$ga_s" -v one="$one" -v two="$two" \
    -v four="$four" -v eight="$eight" -v json="$json" -v haproxy="$haproxy" -v iis="$iis" \
    -v ga_kb="$ga_kb" -v ga_q_kb="$ga_q_kb" -v vl_kb="$vl_kb" -v vl_q_kb="$vl_q_kb" \
    -v cores="$(nproc)" 'function verdict(ok) { return ok ? "holds" : "MISSED" }
BEGIN {
    ga = n / ga_s; gr = n / grep_s
    printf "%d-line combined log, %d cores, best of the runs\n", n, cores
    printf "grep -cP (pattern only)   %10.0f lines/s\n", gr
    printf "GoAccess (COMBINED, JSON) %10.0f lines/s   peak %6.1f MB (%.1f MB at n/4)\n", ga,
        ga_kb / 1024, ga_q_kb / 1024
    printf "process_log_file, 1 job   %10.0f lines/s   peak %6.1f MB (%.1f MB at n/4)\n", one,
        vl_kb / 1024, vl_q_kb / 1024
    printf "  2 jobs %10.0f (%.2fx)  4 jobs %10.0f (%.2fx)  8 jobs %10.0f (%.2fx)\n", two,
        two / one, four, four / one, eight, eight / one
    printf "  JSON lines %10.0f  HAProxy %10.0f  IIS %10.0f lines/s\n", json, haproxy, iis
    print "targets"
    printf "  1 job >= 10x GoAccess:           %6.2fx  %s\n", one / ga, verdict(one >= 10 * ga)
    printf "  grep -cP within 5x of 1 job:     %6.2fx  %s\n", gr / one, verdict(gr <= 5 * one)
    printf "  2 jobs >= 1.6x:                  %6.2fx  %s\n", two / one, verdict(two >= 1.6 * one)
    printf "  4 jobs >= 3.2x:                  %6.2fx  %s\n", four / one,
        verdict(four >= 3.2 * one)
    printf "  8 jobs >= 6.4x:                  %6.2fx  %s\n", eight / one,
        verdict(eight >= 6.4 * one)
    printf "  JSON within 1.5x of combined:    %6.2fx  %s\n", one / json,
        verdict(one <= 1.5 * json)
    printf "  HAProxy within 1.5x of combined: %6.2fx  %s\n", one / haproxy,
        verdict(one <= 1.5 * haproxy)
    printf "  IIS within 1.5x of combined:     %6.2fx  %s\n", one / iis, verdict(one <= 1.5 * iis)
    printf "  peak <= GoAccess:                %6.2fx  %s\n", vl_kb / ga_kb,
        verdict(vl_kb <= ga_kb)
    printf "  peak independent of size (n/4):  %6.2fx  %s\n", vl_kb / vl_q_kb,
        verdict(vl_kb <= 1.2 * vl_q_kb)
}'
