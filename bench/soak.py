#!/usr/bin/env python3
"""A helper that lives for weeks: one helper runs many backup jobs over a
changing tree, with verifications and whole restores in between and an
upload fault now and then, and its resident memory, open descriptors and
threads are read after every job.

    bench/soak.py SIM HELPER WORKDIR [--jobs N] [--files N]

Prints one line every tenth job and a summary: after the warm-up (the first
tenth of the jobs), memory stays within 10% (the median of a tenth of the
jobs, just after the warm-up and at the end), and descriptors and threads do
not grow (what the last tenth of the jobs never drops below). Exit code 1 when a goal is missed or a restore differs."""
import argparse
import filecmp
import json
import os
import random
import shutil
import subprocess
import sys


def proc_state(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.diff_files or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sim")
    ap.add_argument("helper")
    ap.add_argument("work")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    tree, store, cfg = (os.path.join(work, n) for n in ("tree", "store", "config"))
    for d in (tree, store, cfg):
        os.makedirs(d)
    names = [f"d{i % 40:02d}/f{i:05d}.txt" for i in range(a.files)]

    def write(name):
        p = os.path.join(tree, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write((f"{name} {rnd.random()}\n" * rnd.randint(1, 400)).encode())

    for n in names:
        write(n)
    with open(os.path.join(cfg, "agent.yaml"), "w") as f:
        f.write(f"backup_enabled: true\nbackup_paths: [{tree}]\nbackup_provider: local\n"
                f"backup_local_path: {store}\nbackup_retention: 5\n")
    pidfile = os.path.join(work, "helper.pid")
    wrapper = os.path.join(work, "helper.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\necho $$ > "{pidfile}"\nexec "{a.helper}" "$@"\n')
    os.chmod(wrapper, 0o755)
    sim = subprocess.Popen([a.sim, "--quiet", "--helper", wrapper, "--config-dir", cfg, "--timeout", "600", "@stdin"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def command(step):
        sim.stdin.write(step + "\n")
        sim.stdin.flush()
        line = sim.stdout.readline()
        if not line:
            sys.exit("agent-sim ended early")
        r = json.loads(line)
        return r, (json.loads(r["stdout"]) if r.get("stdout") else None)

    samples, failed = [], []
    restores = verifies = faults = 0
    for job in range(1, a.jobs + 1):
        for _ in range(rnd.randint(1, 5)):  # a few files change, come and go
            n = rnd.choice(names)
            if rnd.random() < 0.2 and os.path.exists(os.path.join(tree, n)):
                os.remove(os.path.join(tree, n))
            else:
                write(n)
        fault = job % 50 == 37
        if fault:  # the store cannot be written for this job
            os.rename(store, store + ".away")
            open(store, "w").close()
        r, out = command("backup_run")
        if fault:
            os.remove(store)
            os.rename(store + ".away", store)
            faults += 1
            if r.get("success") and out and out.get("Status") == "completed":
                failed.append(f"job {job}: completed although the store could not be written")
        elif not r.get("success"):
            failed.append(f"job {job}: {r.get('stderr')}")
        snap = (out or {}).get("Snapshot") or {}
        if snap.get("id") and job % 10 == 0:
            v, _ = command("backup_verify=" + json.dumps({"snapshotId": snap["id"]}))
            verifies += 1
            if not v.get("success"):
                failed.append(f"job {job}: verification failed: {v.get('stderr')}")
        if snap.get("id") and job % 25 == 0:
            target = os.path.join(work, "restored")
            shutil.rmtree(target, ignore_errors=True)
            r2, _ = command("backup_restore=" + json.dumps({"snapshotId": snap["id"], "targetPath": target}))
            restores += 1
            if not r2.get("success") or not same_tree(tree, target + tree):
                failed.append(f"job {job}: the restore of {snap['id']} differs from the tree")
            shutil.rmtree(target, ignore_errors=True)
        pid = int(open(pidfile).read())
        samples.append(proc_state(pid))
        if job % 10 == 0:
            rss, fds, threads = samples[-1]
            print(f"job {job:5d}: rss {rss} KiB, fds {fds}, threads {threads}", flush=True)
    sim.stdin.close()
    sim.wait(timeout=120)

    # Memory is compared as the median of a tenth of the jobs, just after the
    # warm-up and at the end: a restore's buffers at one sample are no trend.
    warm = max(1, a.jobs // 10)
    median = lambda xs: sorted(xs)[len(xs) // 2]
    base = samples[warm - 1]
    after = samples[warm:] or [base]
    start_rss = median([s[0] for s in samples[warm:2 * warm] or [base]])
    end_rss = median([s[0] for s in samples[-warm:]])
    print(f"summary: {a.jobs} jobs ({faults} with a fault), {verifies} verifications, {restores} restores; "
          f"rss (median of a tenth of the jobs) {start_rss} KiB after warm-up, {end_rss} KiB at the end, "
          f"peak {max(s[0] for s in after)} KiB; fds {base[1]} -> max {max(s[1] for s in after)}; "
          f"threads {base[2]} -> max {max(s[2] for s in after)}")
    if end_rss > start_rss * 1.10:
        failed.append(f"memory grew {100 * (end_rss / start_rss - 1):.0f}% after warm-up")
    # A worker that is still ending at a sample is no growth: what the last
    # tenth of the jobs never drops below is.
    tail = samples[-warm:]
    if min(s[1] for s in tail) > base[1] or min(s[2] for s in tail) > base[2]:
        failed.append("descriptors or threads grew")
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


sys.exit(main())
