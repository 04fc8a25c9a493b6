# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the capture benchmarks (sourced): the field export the capture road runs, and
# timing helpers. The caller sets `work` to a scratch directory.

# The fourteen fields of the field road, in its order (capture/tshark_run.cpp).
tshark_fields=()
for f in tcp.stream http.request.method http.request.uri http.request.version \
    http.request.line http.response.version http.response.code http.response.phrase \
    http.response.line http.file_data ip.src http.request.full_uri http.x_forwarded_for \
    frame.time; do
    tshark_fields+=(-e "$f")
done

# The field export alone, as the road asks tshark for it; append -r CAPTURE.
bare_export=(tshark -T fields -Y "http || http2" "${tshark_fields[@]}" -E separator='|' -E quote=d)

# measure NAME COMMAND...: wall seconds and peak resident memory of the command (with the
# processes it waits for). Output goes to $work/NAME.out and .err; returns the command's status.
measure() {
    local name=$1 status=0
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
        status=$?
    read -r wall rss < <(tail -1 "$work/$name.time")
    if [ "$status" -eq 0 ]; then
        echo "$name: ${wall} s wall, peak ${rss} KB"
    else
        echo "$name: failed (status $status): $(head -1 "$work/$name.err")"
    fi
    return "$status"
}

# median_wall NAME ROUNDS: the median wall time of runs NAME-1 .. NAME-ROUNDS.
median_wall() {
    local r
    for r in $(seq 1 "$2"); do tail -1 "$work/$1-$r.time" | cut -d' ' -f1; done |
        sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# best_wall NAME ROUNDS: the shortest; a shared machine's load only ever slows a run down.
best_wall() {
    local r
    for r in $(seq 1 "$2"); do tail -1 "$work/$1-$r.time" | cut -d' ' -f1; done | sort -n | head -1
}

# ratio A B: A / B with three decimals.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'
}
