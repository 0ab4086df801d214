"""Shared pieces of the reliability campaign: the sample tree, agent-sim
sessions against the real helper, and tree comparisons. Loopback only."""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_dir():
    return os.environ.get("KB_BUILD", os.path.join(ROOT, "build"))


def helper_path():
    return os.path.join(build_dir(), "src", "app", "kavrin-backup")


def sim_path():
    return os.path.join(build_dir(), "tools", "agent-sim", "agent-sim")


def make_tree(root, files=60, big=3, seed=7):
    """A sample tree: small text files, empty files, nested folders and a few
    incompressible files of a few MiB so that a job takes a while."""
    rnd = random.Random(seed)
    for i in range(files):
        d = os.path.join(root, "d%d" % (i % 5), "sub%d" % (i % 3))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%03d.txt" % i), "wb") as f:
            f.write(("line %d\n" % i).encode() * rnd.randint(0, 400))
    for i in range(big):
        with open(os.path.join(root, "big%d.bin" % i), "wb") as f:
            f.write(rnd.randbytes((2 + i) << 20))


def tree_digest(root):
    """{relative path: sha256} of every regular file below root."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def file_digest(p):
    with open(p, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Session:
    """One agent-sim run started in the background: the helper's pid comes
    from the trace, so the helper itself can be killed at any moment."""

    def __init__(self, work, config_dir, steps, env=None, timeout=120):
        self.trace = tempfile.mktemp(prefix="trace-", dir=work)
        self.log = tempfile.mktemp(prefix="helper-", dir=work)
        argv = [sim_path(), "--helper", helper_path(), "--config-dir", config_dir, "--quiet",
                "--trace", self.trace, "--helper-log", self.log, "--timeout", str(timeout)] + steps
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        self.start = time.monotonic()

    def first_event(self, match, limit=30, poll=0.005):
        """The first trace line (decoded) for which `match` is true, found by
        polling the trace; None when the session ended first."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                with open(self.trace) as f:
                    for line in f:
                        ev = json.loads(line) if line.endswith("\n") else {}
                        if match(ev):
                            return ev
            except (FileNotFoundError, ValueError):
                pass
            if self.proc.poll() is not None:
                return None
            time.sleep(poll)
        return None

    def helper_pid(self):
        ev = self.first_event(lambda ev: ev.get("event") == "started")
        return int(ev["detail"]) if ev else None

    def seen_at(self, direction, msg_type):
        """The moment the first envelope of `msg_type` sent ("send") or
        received ("recv") by the agent side showed in the trace."""
        ev = self.first_event(lambda ev: ev.get("dir") == direction and ev.get("type") == msg_type, poll=0.001)
        return time.monotonic() if ev else None

    def sent_at(self):
        """When the first command went to the helper."""
        return self.seen_at("send", "backup_command")

    def wait(self, limit=600):
        try:
            out, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            # A wedged session, or one paused (SIGSTOP) for longer than the
            # limit: it ends here, helper included, and the caller sees no answer.
            ev = self.first_event(lambda ev: ev.get("event") == "started", limit=0.1)
            if ev:
                kill9(int(ev["detail"]))
            self.proc.kill()
            out, err = self.proc.communicate()
            err += b"\nsession timed out after %d seconds" % limit
        self.stdout, self.stderr = out.decode(), err.decode()
        self.results = [json.loads(l) for l in self.stdout.splitlines() if l.strip()]
        self.helper_log = open(self.log).read() if os.path.exists(self.log) else ""
        for p in (self.trace, self.log):
            if os.path.exists(p):
                os.unlink(p)
        return self.proc.returncode

    def helper_crashed(self):
        """An ASan or UBSan report, or a fatal signal other than our own kill."""
        text = self.helper_log + self.stderr
        return "ERROR: AddressSanitizer" in text or "runtime error:" in text or "ERROR: LeakSanitizer" in text


def run(work, config_dir, steps, env=None, timeout=600):
    s = Session(work, config_dir, steps, env, timeout)
    s.wait(timeout + 60)
    return s


def kill9(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        return True
    except ProcessLookupError:
        return False


def payload(result):
    """The decoded stdout of a backup_result, or None."""
    try:
        return json.loads(result.get("stdout") or "null")
    except ValueError:
        return None


def rmtree(p):
    shutil.rmtree(p, ignore_errors=True)


def arg_parser(doc, count_name, count_default):
    """The campaign scripts' command line: how many rounds, and the random seed."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--" + count_name, type=int, default=count_default)
    ap.add_argument("--seed", type=int, default=1)
    return ap
