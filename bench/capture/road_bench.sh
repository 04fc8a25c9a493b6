#!/usr/bin/env bash
# The whole capture road against the bare dissector field export on the same file.
# Usage: bench/capture/road_bench.sh VORLANE_CLI [CAPTURE]
# Without CAPTURE, records one on loopback with load_traffic.py (needs dumpcap rights):
# REQUESTS requests (default 120000) over 50 kept-alive connections.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$1
capture=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$capture" ]; then
    capture=$work/load.pcapng
    port=${PORT:-18990}
    dumpcap -q -i lo -f "tcp port $port" -w "$capture" >"$work/dumpcap.log" 2>&1 &
    pid=$!
    sleep 1
    python3 "$here/load_traffic.py" "$port" "${REQUESTS:-120000}" 50
    sleep 1
    kill -INT $pid
    wait $pid || true
fi
fields=()
for f in tcp.stream http.request.method http.request.uri http.request.version \
    http.request.line http.response.version http.response.code http.response.phrase \
    http.response.line http.file_data ip.src http.request.full_uri http.x_forwarded_for \
    frame.time; do
    fields+=(-e "$f")
done
measure() {  # measure NAME COMMAND...: wall seconds and peak resident memory of the command
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"
    read -r wall rss <"$work/$name.time"
    echo "$name: ${wall} s wall, peak ${rss} KB"
}
echo "capture: $capture ($(du -h "$capture" | cut -f1))"
# Alternate the two runs: a shared machine's load then falls on both alike.
for round in 1 2 3; do
    measure "tshark-$round" tshark -r "$capture" -T fields -Y "http || http2" "${fields[@]}" \
        -E separator='|' -E quote=d
    measure "vorlane-$round" "$cli" capture "$capture"
done
echo "field lines: $(wc -l <"$work/tshark-1.out")"
cat "$work/vorlane-1.out"
median() { sort -n | sed -n 2p; }
bare=$(for r in 1 2 3; do cut -d' ' -f1 "$work/tshark-$r.time"; done | median)
road=$(for r in 1 2 3; do cut -d' ' -f1 "$work/vorlane-$r.time"; done | median)
echo "median wall: bare export $bare s, vorlane-cli capture $road s, ratio $(echo "$road / $bare" | bc -l | cut -c1-5)"
# The command's own memory, apart from the dissector it runs.
"$here/peak_self.py" "$cli" capture "$capture"
