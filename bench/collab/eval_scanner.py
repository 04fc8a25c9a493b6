#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures the scanner on a labelled set of request targets.

Input: one "label<TAB>target" line per target. Labels starting with "benign" are clean
traffic (a finding there is a false positive); every other label is an attack type (a finding
there is a detection). Runs `vorlane-cli scan` once over all targets and prints, per label, the
number of targets and the share with at least one finding.

Usage: eval_scanner.py [--cli PATH] [--rules RULES.yaml] [--show-misses LABEL]
                       [--show-hits LABEL] [--json] SET.tsv
"""
import argparse
import json
import os
import subprocess
import sys
from collections import Counter, OrderedDict


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("set", help="label<TAB>target file")
    ap.add_argument("--cli", default=os.path.join(here, "..", "..", "build", "dev", "bin", "vorlane-cli"),
                    help="vorlane-cli to run (default: build/dev/bin/vorlane-cli)")
    ap.add_argument("--rules", help="rule file instead of the built-in rules")
    ap.add_argument("--show-misses", metavar="LABEL", action="append", default=[],
                    help="print the targets of LABEL without findings")
    ap.add_argument("--show-hits", metavar="LABEL", action="append", default=[],
                    help="print the targets of LABEL with findings and the rules that fired")
    ap.add_argument("--json", action="store_true", help="print the table as JSON")
    a = ap.parse_args()

    labels, targets = [], []
    with open(a.set, "rb") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip(b"\n").rstrip(b"\r")
            if not line:
                continue
            if b"\t" not in line:
                sys.exit(f"{a.set}:{n}: expected label<TAB>target")
            label, target = line.split(b"\t", 1)
            labels.append(label.decode("utf-8", "replace"))
            targets.append(target.replace(b"\r", b"%0D"))
    cmd = [a.cli, "scan", "-"] + (["--rules", a.rules] if a.rules else [])
    p = subprocess.run(cmd, input=b"\n".join(targets) + b"\n", stdout=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} exited with {p.returncode}")
    results = [json.loads(l) for l in p.stdout.decode("utf-8").splitlines()]
    if len(results) != len(targets):
        sys.exit(f"expected {len(targets)} results, got {len(results)}")

    total, flagged = OrderedDict(), Counter()
    for label, r in zip(labels, results):
        total[label] = total.get(label, 0) + 1
        hit = bool(r["result"])
        flagged[label] += hit
        if hit and label in a.show_hits:
            rules = ",".join(m["rule_name"] for ms in r["result"].values() for m in ms)
            print(f"HIT {label}\t{rules}\t{r['target']}")
        if not hit and label in a.show_misses:
            print(f"MISS {label}\t{r['target']}")

    order = sorted(total, key=lambda l: (l.startswith("benign"), l))
    table = [{"label": l, "n": total[l], "flagged": flagged[l],
              "rate": flagged[l] / total[l],
              "kind": "false positives" if l.startswith("benign") else "detected"} for l in order]
    if a.json:
        print(json.dumps(table, indent=2))
        return
    print(f"{'label':22s} {'n':>7s} {'flagged':>8s}  rate")
    for row in table:
        print(f"{row['label']:22s} {row['n']:7d} {row['flagged']:8d}  {100 * row['rate']:6.2f}% "
              f"{row['kind']}")


if __name__ == "__main__":
    main()
