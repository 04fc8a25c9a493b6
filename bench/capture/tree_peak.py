#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a command and prints its wall time and the peak of the summed resident memory of the
command and every process below it, sampled from /proc while it runs (GNU time's figure is the
largest single process, not what several dissectors at once hold together).
Output: "<wall seconds> <peak KB>" on the last line of standard error."""
import os
import subprocess
import sys
import time


def children(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while p.poll() is None:
    total, todo = 0, [p.pid]
    while todo:
        pid = todo.pop()
        total += rss_kb(pid)
        todo += children(pid)
    peak = max(peak, total)
    time.sleep(0.02)
wall = time.monotonic() - start
print("%.2f %d" % (wall, peak), file=sys.stderr)
sys.exit(p.returncode)
