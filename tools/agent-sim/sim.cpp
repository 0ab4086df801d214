/*
 * Plays the agent to one helper process: listens on a local socket, starts the helper with its
 * address and a presession key, answers the handshake, runs the steps and turns the outcome into
 * an exit code. After the handshake a reader thread takes envelopes off the connection, feeds
 * progress to the display and queues the rest, while the main thread sends commands and picks its
 * answers from that queue. Results go to standard output, remarks to standard error. The handshake
 * must end before the reader starts, since both receive from the same connection, and the reader
 * is joined before the session goes away.
 */
#include "sim.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "command_text.h"
#include "console/progress_line.h"
#include "core/crypto/crypto.h"
#include "core/net/stream.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "ipc/conn.h"
#include "ipc/handshake.h"
#include "ipc/messages.h"

namespace kb::sim {
namespace {

using console::FormatSummary;
using console::ProgressDisplay;

using std::chrono::milliseconds;
using std::chrono::seconds;

ProgressDisplay* g_display = nullptr;  // set while a session runs

// A line of our own on standard error; a live progress line stays above it.
void Say(const std::string& line) {
  if (g_display) return g_display->Line("agent-sim: " + line);
  std::fprintf(stderr, "agent-sim: %s\n", line.c_str());
}

// Every envelope and event as one JSON line, for tests to read.
class Trace {
 public:
  explicit Trace(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::trunc);
  }
  void Envelope(const char* dir, const ipc::Envelope& e) {
    if (!out_) return;
    json::Writer w;
    w.BeginObject();
    w.Key("dir");
    w.String(dir);
    w.Key("id");
    w.String(e.ID);
    w.Key("seq");
    w.Uint(e.Seq);
    w.Key("type");
    w.String(e.Type);
    w.Key("payload");
    // The payload goes in unquoted, as nested JSON, so it must itself be valid JSON or the whole
    // trace line breaks. That is why empty payloads are sent as the text "null".
    w.Raw(e.Payload.text);
    w.EndObject();
    Line(w.Str());
  }
  void Event(const std::string& name, const std::string& detail) {
    if (!out_) return;
    json::Writer w;
    w.BeginObject();
    w.Key("event");
    w.String(name);
    w.Key("detail");
    w.String(detail);
    w.EndObject();
    Line(w.Str());
  }

 private:
  void Line(const std::string& s) {
    // The reader thread traces what it receives while the main thread traces what it sends; the
    // lock keeps their lines from mixing. Flushing after each line lets a test read the trace
    // while the session still runs.
    std::lock_guard lk(mu_);
    out_ << s << '\n';
    out_.flush();
  }
  std::mutex mu_;
  std::ofstream out_;
};

// Received envelopes, filled by the reader thread.
class Inbox {
 public:
  void Push(ipc::Envelope e) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Ends the waiting for good: a Take that finds no match now fails at once with this reason
  // instead of sitting out its timeout.
  void Close(Error why) {
    std::lock_guard lk(mu_);
    closed_ = true;
    why_ = std::move(why);
    cv_.notify_all();
  }
  // The first envelope matching `pred`, waiting up to `timeout`.
  template <class P>
  Result<ipc::Envelope> Take(P pred, Clock::duration timeout) {
    std::unique_lock lk(mu_);
    // The deadline is fixed once, so envelopes that arrive but do not match cannot stretch the
    // wait.
    auto until = Clock::now() + timeout;
    for (;;) {
      // Rescans from the oldest envelope after each wake-up. Those that do not match stay queued
      // in order for a later Take with another predicate, so a pong can be fetched while a result
      // waits.
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (pred(*it)) {
          auto e = std::move(*it);
          q_.erase(it);
          return e;
        }
      }
      // Checked after the scan, so an answer that arrived before the connection closed is still
      // handed out.
      if (closed_) return Fail(Error::Wrap("connection closed", why_));
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) return Fail("timed out waiting for the helper");
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ipc::Envelope> q_;
  bool closed_ = false;
  Error why_;
};

// Puts a four-byte length, high byte first, before the body: 300 becomes 00 00 01 2C. The length
// is passed in apart from the body so that a caller can declare one that does not match it.
std::string Frame(const std::string& body, uint32_t declared) {
  std::string f(4, '\0');
  f[0] = static_cast<char>(declared >> 24);
  f[1] = static_cast<char>(declared >> 16);
  f[2] = static_cast<char>(declared >> 8);
  f[3] = static_cast<char>(declared);
  return f + body;
}

// A ping signed by hand with a chosen sequence number and key.
std::string PingFrame(const std::string& key, uint64_t seq, bool good_hmac) {
  ipc::Envelope e;
  e.ID = "raw-" + std::to_string(seq);
  e.Seq = seq;
  e.Type = std::string(ipc::kTypePing);
  e.Payload.text = "null";
  // The HMAC is computed over the envelope, so the id, sequence number, type and payload must be
  // set before this line.
  e.HMAC = good_hmac ? ipc::ComputeHMAC(key, e) : std::string(64, '0');
  std::string body = json::Encode(e);
  return Frame(body, static_cast<uint32_t>(body.size()));
}

// One run against one helper. Past the start of the child, each way out of RunIn goes through
// WaitExit, so the helper has ended, or been killed, before the scratch folder with its socket is
// removed.
class Session {
 public:
  explicit Session(const Options& o) : o_(o), trace_(o.trace_path), display_(DisplayEnv(o)) {}

  int Run() {
    g_display = &display_;
    auto dir = fs::MkdirTemp("", "agent-sim-*");
    if (!dir) return Die("temp dir: " + dir.error().Message());
    dir_ = *dir;
    int rc = RunIn();
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the session's scratch folder
    g_display = nullptr;
    return rc;
  }

 private:
  int RunIn() {
    std::string sock = LocalAddressIn(dir_, "agent.sock");
    auto listener = ListenLocal(sock);
    if (!listener) return Die("listen: " + listener.error().Message());

    std::string key_hex = SysKey();
    // Both sides start from the same key: the helper gets the hex text through its environment,
    // and the connection below gets the decoded bytes.
    presession_key_ = *crypto::HexDecode(key_hex);
    proc::Options po;
    po.env_set[ipc::kPresessionKeyEnv] = key_hex;
    if (!o_.config_dir.empty()) po.env_set["KAVRIN_CONFIG_DIR"] = o_.config_dir;
    // Standard output carries the results that a driving program reads, so the helper's own output
    // is sent to the log file or to standard error.
    if (!o_.helper_log.empty())
      po.stdout_path = o_.helper_log;
    else
      po.stdout_to_stderr = true;
    auto child = proc::Start(o_.helper, {"--socket", sock}, po);
    if (!child) return Die(child.error().Message());
    child_ = std::move(*child);
    trace_.Event("started", std::to_string(child_->Pid()));

    // Accept, unless the helper gives up first.
    std::unique_ptr<Stream> stream;
    auto until = Clock::now() + seconds(o_.timeout_sec);
    while (!stream) {
      // Short accept deadlines of 100 ms let the loop notice between tries that the helper has
      // exited, rather than wait out the full timeout. The stream is looked at first, so a helper
      // that has connected counts as connected.
      auto s = (*listener)->Accept(Clock::now() + milliseconds(100));
      if (s) {
        stream = std::move(*s);
      } else if (auto code = child_->Poll()) {
        return Finish(2, "helper exited before connecting");
      } else if (Clock::now() > until) {
        return Finish(2, "helper did not connect");
      }
    }
    conn_ = std::make_shared<ipc::Conn>(std::move(stream), presession_key_);

    int hs = Handshake();
    if (hs >= 0) return hs;

    // Started only now because Handshake calls Recv itself; two receivers would take envelopes
    // from each other.
    std::thread reader([this] { ReadLoop(); });
    int rc = RunSteps();
    // No shutdown is sent to a helper that has already ended, for instance after @signal and
    // @wait-exit.
    if (!o_.no_shutdown && !child_->Poll()) Send("shutdown", std::string(ipc::kTypeBackupShutdown), "null");
    // Waits for the helper's exit while the reader still runs, so envelopes sent during shutdown
    // are still received and traced. Closing the connection afterwards ends a reader still blocked
    // in Recv, so that the join returns.
    int result = Finish(rc, "");
    static_cast<void>(conn_->Close());  // the run is over: its result is already decided
    reader.join();
    return result;
  }

  std::string SysKey() {
    const char* env = std::getenv(ipc::kPresessionKeyEnv);
    // A key from our own environment is used only if it has 64 characters and decodes as hex;
    // otherwise a random one takes its place. Either way the caller may decode the returned text
    // without a check.
    if (env && std::string(env).size() == 64 && crypto::HexDecode(env)) return env;
    return crypto::RandomHex(32);
  }

  // Returns -1 when the session goes on, else the exit code.
  int Handshake() {
    if (Error e = conn_->SetReadDeadline(Clock::now() + seconds(o_.timeout_sec)); !e.ok())
      return Finish(2, "handshake: " + e.Message());
    auto req = conn_->Recv();
    static_cast<void>(conn_->SetReadDeadline(std::nullopt));  // our streams keep any deadline; the answer stands
    if (!req) return Finish(2, "handshake: " + req.error().Message());
    trace_.Envelope("recv", *req);
    if (req->Type != ipc::kTypeAuthRequest) return Finish(2, "handshake: unexpected " + req->Type);
    ipc::AuthRequest ar;
    if (auto e = json::Decode(req->Payload.text, ar); !e.ok()) return Finish(2, "handshake: " + e.Message());
    if (!o_.quiet) Say("auth_request from pid " + std::to_string(ar.PID) + " user " + str::Quote(ar.Username));

    ipc::AuthResponse resp;
    std::string session_key;
    if (o_.reject) {
      resp.Reason = o_.reject_reason;
    } else {
      resp.Accepted = true;
      session_key.resize(32);
      // A key that is not random would be no key: stop rather than send it.
      if (Error e = crypto::RandomBytes(session_key.data(), session_key.size()); !e.ok())
        return Finish(2, "handshake: session key: " + e.Message());
      resp.SessionKey = crypto::HexEncode(session_key);
      resp.AgentID = "agent-sim";
    }
    Send("auth", std::string(ipc::kTypeAuthResponse), json::Encode(resp));
    if (o_.reject) {
      // Bounded like every other wait: a helper that lingers is killed.
      int code = WaitExit();
      // Here exit code 1 is the wanted outcome and gives 0; a helper that exits with 0 or anything
      // else gives 2. Finish would not do, as it treats a nonzero exit as a failure.
      return code == 1 ? 0 : 2;
    }
    // Switched after the response has gone out, since the helper learns the session key from that
    // very response and cannot check anything under the new key before it.
    conn_->SetSessionKey(session_key);

    if (Error e = conn_->SetReadDeadline(Clock::now() + seconds(o_.timeout_sec)); !e.ok())
      return Finish(2, "waiting for backup_ready: " + e.Message());
    auto ready = conn_->Recv();
    static_cast<void>(conn_->SetReadDeadline(std::nullopt));  // our streams keep any deadline; the answer stands
    if (!ready) return Finish(2, "waiting for backup_ready: " + ready.error().Message());
    trace_.Envelope("recv", *ready);
    if (ready->Type != ipc::kTypeBackupReady) return Finish(2, "expected backup_ready, got " + ready->Type);
    if (!o_.quiet) Say("backup_ready " + ready->Payload.text);
    return -1;
  }

  void ReadLoop() {
    for (;;) {
      auto env = conn_->Recv();
      if (!env) {
        inbox_.Close(env.error());
        return;
      }
      trace_.Envelope("recv", *env);
      // Progress stops here even when quiet, so it never piles up in the inbox and no @await can
      // match it.
      if (env->Type == ipc::kTypeBackupProgress) {
        ipc::BackupProgress p;
        if (!o_.quiet && json::Decode(env->Payload.text, p).ok()) display_.Update(p);
        continue;
      }
      inbox_.Push(std::move(*env));
    }
  }

  void Send(const std::string& id, const std::string& type, const std::string& payload) {
    ipc::Envelope e;
    e.ID = id;
    e.Type = type;
    e.Payload.text = payload;
    // The connection picks the sequence number and writes it back into the envelope, so the trace
    // shows the number used. A failed send is only reported; the caller finds out when its wait
    // for an answer fails.
    if (auto err = conn_->Send(e, &e.Seq); !err.ok()) Say("send " + type + ": " + err.Message());
    trace_.Envelope("send", e);
  }

  int RunSteps() {
    // Codes are merged with max, so the worst one stands: a failed command (1) followed by a good
    // one (0) still ends as 1. A payload that is not JSON ends the steps at once, while a failed
    // directive lets them go on.
    int rc = 0;
    std::vector<std::string> pending;  // envelope ids awaiting a result
    size_t n = 0;
    // A copy of our own, because @stdin inserts steps into the list while it is being walked.
    std::vector<std::string> steps = o_.steps;
    for (size_t k = 0; k < steps.size(); ++k) {
      const std::string step = steps[k];
      if (step == "@stdin") {
        // The next step, one per line, from a program that drives the session
        // (it reads each result before it writes the next step); up to the end of input.
        std::string line;
        while (std::getline(std::cin, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          // Puts the line and a fresh @stdin right after the current step, so the line runs next
          // and then input is read again. At end of input nothing is inserted and the steps that
          // followed @stdin take their turn.
          steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(k) + 1, {line, "@stdin"});
          break;
        }
        continue;
      }
      // Directives count too, so the steps backup_run, @ping, backup_run send their commands as
      // env-1 and env-3.
      ++n;
      // Only the first '=' splits, so the JSON may hold more of them: backup_run={"a":"b=c"} gives
      // the value {"a":"b=c"}. Without '=' the whole step is the name.
      auto eq = step.find('=');
      std::string name = step.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
      if (name == "@request") {
        // A backup_command whose payload (any JSON) is sent verbatim.
        if (auto e = json::Validate(value.empty() ? "null" : value); !e.ok()) {
          Say("@request payload is not JSON: " + e.Message());
          return 2;
        }
        std::string env_id = "env-" + std::to_string(n);
        Send(env_id, std::string(ipc::kTypeBackupCommand), value.empty() ? "null" : value);
        pending.push_back(env_id);
        if (!o_.parallel) rc = std::max(rc, AwaitResults(pending));
        continue;
      }
      if (name == "@await") {
        rc = std::max(rc, AwaitEnvelope(value));
        continue;
      }
      if (name.starts_with("@")) {
        if (int r = Directive(name, value); r != 0) rc = std::max(rc, r);
        continue;
      }
      std::string payload = value.empty() ? "null" : value;
      if (auto e = json::Validate(payload); !e.ok()) {
        Say("payload of " + name + " is not JSON: " + e.Message());
        return 2;
      }
      // Done after validation, on a payload known to be JSON. A backup_run sent through @request
      // skips this and goes out unchanged.
      if (name == "backup_run") payload = WithProgressRequested(payload);
      std::string env_id = "env-" + std::to_string(n);
      json::Writer w;
      w.BeginObject();
      w.Key("commandId");
      w.String("cmd-" + std::to_string(n));
      w.Key("commandType");
      w.String(name);
      w.Key("payload");
      w.Raw(payload);
      w.Key("timeoutMs");
      w.Int(0);
      w.EndObject();
      Send(env_id, std::string(ipc::kTypeBackupCommand), w.Str());
      // Lets AwaitResults print a summary with the elapsed time. @request adds no entry, so its
      // result is printed without one.
      started_[env_id] = {name, Clock::now()};
      pending.push_back(env_id);
      if (!o_.parallel) rc = std::max(rc, AwaitResults(pending));
    }
    // With parallel set this is where the results are collected; otherwise nothing is pending any
    // more and it adds 0.
    return std::max(rc, AwaitResults(pending));
  }

  // Takes results in whatever order they arrive, as long as their id is pending; other envelopes
  // stay in the inbox for @await or a pong. The timeout applies to each result afresh, not to the
  // whole batch.
  int AwaitResults(std::vector<std::string>& pending) {
    int rc = 0;
    while (!pending.empty()) {
      auto env = inbox_.Take(
          [&](const ipc::Envelope& e) {
            if (e.Type != ipc::kTypeBackupResult) return false;
            for (const auto& id : pending)
              if (id == e.ID) return true;
            return false;
          },
          seconds(o_.timeout_sec));
      if (!env) {
        Say("waiting for result: " + env.error().Message());
        // Gives up on the whole batch, so that later calls do not wait again for the same ids.
        pending.clear();
        return 2;
      }
      std::erase(pending, env->ID);
      std::printf("%s\n", env->Payload.text.c_str());
      // Flushed at once because a program feeding @stdin waits for this line before it writes the
      // next step.
      std::fflush(stdout);
      if (auto it = started_.find(env->ID); it != started_.end() && !o_.quiet) {
        auto [type, at] = it->second;
        display_.Line("agent-sim: " + FormatSummary(SummarizeResult(type, env->Payload.text, Clock::now() - at)));
      }
      ipc::BackupCommandResult r;
      // A result that cannot be decoded counts as a failed command. The loop goes on, so the
      // remaining results are still printed.
      if (!json::Decode(env->Payload.text, r).ok() || !r.Success) rc = 1;
    }
    return rc;
  }

  // Waits for an envelope the helper sends without being asked (a vault's
  // automatic sync result, say) by its id, or by an id prefix ending in "*",
  // and prints its payload like a result.
  int AwaitEnvelope(const std::string& id) {
    // With "sync-*" the wanted text is "sync-", which matches "sync-7"; without the star the id
    // must be equal. A lone "*" matches whatever envelope is oldest in the inbox.
    bool prefix = id.ends_with("*");
    std::string want = prefix ? id.substr(0, id.size() - 1) : id;
    auto env = inbox_.Take([&](const ipc::Envelope& e) { return prefix ? e.ID.starts_with(want) : e.ID == want; },
                           seconds(o_.timeout_sec));
    if (!env) {
      Say("waiting for " + id + ": " + env.error().Message());
      return 2;
    }
    std::printf("%s\n", env->Payload.text.c_str());
    std::fflush(stdout);
    ipc::BackupCommandResult r;
    // Only a backup result is judged by its success flag; for another type, arriving is enough.
    if (env->Type == ipc::kTypeBackupResult && (!json::Decode(env->Payload.text, r).ok() || !r.Success)) return 1;
    return 0;
  }

  int Directive(const std::string& name, const std::string& value) {
    if (name == "@ping") {
      std::string id = "ping-" + std::to_string(++pings_);
      Send(id, std::string(ipc::kTypePing), "null");
      return AwaitPong(id);
    }
    if (name == "@sleep") {
      // Text that does not start with a number counts as 0, so there is no pause.
      std::this_thread::sleep_for(milliseconds(std::atoi(value.c_str())));
      return 0;
    }
    if (name == "@signal") {
      int sig = value == "INT" ? SIGINT : SIGTERM;
      trace_.Event("signal", value.empty() ? "TERM" : value);
      child_->Signal(sig);
      return 0;
    }
    if (name == "@wait-exit") {
      // The exit code is not judged here; Finish asks for it again at the end and turns a nonzero
      // one into a failure.
      WaitExit();
      return 0;
    }
    if (name == "@raw") return Raw(value);
    if (name == "@exec") {
      // An operator's command between steps (demos change files here).
      proc::Output out;
      proc::Options po;
      po.combine_output = true;
#ifdef _WIN32
      Error e = proc::Run(Context::Background(), "cmd", {"/c", value}, po, out);
#else
      Error e = proc::Run(Context::Background(), "/bin/sh", {"-c", value}, po, out);
#endif
      std::fputs(out.output.c_str(), stderr);
      if (!e.ok()) Say("@exec: " + e.Message());
      return !e.ok() ? 2 : 0;
    }
    Say("unknown directive " + name);
    return 2;
  }

  // Writes hand-made frames past the normal Send, to see how the helper takes them. Apart from
  // split-ping these return once the bytes are written; a following @ping or @wait-exit shows the
  // helper's reaction.
  int Raw(const std::string& kind) {
    trace_.Event("raw", kind);
    std::string key = conn_->SessionKey();
    // Reserving takes the number from the connection's own counter, so a later normal Send does
    // not use the same one.
    if (kind == "bad-hmac") return Write(PingFrame(key, conn_->ReserveSeq(), false));
    if (kind == "replay") {
      uint64_t seq = conn_->ReserveSeq();
      std::string f = PingFrame(key, seq, true);
      if (int r = Write(f)) return r;
      // The very same bytes again: the signature is right, but the sequence number has been used.
      return Write(f);
    }
    if (kind == "seq0") return Write(PingFrame(key, 0, true));
    // Only the four-byte header is sent, declaring one byte more than the limit, with no body
    // behind it.
    if (kind == "oversized") return Write(Frame("", ipc::kMaxFrameSize + 1));
    if (kind == "zero-length") return Write(Frame("", 0));
    if (kind == "garbage") {
      std::string body = "{not json";
      // The length is right (9 bytes), so the frame itself is well formed and only its body fails
      // to parse.
      return Write(Frame(body, static_cast<uint32_t>(body.size())));
    }
    if (kind == "split-ping") {
      // Part of a frame, a pause past the helper's one-second poll, then the rest.
      uint64_t seq = conn_->ReserveSeq();
      std::string f = PingFrame(key, seq, true);
      // Six bytes are the whole length header and the first two bytes of the body, so the pause
      // falls inside the body.
      if (int r = Write(f.substr(0, 6))) return r;
      std::this_thread::sleep_for(milliseconds(1600));
      if (int r = Write(f.substr(6))) return r;
      // The id must match the one PingFrame builds from the sequence number: 5 gives "raw-5".
      return AwaitPong("raw-" + std::to_string(seq));
    }
    Say("unknown raw frame " + kind);
    return 2;
  }

  int AwaitPong(const std::string& id) {
    auto pong = inbox_.Take([&](const ipc::Envelope& e) { return e.Type == ipc::kTypePong && e.ID == id; },
                            seconds(o_.timeout_sec));
    if (!pong) {
      Say("no pong for " + id + ": " + pong.error().Message());
      return 2;
    }
    if (!o_.quiet) Say("pong " + id);
    return 0;
  }

  int Write(const std::string& bytes) {
    if (auto e = conn_->WriteRaw(bytes); !e.ok()) {
      Say("raw write: " + e.Message());
      return 2;
    }
    return 0;
  }

  // Polls every 20 ms up to the timeout, then kills the helper, so the Wait below does not block
  // on one that lingers. It may run twice in a session, after @wait-exit and again from Finish;
  // the exit is reported the first time only.
  int WaitExit() {
    auto until = Clock::now() + seconds(o_.timeout_sec);
    while (!child_->Poll()) {
      if (Clock::now() > until) {
        Say("helper did not exit; killing it");
        child_->Kill();
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    int code = child_->Wait();
    if (!exit_reported_) {
      exit_reported_ = true;
      trace_.Event("exit", std::to_string(code));
      if (!o_.quiet) Say("helper exited with code " + std::to_string(code));
    }
    return code;
  }

  int Finish(int rc, const std::string& why) {
    if (!why.empty()) Say(why);
    int code = WaitExit();
    // A nonzero exit spoils only an otherwise good run: 0 becomes 2, while a failed command keeps
    // its 1.
    if (rc == 0 && code != 0) rc = 2;
    return rc;
  }

  // For failures before the helper runs: unlike Finish it does not wait for a child, as there is
  // none yet.
  int Die(const std::string& why) {
    Say(why);
    return 2;
  }

  // Static because the constructor calls it to build display_, before the session is complete.
  static ProgressDisplay::Env DisplayEnv(const Options& o) {
    auto env = ProgressDisplay::StderrEnv("agent-sim: progress ");
    env.tty = env.tty && !o.quiet;
    return env;
  }

  // A reference, so the caller's options must outlive the session. It is declared ahead of trace_
  // and display_, and members are initialised in that order.
  const Options& o_;
  Trace trace_;
  ProgressDisplay display_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> started_;  // envelope id -> command, start
  std::string dir_;
  std::string presession_key_;
  std::unique_ptr<proc::Child> child_;
  std::shared_ptr<ipc::Conn> conn_;
  Inbox inbox_;
  int pings_ = 0;
  bool exit_reported_ = false;
};

}  // namespace

int Run(const Options& opts) { return Session(opts).Run(); }

}  // namespace kb::sim
