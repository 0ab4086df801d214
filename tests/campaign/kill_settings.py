"""settings under kill -9: the helper persists vault settings
("vault_configure" writes agent.yaml, moving inline credentials into
secrets.yaml first) and is killed at random points of the write, timed from
the moment the command goes out.

Checks after every kill:
- agent.yaml is whole: byte for byte what the agent last wrote, or a mapping
  with every other setting unchanged, no credential, and the vault settings
  of the command applied key by key up to some point (the command persists
  its keys one after another);
- secrets.yaml, when present, is a whole mapping of the known credentials
  with their values; every credential is held, with its value, by
  secrets.yaml or still inline in the agent's own agent.yaml: none is lost;
- modes: agent.yaml 0644, secrets.yaml 0600; a leftover temporary holding a
  credential is 0600;
- no credential appears in clear in any other file: the configuration
  folder's temporaries, the helper's temporary folder and its log;
- a helper started on what is left loads it and the handshake works:
  "backup_list" is answered by a loopback S3 endpoint that checks the
  request's signature (so both S3 credentials were read), "vault_status"
  reports the vault settings found in agent.yaml.
Every few runs the agent writes credentials inline again (sometimes after
deleting secrets.yaml), so kills land in the move as well.
"""
import hashlib
import hmac
import http.server
import json
import os
import stat
import threading
import time
import urllib.parse

import yaml

import common
from kill_op import Op

VAULT_KEYS = [("vaultPath", "vault_path"), ("retentionCount", "vault_retention_count"), ("enabled", "vault_enabled")]
TEMPORARIES = ("agent.yaml.tmp", "secrets.yaml.tmp", "secrets.yaml.partial")


class SignedS3:
    """A loopback S3 endpoint that answers an empty bucket listing to requests
    signed (AWS Signature Version 4) with the one key pair it knows, and 403
    to any other: the proof that the helper read both credentials."""

    def __init__(self, access_key, secret_key):
        self.access_key, self.secret_key = access_key, secret_key
        self.rejected = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                ok = outer.verify(self)
                body = (b'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>kb</Name><KeyCount>0</KeyCount>'
                        b'<IsTruncated>false</IsTruncated></ListBucketResult>' if ok else
                        b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SignatureDoesNotMatch</Code></Error>')
                self.send_response(200 if ok else 403)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def verify(self, req):
        try:
            auth = req.headers["Authorization"]
            fields = dict(kv.strip().split("=", 1) for kv in auth.split(" ", 1)[1].split(","))
            key, date, region, service, _ = fields["Credential"].split("/")
            if key != self.access_key:
                raise ValueError("unknown access key " + key)
            signed = fields["SignedHeaders"].split(";")
            path, _, query = req.path.partition("?")
            pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
            canonical_query = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                                       for k, v in pairs)
            headers = "".join("%s:%s\n" % (h, " ".join(req.headers[h].split())) for h in signed)
            canonical = "\n".join(["GET", path, canonical_query, headers, ";".join(signed),
                                   req.headers["x-amz-content-sha256"]])
            amz_date = req.headers["x-amz-date"]
            scope = "/".join([date, region, service, "aws4_request"])
            to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
            k = ("AWS4" + self.secret_key).encode()
            for part in (date, region, service, "aws4_request"):
                k = hmac.new(k, part.encode(), hashlib.sha256).digest()
            good = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest() == fields["Signature"]
        except (KeyError, ValueError):
            good = False
        self.rejected += not good
        return good

    def stop(self):
        self.server.shutdown()


class SettingsOp(Op):
    name = "settings"

    def setup(self):
        self.source = os.path.join(self.work, "source")
        common.make_tree(self.source, files=5, big=0)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        self.env = {"TMPDIR": self.tmp}
        self.config_dir = os.path.join(self.work, "config")
        os.makedirs(self.config_dir)
        self.agent_yaml = os.path.join(self.config_dir, "agent.yaml")
        self.secrets_yaml = os.path.join(self.config_dir, "secrets.yaml")
        self.vaults = [os.path.join(self.work, "vault-" + c) for c in "abc"]
        token = self.rnd.randbytes(8).hex()
        # Settings the helper must carry over untouched (no credential among them).
        self.others = {"backup_enabled": True, "backup_provider": "s3", "backup_s3_bucket": "kb-e2e",
                       "backup_s3_region": "us-east-1", "backup_paths": [self.source], "backup_retention": 3,
                       "helper_auth_token": "helper-" + token, "log_level": "info"}
        # s3rver accepts only these two keys; the others are found in files only.
        self.secrets = {"backup_s3_access_key": "AK" + token.upper(), "backup_s3_secret_key": "sk-" + token * 2,
                        "auth_token": "tok-" + token, "smtp_password": "pw-" + token[::-1]}
        self.scan = list(self.secrets.values())
        self.s3 = SignedS3(self.secrets["backup_s3_access_key"], self.secrets["backup_s3_secret_key"])
        self.env["AWS_ENDPOINT_URL_S3"] = self.s3.url
        self.env["AWS_EC2_METADATA_DISABLED"] = "true"
        self.check_s3_fake()
        self.vault = {"vault_path": self.vaults[0], "vault_retention_count": 3, "vault_enabled": True}
        self.agent_writes(drop_secrets_file=True)
        self.runs = self.midway = self.agent_rewrites = 0
        self.seen_states = set()
        # The command's length, from send to answer, uninterrupted.
        t = time.monotonic()
        times = []
        for i in range(3):
            s = common.Session(self.work, self.config_dir, [self.configure_step(self.random_change())], self.env)
            sent = s.sent_at()
            answered = s.seen_at("recv", "backup_result")
            s.wait()
            times.append((answered or time.monotonic()) - (sent or t))
            got = s.results[0] if s.results else {}
            if not got.get("success"):
                raise SystemExit("settings: the uninterrupted vault_configure failed: " + s.stdout[-500:])
            self.vault = self.read_agent()[1]
        self.duration = max(times)
        self.check_loads(self.vault)

    def check_s3_fake(self):
        """The endpoint tells a right secret key from a wrong one, through the helper."""
        for secret, want in ((self.secrets["backup_s3_secret_key"], True), ("not-" + self.secrets["backup_s3_secret_key"], False)):
            with open(os.path.join(self.config_dir, "secrets.yaml"), "w") as f:
                f.write("backup_s3_access_key: %s\nbackup_s3_secret_key: %s\n" % (self.secrets["backup_s3_access_key"], secret))
            with open(os.path.join(self.config_dir, "agent.yaml"), "w") as f:
                f.write("backup_enabled: true\nbackup_provider: s3\nbackup_s3_bucket: kb-e2e\nbackup_s3_region: us-east-1\n"
                        "backup_paths: [%s]\n" % self.source)
            s = common.run(self.work, self.config_dir, ["backup_list"], self.env)
            if not s.results or s.results[0].get("success") != want:
                raise SystemExit("settings: the signing S3 endpoint answered %r for %s credentials"
                                 % (s.results, "the right" if want else "wrong"))

    def agent_writes(self, drop_secrets_file=False):
        """The agent writes agent.yaml itself, with the credentials inline."""
        if drop_secrets_file and os.path.exists(self.secrets_yaml):
            os.unlink(self.secrets_yaml)
        doc = dict(self.others)
        doc.update(self.vault)
        doc.update(self.secrets)
        text = yaml.safe_dump(doc, sort_keys=False)
        with open(self.agent_yaml, "w") as f:
            f.write(text)
        os.chmod(self.agent_yaml, 0o644)
        self.agent_text = text

    def random_change(self):
        """One to three of the vault keys, each possibly to its current value."""
        keys = [k for k in VAULT_KEYS if self.rnd.random() < 0.6] or [VAULT_KEYS[0]]
        values = {"vault_path": self.rnd.choice(self.vaults), "vault_retention_count": self.rnd.randint(1, 9),
                  "vault_enabled": self.rnd.random() < 0.7}
        return [(payload, key, values[key]) for payload, key in keys]

    def configure_step(self, change):
        return "vault_configure=" + json.dumps({payload: value for payload, _, value in change})

    def one_run(self):
        self.runs += 1
        if self.rnd.random() < 0.3:
            self.agent_writes(drop_secrets_file=self.rnd.random() < 0.3)
            self.agent_rewrites += 1
        self.change = self.random_change()
        # The states agent.yaml may be left in: the keys applied one by one.
        self.states = [dict(self.vault)]
        for _, key, value in self.change:
            nxt = dict(self.states[-1])
            nxt[key] = value
            self.states.append(nxt)
        self.session = self.killed_session([self.configure_step(self.change)],
                                           self.rnd.uniform(0, self.duration * 1.2), self.env, from_send=True)

    def read_agent(self):
        """(raw text, vault settings) of agent.yaml; faults when it is not whole."""
        with open(self.agent_yaml) as f:
            text = f.read()
        doc = yaml.safe_load(text)
        if not isinstance(doc, dict):
            self.fault("agent.yaml is no mapping: %r" % text[:200])
            return text, None
        return text, {k: doc.get(k) for k in ("vault_path", "vault_retention_count", "vault_enabled")}

    def check(self):
        self.checked += 1
        try:
            text, found = self.read_agent()
        except (OSError, yaml.YAMLError) as e:
            self.fault("agent.yaml unreadable after a kill: %s" % e)
            return
        agent_own = text == self.agent_text
        doc = yaml.safe_load(text) or {}
        if agent_own:
            state = 0
        else:
            others = {k: v for k, v in doc.items() if k not in self.secrets and not k.startswith("vault_")}
            if others != self.others:
                self.fault("agent.yaml lost or changed other settings: %r" % others)
            inline = sorted(k for k in doc if k in self.secrets)
            if inline:
                self.fault("agent.yaml written by the helper holds credentials: %s" % inline)
            state = self.states.index(found) if found in self.states else -1
            if state < 0:
                self.fault("agent.yaml holds vault settings %r, none of the states %r" % (found, self.states))
            if stat.S_IMODE(os.stat(self.agent_yaml).st_mode) != 0o644:
                self.fault("agent.yaml has mode %o" % stat.S_IMODE(os.stat(self.agent_yaml).st_mode))
            self.agent_text = None
        if 0 < state < len(self.states) - 1:
            self.midway += 1
        self.seen_states.add((state, len(self.states) - 1))
        if state >= 0:
            self.vault = self.states[state]
        held = self.check_secrets_file()
        for key, value in self.secrets.items():
            if held.get(key) == value:
                continue
            if agent_own and doc.get(key) == value and key not in held:
                continue
            self.fault("credential %s is lost: secrets.yaml has %r, agent.yaml %r" % (key, held.get(key), doc.get(key)))
        self.check_clear_text()
        if state >= 0:
            self.check_loads(self.vault)

    def check_secrets_file(self):
        if not os.path.exists(self.secrets_yaml):
            return {}
        mode = stat.S_IMODE(os.stat(self.secrets_yaml).st_mode)
        if mode != 0o600:
            self.fault("secrets.yaml has mode %o" % mode)
        try:
            with open(self.secrets_yaml) as f:
                held = yaml.safe_load(f)
        except (OSError, yaml.YAMLError) as e:
            self.fault("secrets.yaml unreadable after a kill: %s" % e)
            return {}
        if not isinstance(held, dict):
            self.fault("secrets.yaml is no mapping: %r" % held)
            return {}
        extra = sorted(set(held) - set(self.secrets))
        if extra:
            self.fault("secrets.yaml holds unknown keys %s" % extra)
        return held

    def check_clear_text(self):
        """Credentials only in secrets.yaml, its private temporaries and the
        agent's own agent.yaml."""
        places = []
        for dirpath, _, names in os.walk(self.config_dir):
            for n in names:
                places.append(os.path.join(dirpath, n))
        for dirpath, _, names in os.walk(self.tmp):
            for n in names:
                places.append(os.path.join(dirpath, n))
        for p in places:
            rel = os.path.relpath(p, self.config_dir)
            if rel in ("secrets.yaml", "agent.yaml"):
                continue
            if rel not in TEMPORARIES and not p.startswith(self.tmp):
                self.fault("unexpected file in the configuration folder: " + rel)
            try:
                with open(p, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if any(v in text for v in self.scan):
                private = stat.S_IMODE(os.stat(p).st_mode) & 0o077 == 0
                if not (rel.startswith("secrets.yaml") and private):
                    self.fault("a credential in clear in %s" % p)
        log = self.session.helper_log + self.session.stdout + self.session.stderr
        if any(v in log for v in self.scan):
            self.fault("a credential in clear in the helper's log or answers")

    def check_loads(self, vault):
        """A helper started on the files loads them: S3 accepts its credentials
        and the vault is the one agent.yaml names."""
        s = common.run(self.work, self.config_dir, ["backup_list", "vault_status"], self.env)
        if s.helper_crashed():
            self.crashes += 1
            self.fault("helper crashed on start:\n" + s.helper_log[-2000:])
        if "failed to load config" in s.helper_log or len(s.results) != 2:
            self.fault("helper did not load the settings or answer: " + (s.helper_log + s.stderr)[-600:])
            return
        if not s.results[0].get("success"):
            self.fault("backup_list failed, the credentials were not loaded: " + s.results[0].get("stderr", ""))
        status = s.results[1]
        if vault["vault_enabled"]:
            got = common.payload(status) or {}
            if not status.get("success") or got.get("vaultPath") != vault["vault_path"]:
                self.fault("vault_status does not show the vault of agent.yaml: %r" % status)
        elif status.get("success"):
            self.fault("vault_status answers although agent.yaml disables the vault: %r" % status)
        if any(v in s.helper_log + s.stdout for v in self.scan):
            self.fault("a credential in clear in the helper's log or answers")
        self.checked += 1

    def summary(self):
        self.s3.stop()
        return {"leftMidCommand": self.midway, "agentRewrites": self.agent_rewrites}
