#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Updates the default geolocation database (country level) kept in this folder to the pinned
# release below: the MaxMind DB file of the npm package @ip-location-db/geo-whois-asn-country-mmdb,
# taken out with `npm pack`. The file is committed, so building and set-up never run this; to
# move to a newer release, set version and sha256 to the new package's, run it and commit the
# file and NRO_LICENSE. Node.js is needed only here. The data comes from the five regional
# internet registries, CC BY 4.0 by the Number Resource Organization (NRO_LICENSE beside it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=geo-whois-asn-country.mmdb
version=2.3.2026061719
sha256=c5f7c0e9bd6a6ccb5a2e9634764544a0d08bd0bd8788b8aedfac87bea184c652

if [ -s "$here/$name" ] && echo "$sha256  $here/$name" | sha256sum -c --status; then
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "error: npm is needed to fetch release $version of the geolocation database" >&2
    exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && npm pack --silent "@ip-location-db/geo-whois-asn-country-mmdb@$version" \
        >/dev/null 2>&1 && tar -xzf ./*.tgz); then
    echo "error: could not fetch the default geolocation database (npm pack failed)" >&2
    exit 1
fi
if ! echo "$sha256  $tmp/package/$name" | sha256sum -c --status; then
    echo "error: the downloaded geolocation database has an unexpected checksum; not installed" >&2
    exit 1
fi
cp "$tmp/package/NRO_LICENSE" "$here/NRO_LICENSE"
cp "$tmp/package/$name" "$here/$name.tmp"
mv "$here/$name.tmp" "$here/$name"
echo "installed $here/$name" >&2
