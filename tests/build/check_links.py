#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the libraries' link lines as CMake records them (tests/build/CMakeLists.txt writes
the graph): --no-qt LIB... fails when a library reaches Qt, through the link lines of our
libraries or, for a shared library, through what the dynamic loader would load; --arrows TABLE
fails on every direct link between our libraries that the table does not allow."""
import argparse
import os
import re
import subprocess
import sys

QT = re.compile(r"(^Qt[0-9]*::)|(libQt[0-9])")


def read_graph(path):
    """Returns {library: (type, file, [direct link items])}, link items named by their target."""
    libs, aliases = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "alias":
                aliases[fields[1]] = fields[2]
                continue
            name, kind, file, *items = fields
            # Items added from another folder carry CMake's scope markers ("::@(...)", "::@").
            items = [i for i in items if i and not i.startswith("::@")]
            libs[name] = (kind, file, items)
    for name, (kind, file, items) in libs.items():
        libs[name] = (kind, file, [aliases.get(i, i) for i in items])
    return libs


def qt_paths(libs, start):
    """Every chain of link items from `start` that ends at a Qt library."""
    found, seen = [], set()

    def walk(name, chain):
        for item in libs[name][2]:
            if QT.search(item):
                found.append(chain + [item])
            elif item in libs and item not in seen:
                seen.add(item)
                walk(item, chain + [item])

    walk(start, [start])
    return found


def loaded_qt(file):
    """Qt libraries a shared library needs itself, and those the loader brings in with it."""
    direct = subprocess.run(["readelf", "-d", file], capture_output=True, text=True,
                            check=True).stdout
    needed = re.findall(r"\[(libQt[^\]]*)\]", direct)
    loaded = subprocess.run(["ldd", file], capture_output=True, text=True).stdout
    indirect = sorted(set(re.findall(r"(libQt[0-9][^ ]*)", loaded)) - set(needed))
    return needed, indirect


def check_no_qt(libs, names):
    bad = 0
    for name in names:
        if name not in libs:
            print(f"{name}: no such library in this build")
            bad += 1
            continue
        for chain in qt_paths(libs, name):
            print(f"QT in {name}: {' -> '.join(chain)}")
            bad += 1
        kind, file, _ = libs[name]
        if file and not os.path.exists(file):
            print(f"{name}: {file} is not built")
            bad += 1
        elif file:
            needed, indirect = loaded_qt(file)
            for lib in needed:
                print(f"QT in {name}: {file} needs {lib}")
                bad += 1
            for lib in indirect:
                print(f"QT in {name}: {file} loads {lib} through another library")
                bad += 1
    if not bad:
        print("no Qt in: " + " ".join(names))
    return bad


def read_arrows(path):
    """Returns {library: set of allowed libraries, or None for anything}, and row numbers."""
    allowed, rows = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, deps = line.partition(":")
            if not sep or not name.strip():
                raise SystemExit(f"{path}:{number}: expected 'library: dependencies'")
            name = name.strip()
            rows.setdefault(name, number)
            deps = deps.split()
            if "*" in deps or allowed.get(name, set()) is None:
                allowed[name] = None
            else:
                allowed.setdefault(name, set()).update(deps)
    return allowed, rows


def check_arrows(libs, table):
    allowed, rows = read_arrows(table)
    bad = 0
    for name in sorted(libs):
        if name not in allowed:
            print(f"NO ROW for {name} in {table}: add one naming what it may link")
            bad += 1
            continue
        if allowed[name] is None:
            continue
        ours = [i for i in libs[name][2] if i in libs]
        for dep in ours:
            if dep not in allowed[name]:
                print(f"WRONG ARROW {name} -> {dep}: {table}:{rows[name]} lets {name} link "
                      f"only {' '.join(sorted(allowed[name])) or 'none of ours'}")
                bad += 1
        print(f"ok {name} -> {' '.join(ours) or '(none)'}")
    for name in sorted(set(allowed) - set(libs)):
        print(f"{name}: not in this build, row skipped")
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graph", required=True)
    parser.add_argument("--no-qt", nargs="+", metavar="LIB")
    parser.add_argument("--arrows", metavar="TABLE")
    args = parser.parse_args()
    libs = read_graph(args.graph)
    bad = 0
    if args.no_qt:
        bad += check_no_qt(libs, args.no_qt)
    if args.arrows:
        bad += check_arrows(libs, args.arrows)
    if bad:
        print(f"{bad} finding(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
