#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
# shellcheck source=bench_lib.sh
source "$here/bench_lib.sh"
echo "capture: $capture ($(du -h "$capture" | cut -f1))"
# Alternate the two runs: a shared machine's load then falls on both alike.
for round in 1 2 3; do
    measure "tshark-$round" "${bare_export[@]}" -r "$capture"
    measure "vorlane-$round" "$cli" capture "$capture"
done
echo "field lines: $(wc -l <"$work/tshark-1.out")"
cat "$work/vorlane-1.out"
bare=$(median_wall tshark 3)
road=$(median_wall vorlane 3)
echo "median wall: bare export $bare s, vorlane-cli capture $road s, ratio $(ratio "$road" "$bare")"
# The command's own memory, apart from the dissector it runs.
"$here/peak_self.py" "$cli" capture "$capture"
