#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the real window under a virtual X server, opens the bundled samples (a capture with its
# TLS key-log, and an access log) and saves a picture of every tab (charts included), of the
# prompt and replay dialogs and of the About box.
#
#   scripts/screenshots.sh [OUT_DIR] [BUILD_DIR]
#
# OUT_DIR defaults to build/screenshots, BUILD_DIR to build/dev. Needs xvfb (scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/screenshots}")
build=$(realpath -m "${2:-$root/build/dev}")

if [ ! -x "$build/bin/helmdeck_screenshots" ]; then
    cmake --build "$build" --target helmdeck_screenshots >&2
fi
command -v xvfb-run >/dev/null || { echo "screenshots.sh: xvfb-run is missing (scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$out"
# The window keeps its history and settings in the working directory and a private config home.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_CONFIG_HOME="$work/config"
export QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1600x1000x24 -dpi 96" \
    "$build/bin/helmdeck_screenshots" "$out" \
    "$root/samples/sample.pcapng" "$root/samples/sample.keys" "$root/samples/access.log"
echo "screenshots in $out" >&2
