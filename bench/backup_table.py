#!/usr/bin/env python3
"""Prints the table of bench/backup.sh from its output folder, one section per tree:
each row's kavrin-backup time (median wall, system time, peak resident memory) beside
each peer's, the ratio kavrin/peer, the goal for that peer and whether it is met; then
the stored size against gzip -6 and the lines that are not ratios.

  backup_table.py OUT
"""
import json
import os
import statistics
import sys

out = sys.argv[1]

# The goals, as the highest ratio kavrin/peer that meets them, and how each reads.
AT_MOST_040 = (0.40, "<= 0.40")
AT_MOST_060 = (0.60, "<= 0.60")
AT_MOST_13 = (1.3, "<= 1.3")
AT_MOST_15 = (1.5, "<= 1.5")
FASTER = (1.0, "< 1 (faster)")
FLOOR = (None, "floor")

# Memory of the first backup of the tree of small files: a base and a share per file.
MEMORY_BASE_MIB, MEMORY_PER_FILE = 64, 300


def path(*parts):
    return os.path.join(out, *parts)


def read(*parts):
    with open(path(*parts)) as f:
        return f.read()


class Timing:
    """A median wall time, a system time (None when not measured) and a peak RSS text."""

    def __init__(self, wall, system=None, mem=""):
        self.wall, self.system, self.mem = wall, system, mem

    def text(self):
        sys_text = "" if self.system is None else ", sys %.2f s" % self.system
        mem = ", " + self.mem if self.mem else ""
        return "%.2f s%s%s" % (self.wall, sys_text, mem)


def hyperfine(tree, name):
    """Timings of a hyperfine JSON, in command order (system: hyperfine's mean)."""
    with open(path(tree, name + ".json")) as f:
        return [Timing(r["median"], r["system"]) for r in json.load(f)["results"]]


def time_lines(tree, name):
    """The lines of a /usr/bin/time file: peak KiB, then wall, user and system seconds when recorded."""
    try:
        lines = read(tree, name).splitlines()
    except FileNotFoundError:
        return []
    rows = []
    for line in lines:
        f = line.split()
        if f and f[0].isdigit():  # time writes a "Command exited..." line before a failed one's figures
            rows.append([int(f[0])] + [float(x) for x in f[1:]])
    return rows


def peak(tree, name):
    rows = time_lines(tree, name)
    return "%.1f MiB" % (max(r[0] for r in rows) / 1024) if rows else "-"


def helper_system(tree, name):
    """The median system seconds of the helper processes recorded in NAME."""
    rows = [r for r in time_lines(tree, name) if len(r) == 4]
    return statistics.median(r[3] for r in rows) if rows else None


def stamps_median(tree, name):
    """The median of the spans between pairs of nanosecond stamps (or of single spans)."""
    values = [int(x) for x in read(tree, name).split()]
    if name.endswith("incremental.ns"):
        values = [b - a for a, b in zip(values[0::2], values[1::2])]
    return statistics.median(values) / 1e9


def met(ratio, goal):
    limit = goal[0]
    if limit is None:
        return ""
    return "yes" if (ratio < limit if goal is FASTER else ratio <= limit) else "no"


def table(title, rows):
    """rows: (row, kavrin Timing, [(peer, goal or None, peer Timing)]); returns the goals missed."""
    print()
    print("### " + title)
    print()
    print("| row | kavrin-backup | peer | peer's time | kavrin/peer | goal | met |")
    print("|---|---|---|---|---:|---|---|")
    missed = []
    for row, ours, peers in rows:
        for i, (peer, goal, theirs) in enumerate(peers):
            ratio = ours.wall / theirs.wall
            verdict = met(ratio, goal) if goal else ""
            if verdict == "no":
                missed.append("%s, %s against %s: %.2f (goal %s)" % (title.split(":")[0], row, peer, ratio, goal[1]))
            print("| %s | %s | %s | %s | %.2f | %s | %s |" %
                  (row if i == 0 else "", ours.text() if i == 0 else "", peer.replace("|", "\\|"), theirs.text(),
                   ratio, goal[1] if goal else "-", verdict))
    return missed


def pipe_mem(tree, name, a, b):
    return "%s %s, %s %s" % (a, peak(tree, name + ".a"), b, peak(tree, name + ".b"))


def describe(tree):
    files = int(read(tree, "files"))
    return files, "%s: %d files, %.0f MB" % (tree, files, int(read(tree, "bytes")) / 1e6)


def tree_section(tree):
    files, title = describe(tree)
    first = hyperfine(tree, "first")
    first[0].mem = "helper " + peak(tree, "rss-first.helper")
    first[1].mem = pipe_mem(tree, "rss-first-gzip", "tar", "gzip")
    first[2].mem = pipe_mem(tree, "rss-first-pigz", "tar", "pigz")
    first[3].mem = peak(tree, "rss-first-restic")
    first[4].mem = peak(tree, "rss-first-cp")
    incr = Timing(stamps_median(tree, "incremental.ns"), helper_system(tree, "rss-incr.helper"),
                  "helper " + peak(tree, "rss-incr.helper"))
    find = hyperfine(tree, "incremental")[0]
    find.mem = peak(tree, "rss-incr-find")
    rest = hyperfine(tree, "restore")
    rest[0].mem = "helper " + peak(tree, "rss-restore.helper")
    rest[1].mem = peak(tree, "rss-restore-tar")
    rest[2].mem = peak(tree, "rss-restore-restic")
    rest[3].mem = first[4].mem
    ver = hyperfine(tree, "verify")
    ver[0].mem = "helper " + peak(tree, "rss-verify.helper")
    ver[1].mem = "gzip " + peak(tree, "rss-verify-gzip")
    missed = table(title, [
        ("first backup", first[0], [("tar -cf - | gzip -6", AT_MOST_040, first[1]),
                                    ("tar -cf - | pigz -6", FASTER, first[2]),
                                    ("restic backup (new repository)", FASTER, first[3]), ("cp -r", FLOOR, first[4])]),
        ("incremental, nothing changed", incr, [("find TREE -newer STAMP", AT_MOST_15, find)]),
        ("restore", rest[0], [("tar -xzf", AT_MOST_060, rest[1]), ("restic restore", None, rest[2]),
                              ("cp -r", FLOOR, rest[3])]),
        ("verification", ver[0], [("gzip -t over the stored objects", AT_MOST_060, ver[1])]),
    ])
    stored, gzip6 = (int(x) for x in read(tree, "sizes").split())
    print()
    print("stored file objects: %d bytes; gzip -6 of the same files: %d bytes; ratio %.4f" %
          (stored, gzip6, stored / gzip6))
    return missed


def small_section():
    files, title = describe("small")
    title = "small: %d files of 1 KiB" % files
    first = hyperfine("small", "first")
    ours = Timing(stamps_median("small", "first.ns"), helper_system("small", "rss-first.helper"),
                  "helper " + peak("small", "rss-first.helper"))
    first[0].mem = pipe_mem("small", "rss-first-gzip", "tar", "gzip")
    first[1].mem = pipe_mem("small", "rss-first-pigz", "tar", "pigz")
    first[2].mem = peak("small", "rss-first-cp")
    rest = hyperfine("small", "restore")
    rest[0].mem = "helper " + peak("small", "rss-restore.helper")
    rest[1].mem = peak("small", "rss-restore-tar")
    rest[2].mem = first[2].mem
    missed = table(title, [
        ("first backup", ours, [("cp -r", AT_MOST_13, first[2]), ("tar -cf - | gzip -6", None, first[0]),
                                ("tar -cf - | pigz -6", None, first[1])]),
        ("restore", rest[0], [("cp -r", AT_MOST_13, rest[2]), ("tar -xzf", None, rest[1])]),
    ])
    rows = time_lines("small", "rss-first.helper")
    limit = MEMORY_BASE_MIB + MEMORY_PER_FILE * files / 1048576
    if rows:
        mib = max(r[0] for r in rows) / 1024
        met = "yes" if mib <= limit else "no"
        if met == "no":
            missed.append("small, first backup's peak memory: %.1f MiB (goal %.1f MiB)" % (mib, limit))
        print("| first backup: helper's peak memory | %.1f MiB | | | | <= %d MiB + %d B a file = %.1f MiB | %s |" %
              (mib, MEMORY_BASE_MIB, MEMORY_PER_FILE, limit, met))
    print()
    print("restore point carrying all but one file: manifest %s bytes, job's helper peak %s, restore of it alone "
          "%.2f s (%s files)" % (read("small", "point-manifest-bytes").strip(), peak("small", "rss-point.helper"),
                                 int(read("small", "point-restore.ns")) / 1e9,
                                 read("small", "point-restored-files").strip()))
    return missed


def main():
    scale = read("scale").strip()
    print()
    print("Median wall time of RUNS runs, system time beside it, peak resident memory (GNU time)%s." %
          ("" if scale == "1" else "; trees at SCALE=%s, so the goals are not judged at full size" % scale))
    missed = []
    for tree in ("mixed", "real"):
        if os.path.isdir(path(tree)):
            missed += tree_section(tree)
    if os.path.isdir(path("small")):
        missed += small_section()
    if os.path.exists(path("big.ns")):
        print()
        print("backup of a tree with one 2 GiB file: %.1f s, helper peak RSS %s" %
              (int(read("big.ns")) / 1e9, peak("", "rss-big.helper")))
    print()
    print("goals missed: " + ("none" if not missed else str(len(missed))))
    for m in missed:
        print("- " + m)


main()
