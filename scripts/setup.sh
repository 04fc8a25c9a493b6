#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything Vorlane needs to build, test and run, from Debian's packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ca-certificates curl
    qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev libxkbcommon-dev
    tshark
    libpcre2-dev libvectorscan-dev libyaml-cpp-dev nlohmann-json3-dev libtsl-ordered-map-dev
    libcurl4-openssl-dev libssl-dev libicu-dev libmaxminddb-dev libexpat1-dev libpcap-dev
    # The store of an analysis (--store): SQLite with FTS5.
    libsqlite3-dev
    zlib1g-dev libzstd-dev zstd
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3 binutils
    # libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/fuzz.sh).
    clang-14 libclang-rt-14-dev
    # scripts/lint.sh: clang-format and clang-tidy (with run-clang-tidy-14).
    clang-format clang-format-14 clang-tidy clang-tidy-14
    # The window's screenshots and tests: a virtual X server and a font with Chinese glyphs.
    xvfb xauth qt6-qpa-plugins fonts-noto-cjk fonts-noto-color-emoji
    # The report's browser test: headless Chromium renders and prints the page, poppler's
    # pdftotext and pdftoppm read the PDF back (the window's PDF export too).
    chromium poppler-utils
    # The Debian package and its test: dpkg-shlibdeps (its dependencies), xwininfo (its window),
    # desktop-file-validate (its desktop entry).
    dpkg-dev x11-utils desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The default geolocation database is kept in the repository (collab/data/): nothing to fetch.
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no so the install never waits.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
