"""vault-sync under kill -9: the helper copies snapshots from the local
primary storage into the vault ("vault_sync", and the automatic sync after a
"backup_run") and is killed at random points of it.

Checks after every kill: every snapshot the vault lists holds every file its
manifest names, whole, with the bytes the source had when it was backed up;
the primary storage is byte for byte as before (a vault sync only reads it).
After one to three kills, syncs run uninterrupted: each completes and the
vault ends with exactly the primary's newest snapshots (its retention count),
each equal object for object to the primary's copy, and no objects of
snapshots it does not list stay in it; the vault is restored from (and only
from) every so often, through the helper. Temporaries the killed helpers left
beside vault objects and in the temporary folder are counted.
"""
import gzip
import hashlib
import json
import os
import tempfile
import time

import common
from kill_op import Op

VAULT_KEEP = 3
PRIMARY_KEEP = 6


def gunzip_digest(path):
    with gzip.open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def raw_digest(root):
    """{relative path: sha256 of the stored bytes} of everything below root."""
    return common.tree_digest(root) if os.path.isdir(root) else {}


class VaultSyncOp(Op):
    name = "vault-sync"

    def setup(self):
        self.source = os.path.join(self.work, "source")
        common.make_tree(self.source, files=60, big=2)
        self.storage = os.path.join(self.work, "storage")
        self.vault = os.path.join(self.work, "vault")
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        # The helper's temporary files go where the campaign can count what a kill leaves.
        self.env = {"TMPDIR": self.tmp}
        self.config_dir = os.path.join(self.work, "config")
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "agent.yaml"), "w") as f:
            f.write("backup_enabled: true\nbackup_paths: [%s]\nbackup_retention: %d\nbackup_provider: local\n"
                    "backup_local_path: %s\nvault_enabled: true\nvault_path: %s\nvault_retention_count: %d\n"
                    % (self.source, PRIMARY_KEEP, self.storage, self.vault, VAULT_KEEP))
        # A configuration that reads the vault alone: its primary is an empty folder.
        self.vault_only = os.path.join(self.work, "vault-only")
        os.makedirs(self.vault_only)
        with open(os.path.join(self.vault_only, "agent.yaml"), "w") as f:
            f.write("backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n"
                    "vault_enabled: true\nvault_path: %s\n"
                    % (self.source, os.path.join(self.work, "empty-primary"), self.vault))
        self.want = {}  # snapshot id -> tree digest of the source when it was backed up
        self.verified = {}  # vault snapshot id -> signature of its files when last found whole
        self.restored, self.primary_ok = set(), set()
        self.leftovers = {"vaultTempFilesMax": 0, "tmpEntries": 0}
        self.completions = self.in_auto_sync = 0
        t = time.monotonic()
        for _ in range(4):
            self.change_source()
            self.backup_with_sync()
        self.backup_duration = (time.monotonic() - t) / 4
        # The length of a whole sync, from an empty vault.
        common.rmtree(self.vault)
        os.makedirs(self.vault)
        sid = self.primary_snapshots()[-1]
        t = time.monotonic()
        s = self.session([self.sync_step(sid)])
        self.sync_duration = time.monotonic() - t
        if s.proc.returncode != 0:
            raise SystemExit("vault-sync: the uninterrupted sync failed: " + s.stdout[-500:] + s.stderr[-500:])
        self.complete()
        self.pending = 0
        self.queue = []
        self.primary_before = raw_digest(self.storage)

    def session(self, steps, config_dir=None):
        return common.run(self.work, config_dir or self.config_dir, steps, self.env)

    def sync_step(self, sid):
        return "vault_sync=" + json.dumps({"vaultId": "kill-campaign", "snapshotId": sid})

    def change_source(self):
        """A new state of the source: a few small files and one large one rewritten."""
        n = self.rnd.randrange(1 << 30)
        for i in range(3):
            p = os.path.join(self.source, "d%d" % i, "sub0", "f%03d.txt" % (i * 15))
            with open(p, "wb") as f:
                f.write(b"state %d\n" % n * self.rnd.randint(1, 300))
        with open(os.path.join(self.source, "big0.bin"), "wb") as f:
            f.write(self.rnd.randbytes(2 << 20))
        self.source_now = common.tree_digest(self.source)

    def backup_with_sync(self):
        s = self.session(["backup_run", "@await=vault-auto-sync-*"])
        if s.proc.returncode != 0:
            raise SystemExit("vault-sync: a backup with its vault sync failed: " + s.stdout[-500:])
        self.learn_new_snapshots()

    def learn_new_snapshots(self):
        """Snapshots the primary lists that the campaign has not seen hold the
        current source (the source does not change while a helper runs)."""
        for sid in self.primary_snapshots():
            if sid not in self.want:
                self.want[sid] = self.source_now

    def snapshot_dirs(self, root):
        d = os.path.join(root, "snapshots")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def manifest(self, root, sid):
        try:
            with open(os.path.join(root, "snapshots", sid, "manifest.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def primary_snapshots(self):
        """Identifiers of the primary's complete snapshots, oldest first."""
        snaps = []
        for sid in self.snapshot_dirs(self.storage):
            m = self.manifest(self.storage, sid)
            if m:
                snaps.append((m["timestamp"], sid))
        return [sid for _, sid in sorted(snaps)]

    def one_run(self):
        self.mode = "backup" if self.rnd.random() < 0.2 else "sync"
        if self.mode == "backup":
            # A backup whose automatic vault sync is killed (or the backup itself).
            self.change_source()
            s = self.killed_session(["backup_run", "@await=vault-auto-sync-*"],
                                    self.rnd.uniform(0, self.backup_duration * 1.1), self.env)
            # The backup answered, its automatic sync had not: the kill hit the sync.
            self.in_auto_sync += len(s.results) == 1
        else:
            # The primary's snapshots in turn: with more of them than the vault
            # keeps, each sync copies a whole snapshot and retention deletes one.
            listed = self.primary_snapshots()
            self.queue = [sid for sid in self.queue if sid in listed] or self.rnd.sample(listed, len(listed))
            self.current = self.queue.pop()
            self.killed_session([self.sync_step(self.current)], self.rnd.uniform(0, self.sync_duration * 1.1),
                                self.env)
        self.pending += 1

    def check(self):
        if self.mode == "backup":
            self.learn_new_snapshots()
            self.check_primary_snapshots()
            self.primary_before = raw_digest(self.storage)
        elif raw_digest(self.storage) != self.primary_before:
            self.fault("a vault sync changed the primary storage")
            self.primary_before = raw_digest(self.storage)
        self.check_vault()
        if self.pending >= self.rnd.randint(1, 3):
            self.complete()
            self.pending = 0

    def check_primary_snapshots(self):
        """After a killed backup: what the primary lists is whole (the backup's
        own campaign checks this in depth)."""
        for sid in self.primary_snapshots():
            if sid not in self.primary_ok:
                self.check_snapshot(self.storage, sid, "primary")
                self.primary_ok.add(sid)

    def signature(self, root, sid):
        out = []
        for dirpath, _, names in os.walk(os.path.join(root, "snapshots", sid)):
            for n in names:
                st = os.stat(os.path.join(dirpath, n))
                out.append((os.path.join(dirpath, n), st.st_size, st.st_mtime_ns, st.st_ino))
        return sorted(out)

    def check_snapshot(self, root, sid, where):
        """A listed snapshot: every file its manifest names is there, whole,
        with the bytes the source had; True when it is."""
        m = self.manifest(root, sid)
        want = self.want.get(sid)
        if want is None:
            self.fault("the %s lists snapshot %s, which no backup made" % (where, sid))
            return False
        files = m.get("files") or []
        ok = len(files) == len(want)
        if not ok:
            self.fault("%s snapshot %s records %d files, the source had %d" % (where, sid, len(files), len(want)))
        for entry in files:
            rel = os.path.relpath(entry["sourcePath"], self.source)
            obj = os.path.join(root, *entry["backupPath"].split("/"))
            try:
                got = gunzip_digest(obj)
            except (OSError, EOFError) as e:
                self.fault("%s snapshot %s lists %s but its object is unreadable: %s" % (where, sid, rel, e))
                return False
            if got != want.get(rel):
                self.fault("%s snapshot %s holds other bytes for %s" % (where, sid, rel))
                return False
        self.checked += 1
        return ok

    def check_vault(self):
        for sid in self.snapshot_dirs(self.vault):
            if self.manifest(self.vault, sid) is None:
                continue
            sig = self.signature(self.vault, sid)
            if self.verified.get(sid) == sig:
                continue
            if self.check_snapshot(self.vault, sid, "vault"):
                self.verified[sid] = sig

    def complete(self):
        """Uninterrupted syncs of the primary's newest snapshots, oldest first:
        each completes, and the vault then lists exactly those, each equal
        object for object to the primary's copy."""
        newest = self.primary_snapshots()[-VAULT_KEEP:]
        for sid in newest:
            s = self.session([self.sync_step(sid)])
            got = common.payload(s.results[0]) if s.results else None
            if s.proc.returncode != 0 or not got or not got.get("manifestVerified"):
                self.fault("a later sync of %s did not complete: %s" % (sid, (s.stdout + s.stderr)[-400:]))
            elif got.get("fileCount") != len(self.keys(self.storage, sid)):
                self.fault("a later sync of %s counts %s keys, the primary holds %d"
                           % (sid, got.get("fileCount"), len(self.keys(self.storage, sid))))
            if s.helper_crashed():
                self.crashes += 1
                self.fault("helper crashed in a later sync:\n" + s.helper_log[-2000:])
        listed = [sid for sid in self.snapshot_dirs(self.vault) if self.manifest(self.vault, sid) is not None]
        if listed != sorted(newest):
            self.fault("after the later syncs the vault lists %s, the primary's newest are %s" % (listed, newest))
        for sid in listed:
            if sid not in newest:
                continue
            primary = {k: gunzip_digest(os.path.join(self.storage, *k.split("/")))
                       for k in self.keys(self.storage, sid) if k.endswith(".gz")}
            vault = {k: gunzip_digest(os.path.join(self.vault, *k.split("/")))
                     for k in self.keys(self.vault, sid) if k.endswith(".gz") and k in primary}
            if primary != vault:
                self.fault("vault snapshot %s differs from the primary's after a later sync" % sid)
            if self.manifest(self.vault, sid) != self.manifest(self.storage, sid):
                self.fault("vault manifest of %s differs from the primary's" % sid)
            self.checked += 1
        self.count_leftovers(listed)
        self.completions += 1
        if self.completions % 10 == 1:
            self.restore_from_vault(listed)

    def keys(self, root, sid):
        base = os.path.join(root, "snapshots", sid)
        out = []
        for dirpath, _, names in os.walk(base):
            for n in names:
                out.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
        return out

    def count_leftovers(self, listed):
        """What killed helpers left: temporaries beside vault objects (they go
        with their snapshot), objects of snapshots the vault does not list (a
        fault: they would stay for good), entries in the temporary folder."""
        temps = orphans = 0
        for sid in self.snapshot_dirs(self.vault):
            for k in self.keys(self.vault, sid):
                if ".tmp-" in k.rsplit("/", 1)[-1]:
                    temps += 1
                elif sid not in listed:
                    orphans += 1
        # Copies abandoned by killed syncs go once no sync could keep them.
        if orphans:
            self.fault("after the later syncs the vault still holds %d objects of snapshots it does not list" % orphans)
        self.leftovers["vaultTempFilesMax"] = max(self.leftovers["vaultTempFilesMax"], temps)
        self.leftovers["tmpEntries"] = len(os.listdir(self.tmp))

    def restore_from_vault(self, listed):
        """Through the helper, from the vault alone: each listed snapshot
        restores to the bytes of the source when it was backed up."""
        for sid in listed:
            if sid in self.restored:
                continue
            target = tempfile.mkdtemp(prefix="restore-", dir=self.work)
            req = json.dumps({"snapshotId": sid, "targetPath": target})
            s = self.session(["backup_restore=" + req], self.vault_only)
            got = common.payload(s.results[0]) if s.results else None
            if not got or got.get("status") != "completed":
                self.fault("vault snapshot %s does not restore from the vault: %s" % (sid, s.stdout[-300:]))
            elif common.tree_digest(os.path.join(target, self.source.lstrip("/"))) != self.want[sid]:
                self.fault("vault snapshot %s restores other bytes than the source had" % sid)
            self.restored.add(sid)
            self.checked += 1
            common.rmtree(target)

    def summary(self):
        return {"killsInAutoSync": self.in_auto_sync, "completedSyncRounds": self.completions,
                "leftovers": self.leftovers}
