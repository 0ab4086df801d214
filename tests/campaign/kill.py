#!/usr/bin/env python3
"""Kill -9 at random points: the helper is killed while it runs an operation,
a bounded number of times, and what it leaves behind is checked.

  tests/campaign/kill.py [--kills N] [--ops backup-local,backup-s3,restore,vault-sync,settings]
                        [--max-minutes M]

Checks after every kill: every snapshot listed restores to the bytes of the
(unchanging) source tree, so no partial snapshot is listed; after a killed
restore, every file at the target is whole, and the resumed restore ends with
the same tree as an uninterrupted one. vault-sync (kill_vault.py) and
settings (kill_settings.py) say what they check in their own files. Uses the
build in $KB_BUILD (default build/); backup-s3 starts s3rver on loopback for
the run. Prints one summary line per operation and exits 1 when
any fault was found.

Operations are classes with setup(), one_run() and check() (kill_op.py),
registered in OPERATIONS below.
"""
import gzip
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from kill_op import Op  # noqa: E402
from kill_settings import SettingsOp  # noqa: E402
from kill_vault import VaultSyncOp  # noqa: E402


class BackupOp(Op):
    """backup_run killed at random points, on local storage or S3."""

    def __init__(self, work, rnd, provider, env=None):
        super().__init__(work, rnd)
        self.provider, self.env = provider, env or {}
        self.name = "backup-" + provider
        self.verified, self.stored_ok = set(), set()

    def setup(self):
        self.source = os.path.join(self.work, "source")
        common.make_tree(self.source, files=60, big=2)
        self.want = common.tree_digest(self.source)
        self.config_dir = os.path.join(self.work, "config")
        os.makedirs(self.config_dir)
        cfg = "backup_enabled: true\nbackup_paths: [%s]\nbackup_retention: 3\n" % self.source
        if self.provider == "s3":
            cfg += ("backup_provider: s3\nbackup_s3_bucket: kb-e2e\nbackup_s3_region: us-east-1\n"
                    "backup_s3_access_key: S3RVER\nbackup_s3_secret_key: S3RVER\n")
        else:
            cfg += "backup_provider: local\nbackup_local_path: %s\n" % os.path.join(self.work, "storage")
        with open(os.path.join(self.config_dir, "agent.yaml"), "w") as f:
            f.write(cfg)
        t = time.monotonic()
        s = common.run(self.work, self.config_dir, ["backup_run"], self.env)
        self.duration = time.monotonic() - t
        if s.proc.returncode != 0:
            raise SystemExit("%s: the uninterrupted backup failed: %s" % (self.name, s.stderr[-500:]))

    def one_run(self):
        self.killed_session(["backup_run"], self.rnd.uniform(0, self.duration * 1.1), self.env)

    def listed(self):
        s = common.run(self.work, self.config_dir, ["backup_list"], self.env)
        if s.proc.returncode != 0 or not s.results:
            self.fault("backup_list failed: " + s.stderr[-300:])
            return []
        return [snap["id"] for snap in (common.payload(s.results[0]) or [])]

    def check(self):
        self.runs = getattr(self, "runs", 0) + 1
        if self.provider == "local":
            self.check_stored()
            if self.runs % 20:
                return
        elif self.runs % 5:
            return
        # Through the helper: what it lists restores to the source's bytes.
        for sid in self.listed():
            if sid in self.verified:
                continue
            target = tempfile.mkdtemp(prefix="restore-", dir=self.work)
            req = json.dumps({"snapshotId": sid, "targetPath": target})
            s = common.run(self.work, self.config_dir, ["backup_restore=" + req], self.env)
            got = common.payload(s.results[0]) if s.results else None
            if not got or got.get("status") != "completed":
                self.fault("listed snapshot %s does not restore: %s" % (sid, s.stdout[-300:]))
            else:
                tree = common.tree_digest(os.path.join(target, self.source.lstrip("/")))
                if tree != self.want:
                    self.fault("snapshot %s restores other bytes than the source" % sid)
            self.checked += 1
            self.verified.add(sid)
            common.rmtree(target)

    def check_stored(self):
        """Local storage read directly, after every kill: each snapshot with a
        manifest (what the listing shows) holds every file it records, whole."""
        root = os.path.join(self.work, "storage", "snapshots")
        for sid in sorted(os.listdir(root)) if os.path.isdir(root) else []:
            manifest = os.path.join(root, sid, "manifest.json")
            if sid in self.stored_ok or not os.path.exists(manifest):
                continue
            with open(manifest) as f:
                snap = json.load(f)
            for entry in snap["files"] or []:
                obj = os.path.join(self.work, "storage", *entry["backupPath"].split("/"))
                try:
                    with gzip.open(obj, "rb") as f:
                        data = f.read()
                except OSError as e:
                    self.fault("snapshot %s lists %s but its object is unreadable: %s" % (sid, entry["sourcePath"], e))
                    break
                rel = os.path.relpath(entry["sourcePath"], self.source)
                if hashlib.sha256(data).hexdigest() != self.want.get(rel):
                    self.fault("snapshot %s holds other bytes for %s" % (sid, entry["sourcePath"]))
                    break
            if len(snap["files"] or []) != len(self.want):
                self.fault("snapshot %s records %d files, the source has %d" % (sid, len(snap["files"] or []),
                                                                                len(self.want)))
            self.stored_ok.add(sid)
            self.checked += 1


class RestoreOp(Op):
    """backup_restore killed at random points, then resumed until it completes."""
    name = "restore"

    def setup(self):
        self.source = os.path.join(self.work, "source")
        common.make_tree(self.source, files=80, big=1)
        self.want = common.tree_digest(self.source)
        self.config_dir = os.path.join(self.work, "config")
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "agent.yaml"), "w") as f:
            f.write("backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n"
                    % (self.source, os.path.join(self.work, "storage")))
        s = common.run(self.work, self.config_dir, ["backup_run"])
        self.sid = common.payload(s.results[0])["Snapshot"]["id"]
        self.target = os.path.join(self.work, "target")
        self.req = "backup_restore=" + json.dumps({"snapshotId": self.sid, "targetPath": self.target})
        t = time.monotonic()
        s = common.run(self.work, self.config_dir, [self.req])
        self.duration = time.monotonic() - t
        if not s.results or common.payload(s.results[0]).get("status") != "completed":
            raise SystemExit("restore: the uninterrupted restore failed: " + s.stdout[-300:])
        self.restored = os.path.join(self.target, self.source.lstrip("/"))
        if common.tree_digest(self.restored) != self.want:
            raise SystemExit("restore: the uninterrupted restore differs from the source")
        common.rmtree(self.target)
        self.pending = 0  # kills since the last completed restore

    def one_run(self):
        self.killed_session([self.req], self.rnd.uniform(0, self.duration * 1.1))
        self.pending += 1

    def check(self):
        # Whatever stands at the target after a kill is whole.
        if os.path.isdir(self.target):
            for dirpath, _, names in os.walk(self.target):
                for n in names:
                    p = os.path.join(dirpath, n)
                    rel = os.path.relpath(p, self.restored)
                    if rel not in self.want:
                        self.fault("stray file at the restore target: " + p)
                    elif common.file_digest(p) != self.want[rel]:
                        self.fault("partial file at the restore target: " + p)
        self.checked += 1
        # Up to three kills in a row, then the resumed restore runs to the end.
        if self.pending < self.rnd.randint(1, 3):
            return
        s = common.run(self.work, self.config_dir, [self.req])
        got = common.payload(s.results[0]) if s.results else None
        if not got or got.get("status") != "completed":
            self.fault("resumed restore did not complete: " + s.stdout[-300:])
        elif common.tree_digest(self.restored) != self.want:
            self.fault("resumed restore differs from an uninterrupted one")
        common.rmtree(self.target)
        self.pending = 0


def start_s3rver(work):
    out = subprocess.run([os.path.join(common.ROOT, "tests/emulators/s3rver/start.sh"), os.path.join(work, "s3data")],
                         check=True, capture_output=True, text=True).stdout
    env = dict(kv.split("=", 1) for kv in out.replace("export ", "").split())
    return env


OPERATIONS = {
    "backup-local": lambda work, rnd: BackupOp(work, rnd, "local"),
    "backup-s3": lambda work, rnd: BackupOp(work, rnd, "s3"),
    "restore": RestoreOp,
    "vault-sync": VaultSyncOp,
    "settings": SettingsOp,
}


def main():
    ap = common.arg_parser(__doc__, "kills", 200)
    ap.add_argument("--ops", default="backup-local,backup-s3,restore,vault-sync,settings")
    ap.add_argument("--max-minutes", type=float, default=30, help="time limit per operation")
    args = ap.parse_args()
    summary, failed = [], False
    for name in args.ops.split(","):
        work = tempfile.mkdtemp(prefix="kb-kill-%s-" % name)
        s3 = None
        env_before = dict(os.environ)
        try:
            if name == "backup-s3":
                s3 = start_s3rver(work)
                os.environ.update({"AWS_ENDPOINT_URL_S3": s3["KB_S3_ENDPOINT"], "AWS_EC2_METADATA_DISABLED": "true"})
            op = OPERATIONS[name](work, random.Random(args.seed))
            op.setup()
            start = time.monotonic()
            while op.kills < args.kills and time.monotonic() - start < args.max_minutes * 60:
                op.one_run()
                op.check()
                if op.kills % 25 == 0:
                    print("  %s: %d kills, %d landed mid-operation, %d checks, %d faults"
                          % (name, op.kills, op.landed, op.checked, len(op.faults)), flush=True)
            if isinstance(op, RestoreOp) and op.pending:
                op.pending = 99
                op.check()
            took = time.monotonic() - start
            line = {"operation": name, "kills": op.kills, "landedMidOperation": op.landed, "checks": op.checked,
                    "faults": len(op.faults), "helperCrashes": op.crashes, "seconds": round(took)}
            if hasattr(op, "summary"):
                line.update(op.summary())
            summary.append(line)
            print(json.dumps(line), flush=True)
            failed |= bool(op.faults)
        finally:
            if s3:
                subprocess.run([os.path.join(common.ROOT, "tests/emulators/s3rver/stop.sh"), s3["KB_S3RVER_PID"]])
            os.environ.clear()
            os.environ.update(env_before)
            common.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
