"""The base of every operation of the kill campaign (kill.py): an operation
under fire sets itself up once, then runs, is killed and is checked, over
and over."""
import time

import common


class Op:
    """One operation under fire. Subclasses fill in the three steps."""
    name = "?"

    def __init__(self, work, rnd):
        self.work, self.rnd = work, rnd
        self.faults, self.kills, self.landed, self.crashes = [], 0, 0, 0
        self.checked = 0  # things verified after kills (snapshots restored, trees compared)

    def fault(self, text):
        self.faults.append(text)
        print("  FAULT %s: %s" % (self.name, text), flush=True)

    def setup(self):
        raise NotImplementedError

    def one_run(self):
        """Starts the operation, kills the helper at a random point, and
        returns once the session has ended."""
        raise NotImplementedError

    def check(self):
        raise NotImplementedError

    # The shared kill step: a session, its helper killed `delay` seconds after
    # the session started, or after the first command went out (`from_send`,
    # for commands much shorter than the helper's start).
    def killed_session(self, steps, delay, env=None, from_send=False):
        s = common.Session(self.work, self.config_dir, steps, env)
        pid = s.helper_pid()
        if pid is None:
            s.wait()
            self.fault("helper did not start: " + s.stderr[-300:])
            return s
        start = s.sent_at() if from_send else s.start
        time.sleep(max(0.0, delay - (time.monotonic() - (start or s.start))))
        self.kills += 1
        common.kill9(pid)
        s.wait()
        if s.helper_crashed():
            self.crashes += 1
            self.fault("helper crashed before the kill:\n" + s.helper_log[-2000:])
        if not s.results:
            self.landed += 1  # the operation had not answered yet
        return s
