#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `vorlane-cli log` against GoAccess on the generated combined logs, in one run: wall time and
# peak memory of GoAccess (JSON report) and of the log command on 1, 2, 4, 8 and all workers,
# with and without --stats, on a 1,000,000-line log (seed 42) and a 4,000,000-line one (seed 7).
# Usage: bench/log_parsing/goaccess_bench.sh VORLANE_CLI [WORK_DIR]
# ROUNDS runs each figure (default 3; the best is kept, as load only slows a run down).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$1
work=${2:-${TMPDIR:-/tmp}/vorlane_goaccess_bench}
rounds=${ROUNDS:-3}
gen=$here/../../../shared/tools/gen_combined_log.py
mkdir -p "$work"
if ! command -v goaccess >/dev/null; then
    echo "GoAccess is missing: installing Debian's goaccess package" >&2
    apt-get install -y goaccess >/dev/null
fi
[ -f "$work/c1m.log" ] || python3 "$gen" --lines 1000000 --seed 42 -o "$work/c1m.log"
[ -f "$work/c4m.log" ] || python3 "$gen" --lines 4000000 --seed 7 -o "$work/c4m.log"

# best COMMAND...: "<best wall s> <peak KB of that run>" over ROUNDS runs.
best() {
    local r out best_s= best_kb=
    for r in $(seq "$rounds"); do
        out=$(/usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1)
        read -r s kb <<<"$out"
        if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
            best_s=$s best_kb=$kb
        fi
    done
    echo "$best_s $best_kb"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "cores: $(nproc); rounds: $rounds"
for n in 1m 4m; do
    log=$work/c$n.log
    echo "== $log ($(du -h "$log" | cut -f1), $(wc -l <"$log") lines)"
    read -r ga_s ga_kb < <(best goaccess "$log" --log-format=COMBINED -o "$work/goaccess.json")
    echo "goaccess: $ga_s s, $((ga_kb / 1024)) MB"
    printf '%-22s %8s %10s %9s %12s\n' run "wall s" "x GoAccess" "peak MB" "x GoAccess mem"
    for jobs in 1 2 4 8 0; do
        label="--jobs $jobs"
        args=(--jobs "$jobs")
        [ "$jobs" = 0 ] && label="all cores" && args=()
        read -r s kb < <(best "$cli" log "$log" --type apache_access "${args[@]}")
        printf '%-22s %8s %10s %9s %12s\n' "$label" "$s" "$(ratio "$ga_s" "$s")" \
            "$((kb / 1024))" "$(ratio "$kb" "$ga_kb")"
        if [ "$jobs" = 1 ]; then
            read -r s kb < <(best "$cli" log "$log" --type apache_access --jobs 1 \
                --stats "$work/stats.json")
            printf '%-22s %8s %10s %9s %12s\n' "--jobs 1 --stats" "$s" "$(ratio "$ga_s" "$s")" \
                "$((kb / 1024))" "$(ratio "$kb" "$ga_kb")"
        fi
    done
done
rm -f "$work/stats.json" "$work/goaccess.json"
