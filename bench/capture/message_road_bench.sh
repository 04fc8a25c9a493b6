#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Both capture roads against the bare fourteen-field export, in one run on one file: wall time
# (median and best of ROUNDS alternating runs, default 3) as a ratio of the bare export's, and
# the peak resident memory of vorlane-cli's own process (not the dissector's).
# Usage: bench/capture/message_road_bench.sh VORLANE_CLI [CAPTURE]
# Without CAPTURE, records one with the shared make_http_capture.sh (as root; installs
# nginx-light, wrk and curl when missing) into CAPTURE_DIR (default: a temporary directory,
# removed at the end), running CAPTURE_SECONDS of load (default 20).
# SHARED_TOOLS: where make_http_capture.sh lies (default: ../shared/tools beside the repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cli=${1:?usage: message_road_bench.sh VORLANE_CLI [CAPTURE]}
capture=${2:-}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench_lib.sh
source "$here/bench_lib.sh"

if [ -z "$capture" ]; then
    missing=()
    command -v nginx >/dev/null || missing+=(nginx-light)
    command -v wrk >/dev/null || missing+=(wrk)
    command -v curl >/dev/null || missing+=(curl)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]}"
        apt-get install -y "${missing[@]}" >"$work/apt.log" 2>&1 ||
            { apt-get update >>"$work/apt.log" 2>&1 && apt-get install -y "${missing[@]}" >>"$work/apt.log" 2>&1; } ||
            { echo "cannot install ${missing[*]}; see the apt log:" >&2; tail -5 "$work/apt.log" >&2; exit 1; }
    fi
    dir=${CAPTURE_DIR:-$work/capture}
    mkdir -p "$dir"
    capture=$dir/http.pcapng
    bash "${SHARED_TOOLS:-$repo/../shared/tools}/make_http_capture.sh" "$dir/site" "$capture" \
        "${CAPTURE_SECONDS:-20}"
fi
echo "capture: $capture ($(du -h "$capture" | cut -f1))"

roads=(bare default fields)
declare -A label=([bare]="bare 14-field export" [default]="vorlane-cli capture"
    [fields]="vorlane-cli capture --road fields")
declare -A failed=()
run_road() {  # run_road ROAD NAME: one measured run of ROAD
    case $1 in
        bare) measure "$2" "${bare_export[@]}" -r "$capture" ;;
        default) measure "$2" "$cli" capture "$capture" ;;
        fields) measure "$2" "$cli" capture "$capture" --road fields ;;
    esac
}
# Alternate the roads: a shared machine's load then falls on all alike.
for round in $(seq 1 "$rounds"); do
    for road in "${roads[@]}"; do
        if [ -n "${failed[$road]:-}" ]; then
            continue
        fi
        if ! run_road "$road" "$road-$round"; then
            failed[$road]="$(head -1 "$work/$road-$round.err") (round $round)"
        fi
    done
done
if [ -n "${failed[bare]:-}" ]; then
    echo "the bare export failed: ${failed[bare]}" >&2
    exit 1
fi
echo "field lines: $(wc -l <"$work/bare-1.out")"
for road in default fields; do
    if [ -z "${failed[$road]:-}" ]; then
        echo "${label[$road]}:"
        sed 's/^/  /' "$work/$road-1.out"
    fi
done

bare=$(median_wall bare "$rounds")
bare_best=$(best_wall bare "$rounds")
echo
row() { printf '%-34s %9s %7s %9s %7s %14s\n' "$@"; }
row road "median s" "x bare" "best s" "x bare" "own peak (MB)"
row "${label[bare]}" "$bare" 1.000 "$bare_best" 1.000 -
for road in default fields; do
    if [ -n "${failed[$road]:-}" ]; then
        printf '%-34s not available: %s\n' "${label[$road]}" "${failed[$road]}"
        continue
    fi
    wall=$(median_wall "$road" "$rounds")
    best=$(best_wall "$road" "$rounds")
    args=(capture "$capture")
    if [ "$road" = fields ]; then
        args+=(--road fields)
    fi
    # The command's own memory, apart from the dissector it runs.
    peak=$("$here/peak_self.py" "$cli" "${args[@]}" | awk '{ print $(NF - 1) }')
    row "${label[$road]}" "$wall" "$(ratio "$wall" "$bare")" "$best" "$(ratio "$best" "$bare_best")" \
        "$(awk -v k="$peak" 'BEGIN { printf "%.0f", k / 1024 }')"
done
