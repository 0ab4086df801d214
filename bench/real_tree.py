#!/usr/bin/env python3
"""Copies a tree of real files from folders every Debian machine has
(documentation, headers, shared data, libraries) up to a size, and describes
it: file count, total size and how sizes spread.

    bench/real_tree.py DEST [MAX_MB]    (default 470 MB, about the generated mixed tree)

An existing DEST is only described. Files are taken in a fixed order (folder
by folder, paths sorted), so machines of one release copy alike."""
import os
import shutil
import sys

SOURCES = ["/usr/share/doc", "/usr/include", "/usr/share/perl", "/usr/share/locale", "/usr/lib/python3",
           "/usr/share", "/usr/lib"]


def copy(dest, budget):
    tmp = dest + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    used = 0
    seen = set()
    for src in SOURCES:
        for top, dirs, files in os.walk(src):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                if path in seen:
                    continue
                seen.add(path)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not os.path.isfile(path) or os.path.islink(path) or not os.access(path, os.R_OK):
                    continue
                if used + st.st_size > budget:
                    continue  # a smaller file further on may still fit
                target = os.path.join(tmp, path.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copy2(path, target)
                except OSError:
                    continue
                used += st.st_size
            if used >= budget:
                break
    os.rename(tmp, dest)


def describe(dest):
    sizes = sorted(os.lstat(os.path.join(t, f)).st_size for t, _, fs in os.walk(dest) for f in fs)
    n = len(sizes)
    pick = lambda q: sizes[min(n - 1, int(n * q))]
    print(f"real tree {dest}: {n} files, {sum(sizes) / 1e6:.0f} MB; sizes: median {pick(0.5)} B, "
          f"90th {pick(0.9)} B, 99th {pick(0.99)} B, largest {sizes[-1]} B")


def main():
    dest = sys.argv[1]
    budget = int(sys.argv[2] if len(sys.argv) > 2 else 470) * 1000 * 1000
    if not os.path.isdir(dest):
        copy(dest, budget)
    describe(dest)


main()
