#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when any given shared library needs a Qt library, directly or through another.
set -u
status=0
for lib in "$@"; do
    if ! [ -f "$lib" ]; then
        echo "missing: $lib"
        status=1
        continue
    fi
    direct=$(readelf -d "$lib" | grep NEEDED | grep -o 'libQt6[^]]*' || true)
    if [ -n "$direct" ]; then
        echo "$(basename "$lib") links Qt: $direct"
        status=1
    fi
    indirect=$(ldd "$lib" 2>/dev/null | grep -o 'libQt6[^ ]*' | sort -u || true)
    if [ -n "$indirect" ]; then
        echo "$(basename "$lib") pulls in Qt: $indirect"
        status=1
    fi
done
[ $status -eq 0 ] && echo "no Qt in: $*"
exit $status
