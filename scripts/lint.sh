#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Style and static checks over the project's own C++.
#
#   scripts/lint.sh              both checks
#   scripts/lint.sh format       clang-format --dry-run --Werror over every tracked source/header
#   scripts/lint.sh tidy [REGEX] clang-tidy (.clang-tidy) over the dev build's translation units
#                                (those whose path matches REGEX, when given)
#
# Environment: VORLANE_LINT_JOBS (parallel clang-tidy runs, default nproc), VORLANE_LINT_BUILD
# (the build folder with compile_commands.json, default build/dev; configured and built first
# when missing, so that Qt's generated headers exist).
#
# Checked are the tracked files only: generated sources (build/), fuzz corpora and anything
# untracked stay out. Each finding is printed as the tool prints it; tidy ends with its counts
# per check and per folder. Exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VORLANE_LINT_JOBS:-$(nproc)}
build=${VORLANE_LINT_BUILD:-build/dev}
what=${1:-all}
# Debian 12's LLVM 14 tools (scripts/setup.sh), under their versioned names where present.
clang_format=$(command -v clang-format-14 || command -v clang-format || echo clang-format)
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy || echo clang-tidy)
filter=${2:-}

sources() {
    git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' ':!:fuzz/corpus/**'
}

run_format() {
    echo "== clang-format --dry-run --Werror ($clang_format)"
    local files=() out
    mapfile -t files < <(sources)
    if out=$(printf '%s\0' "${files[@]}" |
             xargs -0 -n 32 -P "$jobs" "$clang_format" --dry-run --Werror 2>&1); then
        echo "format: ${#files[@]} files clean"
        return 0
    fi
    printf '%s\n' "$out"
    local bad
    bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
    echo "format: $(printf '%s\n' "$bad" | grep -c .) of ${#files[@]} files need clang-format -i:"
    printf '%s\n' "$bad" | sed 's/^/  /'
    return 1
}

run_tidy() {
    echo "== clang-tidy (.clang-tidy)"
    if [ ! -f "$build/compile_commands.json" ]; then
        if [ "$build" != build/dev ]; then
            echo "tidy: no $build/compile_commands.json" >&2
            return 1
        fi
        cmake --preset dev >/dev/null
        cmake --build --preset dev -j "$jobs"
    fi
    # The project's translation units: tracked sources that the build compiles.
    local units=()
    mapfile -t units < <(python3 - "$build/compile_commands.json" "$root" "$filter" <<'PY'
import json, os, re, subprocess, sys
db, root, pattern = sys.argv[1], sys.argv[2], sys.argv[3]
tracked = set(subprocess.run(["git", "ls-files", "--", "*.cpp", "*.cc", ":!:fuzz/corpus/**"],
                             capture_output=True, text=True, check=True).stdout.split())
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel in tracked and rel not in seen and (not pattern or re.search(pattern, rel)):
        seen.add(rel)
        print(path)
PY
)
    if [ ${#units[@]} -eq 0 ]; then
        echo "tidy: no translation units match"
        return 1
    fi
    # Headers of our own folders; generated ones live under build/ and never match.
    local dirs
    dirs=$(git ls-files -- '*.h' '*.hpp' | sed -n 's|/[^/]*$||p' | sort -u | paste -sd '|')
    local header_filter
    header_filter="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/(${dirs})/[^/]+$"
    local log status=0
    log=$(mktemp)
    if command -v run-clang-tidy-14 >/dev/null; then
        local regex
        regex=$(printf '%s\n' "${units[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g; s/.*/^&$/' | paste -sd '|')
        run-clang-tidy-14 -quiet -clang-tidy-binary "$clang_tidy" -p "$build" -j "$jobs" \
            -header-filter "$header_filter" \
            "$regex" >"$log" 2>&1 || status=1
    else
        printf '%s\0' "${units[@]}" |
            xargs -0 -n 1 -P "$jobs" "$clang_tidy" --quiet -p "$build" \
                --header-filter="$header_filter" >"$log" 2>&1 || status=1
    fi
    # Findings, each once (a header's finding comes once per unit that includes it).
    python3 - "$log" "$root" "${#units[@]}" <<'PY'
import collections, re, sys
log, root, units = sys.argv[1], sys.argv[2], int(sys.argv[3])
finding = re.compile(r"^(/[^:]+):(\d+):(\d+): (?:warning|error): (.*) \[([^\]]+)\]$")
seen, by_check, by_folder, lines = set(), collections.Counter(), collections.Counter(), []
# run-clang-tidy colours its output; the colours go.
text = re.sub(r"\x1b\[[0-9;]*m", "", open(log, encoding="utf-8", errors="replace").read()).splitlines()
i = 0
while i < len(text):
    m = finding.match(text[i])
    if not m:
        i += 1
        continue
    path, line, col, message, checks = m.groups()
    check = checks.split(",")[0]
    block = [text[i]]
    i += 1
    while i < len(text) and not finding.match(text[i]) and not text[i].startswith("clang-tidy"):
        block.append(text[i])
        i += 1
    key = (path, line, col, check)
    if key in seen:
        continue
    seen.add(key)
    rel = path[len(root) + 1:] if path.startswith(root + "/") else path
    folder = rel.rsplit("/", 1)[0] if "/" in rel else "."
    by_check[check] += 1
    by_folder[folder] += 1
    lines.append("\n".join([block[0].replace(root + "/", "")] + block[1:4]))
errors = [l for l in text if re.match(r"^(Error|error:).*", l) and "warnings-as-errors" not in l
          and "[" not in l]
print("\n".join(lines))
for e in errors[:20]:
    print(e)
print(f"tidy: {units} translation units, {len(seen)} findings")
if seen:
    print("per check:")
    for check, n in by_check.most_common():
        print(f"  {n:5d}  {check}")
    print("per folder:")
    for folder, n in sorted(by_folder.items()):
        print(f"  {n:5d}  {folder}")
PY
    rm -f "$log"
    return $status
}

status=0
case $what in
    all) run_format || status=1; run_tidy || status=1 ;;
    format) run_format || status=1 ;;
    tidy) run_tidy || status=1 ;;
    *) sed -n '3,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
exit $status
