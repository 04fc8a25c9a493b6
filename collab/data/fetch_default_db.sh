#!/usr/bin/env bash
# Puts the default geolocation database (country level) into this folder: the MaxMind DB file of
# the npm package @ip-location-db/geo-whois-asn-country-mmdb, taken out with `npm pack`. Node.js
# is needed only here, never at run time. The data comes from the five regional internet
# registries, CC BY 4.0 by the Number Resource Organization (NRO_LICENSE beside the file).
# Without the file the tool still runs and labels only private, loopback and reserved ranges.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=geo-whois-asn-country.mmdb
version=2.3.2026061719
sha256=c5f7c0e9bd6a6ccb5a2e9634764544a0d08bd0bd8788b8aedfac87bea184c652

if [ -s "$here/$name" ] && echo "$sha256  $here/$name" | sha256sum -c --status; then
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "warning: npm is not installed; no default geolocation database" >&2
    exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && npm pack --silent "@ip-location-db/geo-whois-asn-country-mmdb@$version" \
        >/dev/null 2>&1 && tar -xzf ./*.tgz); then
    echo "warning: could not fetch the default geolocation database (npm pack failed)" >&2
    exit 0
fi
if ! echo "$sha256  $tmp/package/$name" | sha256sum -c --status; then
    echo "warning: the downloaded geolocation database has an unexpected checksum; not installed" >&2
    exit 0
fi
cp "$tmp/package/NRO_LICENSE" "$here/NRO_LICENSE"
cp "$tmp/package/$name" "$here/$name.tmp"
mv "$here/$name.tmp" "$here/$name"
echo "installed $here/$name" >&2
