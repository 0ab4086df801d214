#!/usr/bin/env python3
"""Disk full: local storage, and then a restore target, on small file systems
made for the run (tmpfs with a size; needs the right to mount).

  tests/campaign/disk_full.py [--rounds N]

Storage: a first backup fits; the source then grows past the free space and
the next backups fill the file system. Each such job must say so: "failed",
or "completed" with the files it left out counted in `FilesFailed` and an
`Error` (the per-file "no space left" errors in the helper's log); what it lists besides the
earlier snapshot is only the snapshot of such a job, which restores to the
bytes of every file it records; the earlier snapshot stays
restorable to its bytes, and storage holds nothing but the listed snapshots'
manifests and objects (what failed uploads wrote is gone). Once the file
system grows, a backup completes again. Restore target: a snapshot larger
than the target's file system restores as "partial" or "failed" with the
failed files named, and every file left at the target is whole.
Uses the build in $KB_BUILD (default build/). Exits 1 on any fault.
"""
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

faults = []


def fault(text):
    faults.append(text)
    print("FAULT: " + text, flush=True)


def mount_tmpfs(path, size_mb):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mb, "tmpfs", path], capture_output=True,
                       text=True)
    if r.returncode != 0:
        sys.exit("cannot mount a tmpfs here (%s): this campaign needs the right to mount" % r.stderr.strip())


def umount(path):
    subprocess.run(["umount", "-l", path])


def write_config(cfg, source, storage):
    with open(os.path.join(cfg, "agent.yaml"), "w") as f:
        f.write("backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n"
                "backup_retention: 10\n" % (source, storage))


def run_backup(work, cfg):
    s = common.run(work, cfg, ["backup_run"])
    r = s.results[0] if s.results else {}
    return r, common.payload(r) or {}, s


def listed(work, cfg):
    s = common.run(work, cfg, ["backup_list"])
    return [x["id"] for x in (common.payload(s.results[0]) or [])] if s.results else []


def restore_ok(work, cfg, sid, source, want, count=None):
    """The snapshot restores completely to `want`'s bytes; with `count`, it
    holds that many files, each with `want`'s bytes (a partial snapshot)."""
    target = tempfile.mkdtemp(prefix="check-", dir=work)
    s = common.run(work, cfg, ["backup_restore=" + json.dumps({"snapshotId": sid, "targetPath": target})])
    got = common.payload(s.results[0]) if s.results else None
    tree = common.tree_digest(os.path.join(target, source.lstrip("/")))
    if count is None:
        ok = tree == want
    else:
        ok = len(tree) == count and all(want.get(rel) == d for rel, d in tree.items())
    common.rmtree(target)
    return bool(got and got.get("status") == "completed" and ok)


def leftovers(storage):
    """Files in local storage that no listed snapshot's manifest accounts for."""
    known, found = set(), set()
    snaps = os.path.join(storage, "snapshots")
    for sid in os.listdir(snaps) if os.path.isdir(snaps) else []:
        manifest = os.path.join(snaps, sid, "manifest.json")
        if os.path.exists(manifest):
            known.add(os.path.relpath(manifest, storage))
            with open(manifest) as f:
                known.update(os.path.join(*e["backupPath"].split("/")) for e in json.load(f)["files"] or [])
    for dirpath, _, names in os.walk(storage):
        found.update(os.path.relpath(os.path.join(dirpath, n), storage) for n in names)
    return sorted(found - known)


def storage_round(work, rnd, round_no, stats):
    source, cfg, storage = (os.path.join(work, n) for n in ("source", "config", "storage"))
    for p in (source, cfg):
        common.rmtree(p)
        os.makedirs(p)
    mount_tmpfs(storage, 24)
    try:
        write_config(cfg, source, storage)
        common.make_tree(source, files=40, big=1, seed=round_no)  # about 2.5 MiB
        first_want = common.tree_digest(source)
        r, job, s = run_backup(work, cfg)
        if job.get("Status") != "completed":
            fault("the first backup did not complete: %s" % s.stdout[-300:])
            return
        first = job["Snapshot"]["id"]
        # Grow the source past the free space: incompressible files of random sizes.
        for i in range(rnd.randint(4, 9)):
            with open(os.path.join(source, "grow%d.bin" % i), "wb") as f:
                f.write(os.urandom(rnd.randint(3, 9) << 20))
        grown_want = common.tree_digest(source)
        partial = {}  # snapshot id: the file count its job reported
        for attempt in range(2):
            r, job, s = run_backup(work, cfg)
            stats["full jobs"] += 1
            status = job.get("Status")
            text = (r.get("stderr") or "") + json.dumps(job)
            left_out = job.get("FilesFailed") or 0
            # A job that stored its snapshot counts what it left out and carries an
            # error (its JSON is {}); the reasons are in the helper's log.
            said = text if status == "failed" else s.helper_log + s.stderr
            if status == "completed" and (left_out == 0 or job.get("Error") is None):
                fault("a backup onto a full disk reported every file stored: %s" % text[:400])
            elif status not in ("completed", "failed"):
                fault("a backup onto a full disk ended %r: %s" % (status, text[:400]))
            elif "no space left" not in said.lower():
                fault("a backup onto a full disk does not say the disk is full: %s" % said[-400:])
            if status == "completed" and job.get("Snapshot"):
                partial[job["Snapshot"]["id"]] = job["FilesBackedUp"]
                stats["jobs leaving files out"] += 1
            if s.helper_crashed():
                fault("helper crashed on a full disk:\n" + s.helper_log[-2000:])
            ids = listed(work, cfg)
            if first not in ids or any(i != first and i not in partial for i in ids):
                fault("after a job on a full disk the listing is %s, want %s and the snapshots of jobs that left files out (%s)"
                      % (ids, first, sorted(partial)))
            if not restore_ok(work, cfg, first, source, first_want):
                fault("the snapshot stored before the disk filled no longer restores to its bytes")
            for sid in ids:
                if sid in partial and not restore_ok(work, cfg, sid, source, grown_want, partial[sid]):
                    fault("snapshot %s of a job that left files out does not restore to the bytes of the %d files it records"
                          % (sid, partial[sid]))
            left = leftovers(storage)
            if left:
                fault("storage holds %d files no listed snapshot records, such as %s" % (len(left), left[:3]))
            stats["checks"] += 1
        # The file system grows (the snapshots that stand keep their space): a backup completes again.
        subprocess.run(["mount", "-o", "remount,size=96m", storage], check=True)
        r, job, s = run_backup(work, cfg)
        if job.get("Status") != "completed":
            fault("a backup that fits again did not complete (space left behind?): %s" % s.stdout[-400:])
        else:
            stats["recovered"] += 1
    finally:
        umount(storage)
        common.rmtree(storage)


def restore_round(work, rnd, round_no, stats):
    source, cfg, storage, target = (os.path.join(work, n) for n in ("source", "config", "storage", "target"))
    for p in (source, cfg, storage):
        common.rmtree(p)
        os.makedirs(p)
    write_config(cfg, source, storage)
    common.make_tree(source, files=60, big=4, seed=100 + round_no)  # about 14 MiB
    want = common.tree_digest(source)
    r, job, s = run_backup(work, cfg)
    sid = job["Snapshot"]["id"]
    mount_tmpfs(target, 6)
    try:
        s = common.run(work, cfg, ["backup_restore=" + json.dumps({"snapshotId": sid, "targetPath": target})])
        stats["full restores"] += 1
        r = s.results[0] if s.results else {}
        got = common.payload(r) or {}
        if got.get("status") not in ("partial", "failed") or r.get("success"):
            fault("a restore onto a full disk reported %r" % got.get("status"))
        if not got.get("failedFiles"):
            fault("a restore onto a full disk names no failed file")
        if s.helper_crashed():
            fault("helper crashed on a full restore target:\n" + s.helper_log[-2000:])
        restored = os.path.join(target, source.lstrip("/"))
        for dirpath, _, names in os.walk(target):
            for n in names:
                p = os.path.join(dirpath, n)
                rel = os.path.relpath(p, restored)
                if want.get(rel) != common.file_digest(p):
                    fault("partial or stray file at the full restore target: " + p)
        stats["checks"] += 1
        if got.get("stagingDir"):
            common.rmtree(got["stagingDir"])
    finally:
        umount(target)
        common.rmtree(target)


def main():
    args = common.arg_parser(__doc__, "rounds", 5).parse_args()
    rnd = random.Random(args.seed)
    stats = {"full jobs": 0, "jobs leaving files out": 0, "full restores": 0, "checks": 0, "recovered": 0}
    work = tempfile.mkdtemp(prefix="kb-disk-full-")
    try:
        for i in range(args.rounds):
            storage_round(work, rnd, i, stats)
            restore_round(work, rnd, i, stats)
    finally:
        common.rmtree(work)
    stats["faults"] = len(faults)
    print(json.dumps(stats))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
