#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures the scanner on a labelled set of request targets.

Input: one "label<TAB>target" line per target. Labels starting with "benign" are clean
traffic (a finding there is a false positive); every other label is an attack type (a finding
there is a detection). Runs `vorlane-cli scan` once over all targets and prints, per label, the
number of targets and the share with at least one finding.

Two halves. Every label's rows are split into two halves by a fixed rule: a row belongs to the
"fit" half when the first byte of the SHA-1 of its target (the bytes after the tab, as in the
file) is even, to the "check" half when it is odd. Rules are tuned by looking at the fit half
only (--show-misses / --show-hits print fit rows unless --half says otherwise); the check half
tells whether a change generalises. A change that helps only the fit half is not kept. The
table prints both halves side by side, and for a few labels the rates OWASP CRS 3.3 (paranoia
level 1) reaches on the held-out set, as reference figures.

Severity check (--severity-check): every benign row of the set, and the request targets of the
dev web-server logs (../shared/data/logs, read through `vorlane-cli log`), must have no finding
rated above "low"; the few attack requests of those logs (LOG_ATTACKS) must be rated above "low".
Prints every offending row and exits 1 if there is one; exits 77 (skipped) when SET.tsv
is not there.

Usage: eval_scanner.py [--cli PATH] [--rules RULES.yaml] [--half fit|check|both]
                       [--show-misses LABEL] [--show-hits LABEL] [--json] SET.tsv
       eval_scanner.py [--cli PATH] [--rules RULES.yaml] --severity-check [--logs DIR] SET.tsv
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from collections import OrderedDict

# OWASP CRS 3.3 PL1 on the held-out set (reference figures, not measured here).
HELD_OUT_CRS = {"traversal": 73.8, "fwaf": 46.2, "cmdi": 73.3, "benign-httpparams": 2.02,
                "js-syntax": 100.0, "sql-syntax": 64.4}

# Requests of the dev logs that are attacks, not benign traffic: (log file, text in the path).
LOG_ATTACKS = [
    ("iis/beats_iis_test.log", "com.opensymphony.xwork2"),        # Struts OGNL (S2-016 probe)
    ("iis/beats_iis_test.log", "#_memberAccess"),                 # Struts OGNL command execution
]

SEVERITY_RANK = {"info": 0, "low": 1, "medium": 2, "high": 3, "critical": 4}


def half_of(target: bytes) -> str:
    return "fit" if hashlib.sha1(target).digest()[0] % 2 == 0 else "check"


def read_set(path):
    labels, targets = [], []
    with open(path, "rb") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip(b"\n").rstrip(b"\r")
            if not line:
                continue
            if b"\t" not in line:
                sys.exit(f"{path}:{n}: expected label<TAB>target")
            label, target = line.split(b"\t", 1)
            labels.append(label.decode("utf-8", "replace"))
            targets.append(target)
    return labels, targets


def scan(cli, rules, targets):
    cmd = [cli, "scan", "-"] + (["--rules", rules] if rules else [])
    data = b"\n".join(t.replace(b"\r", b"%0D").replace(b"\n", b"%0A") for t in targets) + b"\n"
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} exited with {p.returncode}")
    results = [json.loads(l) for l in p.stdout.decode("utf-8").splitlines()]
    if len(results) != len(targets):
        sys.exit(f"expected {len(targets)} results, got {len(results)}")
    return [r["result"] for r in results]


def worst(result):
    best, name = -1, None
    for ms in result.values():
        for m in ms:
            rank = SEVERITY_RANK.get(m["severity"], 5)
            if rank > best:
                best, name = rank, m
    return best, name


def log_targets(cli, logs_dir):
    """(file, path) of every distinct request path of the logs, as `vorlane-cli log` reads them;
    the paths are scanned again with the rules under test."""
    out = []
    for root, _, files in os.walk(logs_dir):
        for f in sorted(files):
            path = os.path.join(root, f)
            with tempfile.TemporaryDirectory() as tmp:
                table = os.path.join(tmp, "table.json")
                cmd = [cli, "log", path, "--stats", table]
                p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if p.returncode != 0:
                    print(f"skipped {path}: {p.stderr.decode('utf-8', 'replace').strip()}")
                    continue
                with open(table, encoding="utf-8") as t:
                    doc = json.load(t)
            for uri, entry in doc.items():
                if uri != "_global_stats" and isinstance(entry, dict):
                    out.append((os.path.relpath(path, logs_dir), uri.encode("utf-8")))
    return out


def severity_check(a, labels, targets):
    rows = [(l, t) for l, t in zip(labels, targets) if l.startswith("benign")]
    if os.path.isdir(a.logs):
        rows += [("log:" + f, t) for f, t in log_targets(a.cli, a.logs)]
    else:
        print(f"no logs at {a.logs}")
    results = scan(a.cli, a.rules, [t for _, t in rows])
    bad, low, attacks = 0, 0, 0
    for (label, target), r in zip(rows, results):
        rank, m = worst(r)
        text = target.decode("utf-8", "replace")
        if any(label == "log:" + f and s in text for f, s in LOG_ATTACKS):
            attacks += 1
            if rank <= SEVERITY_RANK["low"]:
                bad += 1
                print(f"MISSED ATTACK {label}\t{text}")
            continue
        if rank > SEVERITY_RANK["low"]:
            bad += 1
            print(f"ABOVE LOW {label}\t{m['rule_name']}\t{m['severity']}\t"
                  f"{target.decode('utf-8', 'replace')}")
        elif rank >= 0:
            low += 1
    print(f"{len(rows) - attacks} benign rows and log targets: {low} with findings of at most "
          f"low; {attacks} known attacks in the logs; {bad} failures")
    return 1 if bad else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data = os.path.join(here, "..", "..", "..", "shared", "data")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("set", nargs="?", default=os.path.join(data, "eval", "scanner-dev.tsv"),
                    help="label<TAB>target file (default: ../shared/data/eval/scanner-dev.tsv)")
    ap.add_argument("--cli", default=os.path.join(here, "..", "..", "build", "dev", "bin", "vorlane-cli"),
                    help="vorlane-cli to run (default: build/dev/bin/vorlane-cli)")
    ap.add_argument("--rules", help="rule file instead of the built-in rules")
    ap.add_argument("--half", choices=("fit", "check", "both"), default="both",
                    help="which half to measure and to print rows of (default: both)")
    ap.add_argument("--show-misses", metavar="LABEL", action="append", default=[],
                    help="print the targets of LABEL without findings (fit half unless --half)")
    ap.add_argument("--show-hits", metavar="LABEL", action="append", default=[],
                    help="print the targets of LABEL with findings and the rules that fired")
    ap.add_argument("--json", action="store_true", help="print the table as JSON")
    ap.add_argument("--severity-check", action="store_true",
                    help="fail when a benign row or a dev log target has a finding above low")
    ap.add_argument("--logs", default=os.path.join(data, "logs"),
                    help="web-server logs for --severity-check (default: ../shared/data/logs)")
    a = ap.parse_args()

    if not os.path.exists(a.set):
        print(f"{a.set} is not there")
        sys.exit(77)  # "skipped" for CTest
    labels, targets = read_set(a.set)
    if a.severity_check:
        sys.exit(severity_check(a, labels, targets))
    halves = [half_of(t) for t in targets]
    shown = ("fit", "check") if a.half == "both" else (a.half,)
    # Rows are printed from the fit half only, unless another half is asked for explicitly.
    rows_from = ("fit",) if a.half == "both" else (a.half,)
    keep = [i for i, h in enumerate(halves) if h in shown]
    results = scan(a.cli, a.rules, [targets[i] for i in keep])

    total, flagged = OrderedDict(), {}
    for i, r in zip(keep, results):
        label, h = labels[i], halves[i]
        total.setdefault(label, {"fit": 0, "check": 0})[h] += 1
        flagged.setdefault(label, {"fit": 0, "check": 0})
        hit = bool(r)
        flagged[label][h] += hit
        if h not in rows_from:
            continue
        if hit and label in a.show_hits:
            rules = ",".join(m["rule_name"] for ms in r.values() for m in ms)
            print(f"HIT {label}\t{rules}\t{targets[i].decode('utf-8', 'replace')}")
        if not hit and label in a.show_misses:
            print(f"MISS {label}\t{targets[i].decode('utf-8', 'replace')}")

    order = sorted(total, key=lambda l: (l.startswith("benign"), l))
    table = []
    for l in order:
        row = {"label": l, "kind": "false positives" if l.startswith("benign") else "detected"}
        for h in shown:
            n = total[l][h]
            row[h] = {"n": n, "flagged": flagged[l][h], "rate": flagged[l][h] / n if n else 0.0}
        if l in HELD_OUT_CRS:
            row["crs_held_out"] = HELD_OUT_CRS[l]
        table.append(row)
    if a.json:
        print(json.dumps(table, indent=2))
        return
    head = f"{'label':22s}"
    for h in shown:
        head += f" {h + ' n':>8s} {h + ' %':>8s}"
    print(head + "  CRS held-out*")
    for row in table:
        line = f"{row['label']:22s}"
        for h in shown:
            line += f" {row[h]['n']:8d} {100 * row[h]['rate']:7.2f}%"
        ref = f"{row['crs_held_out']:6.2f}%" if "crs_held_out" in row else ""
        print(f"{line}  {ref:>7s}  {row['kind']}")
    print("* reference figures, held-out set (OWASP CRS 3.3 PL1); the held-out labels js-syntax "
          f"({HELD_OUT_CRS['js-syntax']:.1f}%) and sql-syntax ({HELD_OUT_CRS['sql-syntax']:.1f}%) "
          "are not in the dev set")


if __name__ == "__main__":
    main()
