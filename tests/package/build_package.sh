#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a build tree and unpacks it into a scratch root, for the
# package tests:  build_package.sh CPACK CPACK_CONFIG SCRATCH
# Leaves SCRATCH/out/vorlane_*.deb and SCRATCH/root/usr/...
set -euo pipefail
cpack=$1
config=$2
scratch=$3

rm -rf "$scratch"
mkdir -p "$scratch"
if ! "$cpack" --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "build_package.sh: cpack failed; cpack installs every target, so build the whole tree first" >&2
    exit 1
fi
rm -rf "$scratch/out/_CPack_Packages"
shopt -s nullglob
debs=("$scratch"/out/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
    echo "build_package.sh: expected one .deb in $scratch/out, found ${#debs[@]}" >&2
    exit 1
fi
dpkg-deb -x "${debs[0]}" "$scratch/root"
echo "$(basename "${debs[0]}"): $(stat -c %s "${debs[0]}") bytes, unpacked into $scratch/root"
