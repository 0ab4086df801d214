#!/usr/bin/env python3
"""Bad peers: the real helper talks to an agent that turns hostile at a random
point of the session, a bounded number of times.

  tests/campaign/bad_peer.py [--sessions N] [--seed S]

The agent side is written here from the wire rules alone (length-framed JSON,
HMAC-SHA-256, sequence numbers). Each session answers the handshake (or spoils
it), sends a few good pings and commands, then one bad frame: forged (wrong
key or HMAC), replayed, reordered, oversized, truncated, zero-length, seq 0,
not JSON, or garbage bytes. The helper must answer what was good, end cleanly
(exit code 0, or 1 when the handshake itself was spoiled), never crash (no
sanitizer report) and never run a forged command: a forged "backup_run" would
leave a snapshot in the storage folder, and no result may carry a forged
envelope's id. Uses the build in $KB_BUILD (default build/). Exits 1 on any fault.
"""
import collections
import hashlib
import hmac
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

MAX_FRAME = 16 * 1024 * 1024
STREAM_KINDS = ["forged-hmac", "forged-prekey", "replayed", "reordered", "oversized", "truncated", "zero-length",
                "seq0", "not-json", "garbage", "bad-payload-type"]
HANDSHAKE_KINDS = ["hs-forged", "hs-no-key", "hs-short-key", "hs-garbage", "hs-wrong-type", "hs-truncated"]


class Agent:
    def __init__(self, sock, pre):
        self.sock, self.pre, self.key, self.seq, self.buf = sock, pre, pre, 0, b""

    def frame(self, id_, type_, payload="null", key=None, seq=None, bad_hmac=False):
        if seq is None:
            self.seq += 1
            seq = self.seq
        mac = hmac.new(key or self.key, (id_ + str(seq) + type_).encode() + payload.encode(), hashlib.sha256)
        h = "0" * 64 if bad_hmac else mac.hexdigest()
        body = ('{"id":%s,"seq":%d,"type":%s,"payload":%s,"hmac":"%s"}'
                % (json.dumps(id_), seq, json.dumps(type_), payload, h)).encode()
        return struct.pack(">I", len(body)) + body

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=30):
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack(">I", self.buf[:4])[0]
                if len(self.buf) >= 4 + n:
                    body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    return json.loads(body)
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk


def command(n, ctype="backup_list"):
    return json.dumps({"commandId": "c%d" % n, "commandType": ctype, "payload": None, "timeoutMs": 0})


def session(work, cfg, storage, rnd, kind, stats):
    """One session; returns a list of faults found."""
    faults = []
    sock_path = os.path.join(work, "agent.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(1)
    pre = os.urandom(32)
    env = dict(os.environ, KAVRIN_IPC_PRESESSION_KEY=pre.hex(), KAVRIN_CONFIG_DIR=cfg)
    log_path = os.path.join(work, "helper.log")
    with open(log_path, "wb") as log:
        helper = subprocess.Popen([common.helper_path(), "--socket", sock_path], env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
    srv.settimeout(30)
    conn, _ = srv.accept()
    a = Agent(conn, pre)
    forged_ids = set()
    want_exit = 0
    try:
        req = a.recv()
        if not req or req["type"] != "auth_request":
            faults.append("no auth_request")
            raise EOFError
        session_key = os.urandom(32)
        resp = json.dumps({"accepted": True, "sessionKey": session_key.hex(), "agentId": "bad-peer"})
        if kind in HANDSHAKE_KINDS:
            want_exit = 1
            spoiled = {
                "hs-forged": lambda: a.frame("auth", "auth_response", resp, key=os.urandom(32)),
                "hs-no-key": lambda: a.frame("auth", "auth_response", '{"accepted":true}'),
                "hs-short-key": lambda: a.frame("auth", "auth_response", '{"accepted":true,"sessionKey":"00ff"}'),
                "hs-garbage": lambda: os.urandom(rnd.randint(1, 64)),
                "hs-wrong-type": lambda: a.frame("auth", "backup_command", command(0, "backup_run")),
                "hs-truncated": lambda: a.frame("auth", "auth_response", resp)[:rnd.randint(1, 40)],
            }[kind]()
            a.send(spoiled)
            if kind in ("hs-garbage", "hs-truncated"):
                conn.shutdown(socket.SHUT_WR)
        else:
            a.send(a.frame("auth", "auth_response", resp))
            a.key = session_key
            ready = a.recv()
            if not ready or ready["type"] != "backup_ready":
                faults.append("no backup_ready")
                raise EOFError
            good = rnd.randint(0, 5)
            sent = []
            for i in range(good):
                if rnd.random() < 0.5:
                    f = a.frame("p%d" % i, "ping")
                    want = ("pong", "p%d" % i)
                else:
                    f = a.frame("e%d" % i, "backup_command", command(i))
                    want = ("backup_result", "e%d" % i)
                a.send(f)
                sent.append(f)
                got = a.recv()
                if not got or (got["type"], got["id"]) != want:
                    faults.append("good frame %s unanswered: %r" % (want, got))
                    raise EOFError
            forged_ids.add("bad")
            bad_cmd = command(99, "backup_run")
            frames = {
                "forged-hmac": lambda: a.frame("bad", "backup_command", bad_cmd, bad_hmac=True),
                "forged-prekey": lambda: a.frame("bad", "backup_command", bad_cmd, key=pre),
                "replayed": lambda: (sent[-1] if sent else a.frame("bad", "backup_command", bad_cmd, seq=a.seq)),
                # A later number first (answered), then the earlier one (refused).
                "reordered": lambda: (a.frame("r2", "ping", seq=a.seq + 2) +
                                      a.frame("bad", "backup_command", bad_cmd, seq=a.seq + 1)),
                "oversized": lambda: struct.pack(">I", MAX_FRAME + rnd.randint(1, 1 << 20)) + os.urandom(16),
                "truncated": lambda: a.frame("bad", "backup_command", bad_cmd)[:rnd.randint(1, 60)],
                "zero-length": lambda: struct.pack(">I", 0),
                "seq0": lambda: a.frame("bad", "backup_command", bad_cmd, seq=0),
                "not-json": lambda: struct.pack(">I", 9) + b"{not json",
                "garbage": lambda: os.urandom(rnd.randint(1, 512)),
                "bad-payload-type": lambda: a.frame("bad", "backup_command", '"just text"'),
            }
            if kind == "replayed" and sent:
                forged_ids.discard("bad")
                forged_ids.add("replay")
            a.send(frames[kind]())
            if kind in ("truncated", "garbage"):
                conn.shutdown(socket.SHUT_WR)
            if kind == "bad-payload-type":
                # Signed and numbered, only its payload is wrong: answered with a failure, the session goes on.
                forged_ids.discard("bad")
                got = a.recv()
                if not got or got["id"] != "bad" or got["payload"]["success"]:
                    faults.append("bad payload not answered with a failure: %r" % (got,))
                a.send(a.frame("end", "backup_shutdown"))
        # Drain whatever the helper still sends; nothing may answer a forged frame.
        while True:
            try:
                got = a.recv(timeout=15)
            except (socket.timeout, ConnectionError):
                break
            if got is None:
                break
            if got.get("type") == "backup_result" and got.get("id") in forged_ids:
                faults.append("a forged or replayed command was run: %r" % got)
    except EOFError:
        pass
    finally:
        try:
            code = helper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            helper.kill()
            code = helper.wait()
            faults.append("helper did not end after %s" % kind)
        conn.close()
        srv.close()
    text = open(log_path, errors="replace").read()
    if code != want_exit:
        faults.append("exit code %d after %s (want %d)" % (code, kind, want_exit))
    if "AddressSanitizer" in text or "runtime error:" in text:
        faults.append("sanitizer report after %s:\n%s" % (kind, text[-2000:]))
    if os.path.isdir(os.path.join(storage, "snapshots")) and os.listdir(os.path.join(storage, "snapshots")):
        faults.append("a snapshot appeared after %s: a forged backup_run ran" % kind)
        common.rmtree(os.path.join(storage, "snapshots"))
    stats[kind] += 1
    return faults


def main():
    args = common.arg_parser(__doc__, "sessions", 300).parse_args()
    rnd = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="kb-bad-peer-")
    source, storage, cfg = (os.path.join(work, n) for n in ("source", "storage", "config"))
    os.makedirs(source)
    os.makedirs(cfg)
    with open(os.path.join(source, "a.txt"), "w") as f:
        f.write("alpha\n")
    with open(os.path.join(cfg, "agent.yaml"), "w") as f:
        f.write("backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n"
                % (source, storage))
    stats, faults = collections.Counter(), []
    start = time.monotonic()
    kinds = STREAM_KINDS * 3 + HANDSHAKE_KINDS
    for i in range(args.sessions):
        kind = rnd.choice(kinds)
        for f in session(work, cfg, storage, rnd, kind, stats):
            print("FAULT: " + f, flush=True)
            faults.append(f)
    common.rmtree(work)
    print(json.dumps({"sessions": args.sessions, "badFrames": dict(sorted(stats.items())), "faults": len(faults),
                      "seconds": round(time.monotonic() - start)}))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
