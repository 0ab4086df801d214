#!/usr/bin/env python3
"""Prints the table of bench/backup.sh from its output folder: medians, ratios to
each peer, peak resident memory of each process, stored size against gzip -6.

  backup_table.py OUT
"""
import json
import os
import statistics
import sys

out = sys.argv[1]


def medians(name):
    with open(os.path.join(out, name + ".json")) as f:
        return [r["median"] for r in json.load(f)["results"]]


def rss(name, part):
    """Peak RSS in MiB from a /usr/bin/time -f %M file (the largest line: one per helper process)."""
    try:
        with open(os.path.join(out, "rss-%s.%s" % (name, part))) as f:
            values = [int(x) for x in f.read().split() if x.isdigit()]
        return "%.1f MiB" % (max(values) / 1024) if values else "-"
    except FileNotFoundError:
        return "-"


rows = []  # (operation, tool, median seconds, peak RSS text)


def add(op, tool, sec, mem):
    rows.append((op, tool, sec, mem))


first = medians("first")
add("first backup", "kavrin-backup (agent-sim, local)", first[0], "helper " + rss("first", "helper"))
add("first backup", "tar -cf - | gzip -6", first[1],
    "tar %s, gzip %s" % (rss("first-gzip", "a"), rss("first-gzip", "b")))
add("first backup", "tar -cf - | pigz -6", first[2],
    "tar %s, pigz %s" % (rss("first-pigz", "a"), rss("first-pigz", "b")))
add("first backup", "restic backup (new repo)", first[3], rss("first-restic", "cmd"))

with open(os.path.join(out, "incremental.ns")) as f:
    stamps = [int(x) for x in f.read().split()]
incr = statistics.median([(b - a) / 1e9 for a, b in zip(stamps[0::2], stamps[1::2])])
add("incremental, nothing changed", "kavrin-backup (2nd backup_run in a session)", incr,
    "helper " + rss("incr", "helper") + " (session peak)")
add("incremental, nothing changed", "find TREE -newer STAMP", medians("incremental")[0], rss("incr-find", "cmd"))

rest = medians("restore")
add("restore", "kavrin-backup (agent-sim, local)", rest[0], "helper " + rss("restore", "helper"))
add("restore", "tar -xzf", rest[1], rss("restore-tar", "cmd"))
add("restore", "restic restore", rest[2], rss("restore-restic", "cmd"))

ver = medians("verify")
add("verification", "kavrin-backup (agent-sim, local)", ver[0], "helper " + rss("verify", "helper"))
add("verification", "gzip -t over the stored objects", ver[1], "gzip " + rss("verify-gzip", "cmd"))

small = medians("small")
with open(os.path.join(out, "small.ns")) as f:
    small_ours = statistics.median(int(x) / 1e9 for x in f.read().split())
add("200,000 files: first backup", "kavrin-backup (to the end of the job, see README)", small_ours,
    "helper " + rss("small", "helper"))
add("200,000 files: first backup", "tar -cf - | gzip -6", small[0],
    "tar %s, gzip %s" % (rss("small-gzip", "a"), rss("small-gzip", "b")))
add("200,000 files: first backup", "tar -cf - | pigz -6", small[1], "")

print()
print("| operation | tool | median | ratio kavrin/tool | peak RSS |")
print("|---|---|---:|---:|---|")
ours = {}
for op, tool, sec, mem in rows:
    if tool.startswith("kavrin-backup"):
        ours[op] = sec
    ratio = "" if tool.startswith("kavrin-backup") else "%.2f" % (ours[op] / sec)
    print("| %s | %s | %.2f s | %s | %s |" % (op, tool.replace("|", "\\|"), sec, ratio, mem))

with open(os.path.join(out, "sizes")) as f:
    stored, gzip6 = (int(x) for x in f.read().split())
print()
print("stored file objects: %d bytes; gzip -6 of the same files: %d bytes; ratio %.4f"
      % (stored, gzip6, stored / gzip6))
if os.path.exists(os.path.join(out, "big.ns")):
    with open(os.path.join(out, "big.ns")) as f:
        ns = int(f.read())
    print("backup of a tree with one 2 GiB file: %.1f s, helper peak RSS %s" % (ns / 1e9, rss("big", "helper")))
