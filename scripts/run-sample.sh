#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job on the bundled samples: installs what is missing, builds, and analyses the sample
# capture (HTTPS read through its TLS key-log) and the sample access log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" >/dev/null
cli=build/dev/bin/vorlane-cli

echo "== Capture: samples/sample.pcapng (TLS key-log samples/sample.keys)"
"$cli" capture samples/sample.pcapng --keylog samples/sample.keys
if "$cli" --help | grep -q '^  log '; then
    echo
    echo "== Web log: samples/access.log"
    "$cli" log samples/access.log
fi
