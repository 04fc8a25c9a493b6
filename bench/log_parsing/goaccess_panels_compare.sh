#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The panels of `vorlane-cli log --json` against GoAccess's JSON report on the generated
# 1,000,000-line combined log (seed 42): requests per status code, per referring URL and site,
# and requests and unique visitors per day. Both run with TZ set to the log's own offset, so a
# day is the same calendar day for both. Like GoAccess by default, the panels count no visitor
# for a request answered 4xx. Prints one line per figure and the keys that differ.
# Usage: bench/log_parsing/goaccess_panels_compare.sh VORLANE_CLI [LOG] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$1
work=${3:-${TMPDIR:-/tmp}/vorlane_goaccess_panels}
gen=$here/../../../shared/tools/gen_combined_log.py
mkdir -p "$work"
log=${2:-$work/c1m.log}
if ! command -v goaccess >/dev/null; then
    echo "GoAccess is missing: installing Debian's goaccess package" >&2
    apt-get install -y goaccess >/dev/null
fi
[ -f "$log" ] || python3 "$gen" --lines 1000000 --seed 42 -o "$log"

# The offset of the first line ("+0800") as a POSIX zone ("LOG-08:00": east of UTC is negative).
offset=$(head -1 "$log" | sed -n 's/.*\[[^]]* \([+-][0-9]\{4\}\)\].*/\1/p')
[ -n "$offset" ] || { echo "no offset in the first line of $log" >&2; exit 1; }
sign=${offset:0:1}
posix_sign=$([ "$sign" = "+" ] && echo - || echo +)
zone="LOG${posix_sign}${offset:1:2}:${offset:3:2}"
echo "log: $log ($(wc -l <"$log") lines), offset $offset, TZ=$zone"

start=$(date +%s.%N)
TZ=$zone goaccess "$log" --log-format=COMBINED --max-items=10000000 --no-progress \
    --enable-panel=REFERRERS \
    -o "$work/goaccess.json"
mid=$(date +%s.%N)
TZ=$zone "$cli" log "$log" --type apache_access --json --panels-tz local --panels-max 0 \
    -o "$work/vorlane.json" 2>/dev/null
end=$(date +%s.%N)
awk -v a="$start" -v b="$mid" -v c="$end" \
    'BEGIN { printf "goaccess %.2f s, vorlane-cli log --json %.2f s\n", b - a, c - b }'

python3 - "$work/goaccess.json" "$work/vorlane.json" <<'EOF'
import json, sys
from collections import Counter

# GoAccess writes request bytes as they came, not always UTF-8.
ga = json.loads(open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
ours = json.load(open(sys.argv[2]))["_panels"]

def count(v):
    return v["count"] if isinstance(v, dict) else int(v)

def ga_items(panel):
    return ga.get(panel, {}).get("data", [])

def compare(name, theirs, mine):
    keys = set(theirs) | set(mine)
    same = sum(1 for k in keys if theirs.get(k, 0) == mine.get(k, 0))
    print(f"{name}: {len(theirs)} keys in GoAccess, {len(mine)} in vorlane, "
          f"{same} of {len(keys)} equal; totals {sum(theirs.values())} / {sum(mine.values())}")
    diff = sorted((k for k in keys if theirs.get(k, 0) != mine.get(k, 0)),
                  key=lambda k: -abs(theirs.get(k, 0) - mine.get(k, 0)))
    for k in diff[:5]:
        print(f"    {k!r}: GoAccess {theirs.get(k, 0)}, vorlane {mine.get(k, 0)}")

# Status codes: GoAccess groups them by class, each code an item "404 - Not Found".
theirs = Counter()
for cls in ga_items("status_codes"):
    for item in cls.get("items", []):
        theirs[item["data"].split(" ")[0]] += count(item["hits"])
mine = {k: v["requests"] for k, v in ours["status_codes"].items()}
compare("requests per status code", theirs, mine)

for panel, key in (("referrers", "referring_urls"), ("referring_sites", "referring_sites")):
    # GoAccess lists the requests without a referrer under "-"; the panels leave them out.
    theirs = {i["data"]: count(i["hits"]) for i in ga_items(panel) if i["data"] != "-"}
    mine = {i["key"]: i["requests"] for i in ours[key]["items"]}
    compare(f"requests per {key.replace('_', ' ')[:-1]}", theirs, mine)

# Days: GoAccess names them YYYYMMDD.
def day(d):
    return d.replace("-", "")
theirs = {i["data"]: count(i["hits"]) for i in ga_items("visitors")}
mine = {day(d["day"]): d["requests"] for d in ours["days"]}
compare("requests per day", theirs, mine)
theirs = {i["data"]: count(i["visitors"]) for i in ga_items("visitors")}
mine = {day(d["day"]): d["visitors"] for d in ours["days"]}
compare("unique visitors per day", theirs, mine)
general = ga.get("general", {})
print(f"total requests: GoAccess {general.get('valid_requests')}, vorlane {ours['requests']}; "
      f"unique visitors: GoAccess {general.get('unique_visitors')}, "
      f"vorlane {ours['unique_visitors']}; bytes: GoAccess {general.get('bandwidth')}, "
      f"vorlane {ours['bytes']}")
EOF
