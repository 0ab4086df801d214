/*
 * Runs the real CommandLoop in a thread over a local connection pair, with the test playing the
 * agent on the other end. LoopHarness owns both ends, collects log lines through the process-wide
 * sink, and cancels and joins the loop when it goes out of scope, so only one harness should exist
 * at a time. Fakes control how long a command or a storage read takes, which makes the idle rules
 * observable. The answer-size and canceller tests call their subjects directly, without a loop.
 */
#include "app/command_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "backup/restore.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "fakes/memory_provider.h"

namespace kb::app {
namespace {

using std::chrono::milliseconds;
// Both ends of the pair are built with this same key.
const std::string kKey(32, 'k');

// Only Stop is replaced: it answers with `running` after `stop_delay`, which turns backup_stop
// into a command of chosen length. Everything else is the real manager, so a configured one can
// list snapshots from its provider.
class FakeManager : public backup::BackupManager {
 public:
  FakeManager() = default;
  explicit FakeManager(backup::BackupConfig cfg) : backup::BackupManager(std::move(cfg)) {}
  bool running = false;
  milliseconds stop_delay{0};
  bool Stop() override {
    std::this_thread::sleep_for(stop_delay);
    return running;
  }
};

// A loop served in a thread, with the test playing the agent.
class LoopHarness {
 public:
  // The default idle time of 60 seconds is far longer than these tests take, so idleness ends the
  // loop only where a test passes a shorter one.
  explicit LoopHarness(std::shared_ptr<backup::BackupManager> mgr = nullptr, milliseconds idle = milliseconds(60000),
                       TaskStarter start_task = StartDetachedThread,
                       std::shared_ptr<VaultManagerRef> vault = std::make_shared<VaultManagerRef>()) {
    // Lines arrive from the loop and from command threads, hence the lock.
    log::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    auto p = LocalPair();
    helper_ = std::make_shared<ipc::Conn>(std::move(p->first), kKey);
    agent_ = std::make_unique<ipc::Conn>(std::move(p->second), kKey);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread starts last, once both connections and the cancel function are in place. It
    // copies its arguments, so the constructor's parameters may go away.
    thread_ = std::thread([this, ctx, mgr, idle, start_task, vault] {
      CommandLoop(ctx, helper_, mgr, vault, idle, start_task);
      // Set only after CommandLoop has returned, which is what WaitDone watches for.
      done_ = true;
    });
  }
  // The sink captures `this`, so it is taken down before the members go, but after the join, so
  // that lines logged while the loop ends are still kept.
  ~LoopHarness() {
    cancel_();
    thread_.join();
    log::SetSink(nullptr);
  }

  // ASSERT needs a void function, and a failed send leaves only this helper, not the calling test.
  void Command(const std::string& env_id, const std::string& request) {
    ASSERT_TRUE(agent_->SendRaw(env_id, "backup_command", request).ok());
  }
  // The 10-second deadline turns a missing reply into a failure instead of a hang. An empty
  // envelope is returned then, so the caller's comparisons fail without a crash.
  ipc::Envelope Next() {
    EXPECT_TRUE(agent_->SetReadDeadline(Clock::now() + std::chrono::seconds(10)).ok());
    auto e = agent_->Recv();
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : ipc::Envelope{};
  }
  // Takes the next envelope as the answer, so no other message may be outstanding when it is
  // called.
  ipc::BackupCommandResult Result(const std::string& env_id, const std::string& request) {
    Command(env_id, request);
    auto e = Next();
    EXPECT_EQ(e.Type, "backup_result");
    EXPECT_EQ(e.ID, env_id);
    ipc::BackupCommandResult r;
    EXPECT_TRUE(json::Decode(e.Payload.text, r).ok());
    return r;
  }
  // With a limit of 0 it does not wait and just reports whether the loop has ended.
  bool WaitDone(milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!done_ && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    return done_;
  }
  bool Logged(const std::string& needle) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<ipc::Conn> agent_;

 private:
  std::shared_ptr<ipc::Conn> helper_;
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(CommandLoopTest, PingIsAnsweredWithPongAndShutdownEndsTheLoop) {
  LoopHarness h;
  ASSERT_TRUE(h.agent_->SendRaw("p-1", "ping", "null").ok());
  auto pong = h.Next();
  EXPECT_EQ(pong.Type, "pong");
  EXPECT_EQ(pong.ID, "p-1");
  EXPECT_EQ(pong.Payload.text, "null");
  ASSERT_TRUE(h.agent_->SendRaw("x", "pong", "null").ok());  // ignored
  ASSERT_TRUE(h.agent_->SendRaw("s", "backup_shutdown", "null").ok());
  EXPECT_TRUE(h.WaitDone(milliseconds(3000)));
  EXPECT_TRUE(h.Logged("msg=\"received shutdown command\""));
}

// Without a manager even an unknown or absent command type is answered as not configured. The two
// undecodable requests come back with an empty command ID and are matched by envelope ID alone.
TEST(CommandLoopTest, ResultsWithoutAManager) {
  LoopHarness h;
  struct Case {
    std::string request, want_id, want_stderr;
  };
  const Case cases[] = {
      {R"({"commandId":"c1","commandType":"backup_list"})", "c1", "backup not configured on this device"},
      {R"({"commandId":"c2","commandType":"no_such"})", "c2", "backup not configured on this device"},
      {R"({"commandId":"c3"})", "c3", "backup not configured on this device"},
      {R"([1])", "", "invalid request payload: json: cannot unmarshal array into value of type object"},
      {R"({"commandId":5})", "",
       "invalid request payload: json: cannot unmarshal number into field commandId of type string"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = h.Result("e" + std::to_string(++n), c.request);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.CommandID, c.want_id);
    EXPECT_EQ(r.Stderr, c.want_stderr);
    EXPECT_EQ(r.Stdout, "");
  }
}

TEST(CommandLoopTest, ResultsWithAManager) {
  auto mgr = std::make_shared<FakeManager>();
  LoopHarness h(mgr);
  auto unknown = h.Result("e1", R"({"commandId":"c1","commandType":"nope","timeoutMs":5})");
  EXPECT_EQ(unknown.Stderr, "unknown backup command: nope");
  auto empty = h.Result("e2", R"({"commandId":"c2"})");
  EXPECT_EQ(empty.Stderr, "unknown backup command: ");
  // Having nothing to stop is a success that says false, not a failure.
  auto idle_stop = h.Result("e3", R"({"commandId":"c3","commandType":"backup_stop"})");
  EXPECT_TRUE(idle_stop.Success);
  EXPECT_EQ(idle_stop.Stdout, R"({"stopped":false})");
  // Changed between two commands: the answer to e3 is in and e4 is not yet sent, so no task is
  // inside Stop.
  mgr->running = true;
  // The differently cased field names are matched all the same.
  auto stop = h.Result("e4", R"({"CommandID":"c4","COMMANDTYPE":"backup_stop"})");
  EXPECT_EQ(stop.CommandID, "c4");
  EXPECT_EQ(stop.Stdout, R"({"stopped":true})");
}

// An answer beyond its room keeps its counts, sizes, identifiers and statuses
// and leaves its per-item lists out; one within it is the record as it stands.
TEST(AnswerTest, ListsLeftOutOnlyWhenTheAnswerWouldNotFit) {
  backup::BackupJob job;
  job.ID = "j";
  job.FilesBackedUp = 2;
  job.Status = "completed";
  job.FilesFailed = 1;
  job.Error = Error::New("upload failed");
  job.Snapshot.emplace();
  job.Snapshot->id = "s";
  job.Snapshot->size = 7;
  // Two files give the snapshot a list to lose; the lean text below keeps its id, timestamp and
  // size.
  for (const char* f : {"a", "b"}) {
    backup::SnapshotFile file;
    file.sourcePath = std::string("/") + f;
    file.backupPath = std::string("k/") + f;
    job.Snapshot->files.push_back(file);
  }
  backup::RestoreResult restore;
  restore.snapshotId = "s";
  restore.status = "partial";
  restore.filesRestored = restore.filesFailed = 1;
  // Both lists vanish from the lean text, while the count of failed files stays at 1.
  restore.failedFiles = {"/b"};
  restore.warnings = {"w"};
  backup::VerifyResult verify;
  verify.snapshotId = "s";
  verify.status = "partial";
  verify.filesVerified = verify.filesFailed = 1;
  verify.failedFiles = {"k/b"};
  struct Case {
    std::string full, lean;
  } cases[] = {
      {json::Encode(job),
       R"({"ID":"j","StartedAt":"0001-01-01T00:00:00Z","CompletedAt":"0001-01-01T00:00:00Z",)"
       R"("Snapshot":{"id":"s","timestamp":"0001-01-01T00:00:00Z","size":7},"FilesBackedUp":2,"BytesBackedUp":0,)"
       R"("Status":"completed","Error":{},"VSSMetadata":null,"SystemStateManifest":null,"FilesFailed":1})"},
      {json::Encode(restore),
       R"({"snapshotId":"s","status":"partial","filesRestored":1,"bytesRestored":0,"filesFailed":1})"},
      {json::Encode(verify),
       R"({"snapshotId":"s","status":"partial","filesVerified":1,"filesFailed":1,"sizeBytes":0,"durationMs":0})"},
  };
  // Calls SetAnswer with an explicit room in place of the frame-sized default.
  auto answer = [](const auto& value, size_t room) {
    ipc::BackupCommandResult r;
    SetAnswer(r, value, room);
    return r;
  };
  // Each full record fits in 1000 bytes and none fits in 100. The room decides only whether the
  // lists go: the lean job text is itself longer than 100 bytes and is still returned whole.
  ipc::BackupCommandResult got[][2] = {{answer(job, 1000), answer(job, 100)},
                                       {answer(restore, 1000), answer(restore, 100)},
                                       {answer(verify, 1000), answer(verify, 100)}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i][0].Stdout, cases[i].full);
    EXPECT_FALSE(got[i][0].ListsOmitted);
    EXPECT_EQ(got[i][1].Stdout, cases[i].lean);
    EXPECT_TRUE(got[i][1].ListsOmitted);
  }
}

// A listing too large for one frame goes without its file lists and says so;
// one still too large without them (a giant identifier) fails and says why.
TEST(CommandLoopTest, AResultBeyondTheFrameLimitLeavesItsListsOutOrFails) {
  // One field of this length already fills a frame, so the JSON around it is bound to exceed the
  // limit. As a file path it sits in a list that can be dropped; as the snapshot id it has to
  // stay.
  const std::string huge(ipc::kMaxFrameSize, 'a');
  struct Case {
    std::string id, source;
    bool fits;
  } cases[] = {{"big", huge, true}, {huge, "s", false}};
  for (const auto& c : cases) {
    auto store = std::make_shared<fakes::MemoryProvider>();
    // The manifest is written straight into storage, so no backup has to run first. Its key is the
    // same in both cases; only the contents differ.
    store->Put(backup::SnapshotManifestKey("big"), R"({"id":")" + c.id + R"(","timestamp":"2026-01-01T00:00:00Z",)" +
                                                       R"("files":[{"sourcePath":")" + c.source +
                                                       R"(","backupPath":"k","size":1}],"size":1})");
    backup::BackupConfig cfg;
    cfg.Provider = store;
    cfg.Paths = {"/x"};
    LoopHarness h(std::make_shared<FakeManager>(std::move(cfg)));
    auto r = h.Result("e1", R"({"commandId":"c1","commandType":"backup_list"})");
    EXPECT_EQ(r.CommandID, "c1");
    if (c.fits) {
      EXPECT_TRUE(r.Success) << r.Stderr;
      EXPECT_TRUE(r.ListsOmitted);
      EXPECT_EQ(r.Stdout, R"([{"id":"big","timestamp":"2026-01-01T00:00:00Z","size":1}])");
    } else {
      EXPECT_FALSE(r.Success);
      // The failure is a new result, so the flag set on the oversized answer does not carry over,
      // while the command ID does.
      EXPECT_FALSE(r.ListsOmitted);
      EXPECT_TRUE(r.Stderr.starts_with("result too large to send: ipc: message too large: ")) << r.Stderr;
      EXPECT_TRUE(h.Logged("level=ERROR msg=\"failed to send result\" commandId=c1"));
    }
  }
}

TEST(CommandLoopTest, IdleTimeoutWaitsForRunningCommandsAndPingsKeepItAlive) {
  auto mgr = std::make_shared<FakeManager>();
  // Three times the idle time of 500 ms, so the deadline passes while Stop is still sleeping.
  mgr->stop_delay = milliseconds(1500);
  LoopHarness h(mgr, milliseconds(500));
  // Pings reset the timer.
  for (int i = 0; i < 4; ++i) {
    // Four pings 250 ms apart cover about a second, twice the idle time; without the resets the
    // loop would end midway.
    ASSERT_TRUE(h.agent_->SendRaw("p" + std::to_string(i), "ping", "null").ok());
    EXPECT_EQ(h.Next().Type, "pong");
    std::this_thread::sleep_for(milliseconds(250));
  }
  // A command in progress holds the loop open past the idle time-out ...
  h.Command("slow", R"({"commandId":"c","commandType":"backup_stop"})");
  // A receive waits up to 1 second, so the first idle check comes at about 1 s, while Stop runs
  // until 1.5 s, and moves the deadline to about 1.5 s. The check at about 2 s then finds nothing
  // running.
  auto r = h.Next();
  EXPECT_EQ(r.ID, "slow");
  // ... and once it is done, the next firing ends the loop.
  EXPECT_TRUE(h.WaitDone(milliseconds(4000)));
  EXPECT_TRUE(h.Logged("msg=\"idle timeout reached, shutting down\""));
}

TEST(CommandLoopTest, ACommandWhoseTaskCannotStartFailsAndTheLoopGoesOn) {
  // Declared before the harness because the starter refers to it from the loop's thread.
  std::atomic<int> starts{0};
  // The second start meets a system out of threads.
  LoopHarness h(nullptr, milliseconds(60000), [&](std::function<void()> task) {
    // Thrown before any thread exists, so the task never runs and the loop has to answer for it.
    if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    StartDetachedThread(std::move(task));
  });
  EXPECT_EQ(h.Result("e1", R"({"commandId":"c1","commandType":"x"})").CommandID, "c1");
  auto failed = h.Result("e2", R"({"commandId":"c2","commandType":"x"})");
  EXPECT_EQ(failed.CommandID, "c2");
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Stderr,
            "failed to start command: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_TRUE(h.Logged("level=ERROR msg=\"failed to start command\" commandId=c2"));
  // A normal answer to the third command shows that the failed start left the loop serving.
  EXPECT_EQ(h.Result("e3", R"({"commandId":"c3","commandType":"x"})").Stderr, kNotConfigured);
  ASSERT_TRUE(h.agent_->SendRaw("p", "ping", "null").ok());
  EXPECT_EQ(h.Next().Type, "pong");
}

// Storage whose reads wait while `hold` is set: a vault sync that takes its time.
class HeldProvider : public fakes::MemoryProvider {
 public:
  // The wait ignores `ctx`, so a held download goes on only after Hold(false). The lock is
  // released before the real download, so Hold is not blocked while it runs.
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    std::unique_lock lk(hold_mu);
    hold_cv.wait(lk, [this] { return !hold; });
    lk.unlock();
    return MemoryProvider::Download(ctx, key, local_path);
  }
  // Applies to downloads that check the flag from now on; turning it off wakes those already
  // waiting.
  void Hold(bool on) {
    std::lock_guard lk(hold_mu);
    hold = on;
    hold_cv.notify_all();
  }
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool hold = false;
};

// The automatic vault sync left running by a backup keeps the helper up past
// the idle time-out; it sends its own result, and then the loop ends.
TEST(CommandLoopTest, IdleTimeoutWaitsForTheAutomaticVaultSync) {
  auto dir = fs::MkdirTemp("", "kb-loop-vault-*");
  ASSERT_TRUE(dir);
  std::string source = path::Native::Join(*dir, "source");
  std::filesystem::create_directories(fs::FsPath(source));
  std::ofstream(fs::FsPath(path::Native::Join(source, "a.txt"))) << "alpha";
  // The manager and the vault are given the same storage, so holding its downloads stalls the
  // sync.
  auto storage = std::make_shared<HeldProvider>();
  backup::BackupConfig cfg;
  cfg.Provider = storage;
  cfg.Paths = {source};
  auto mgr = std::make_shared<backup::BackupManager>(std::move(cfg));
  auto vault = std::make_shared<VaultManagerRef>();
  auto built = backup::NewVaultManager(path::Native::Join(*dir, "vault"), 3, true, storage);
  ASSERT_TRUE(built) << built.error().Message();
  vault->Set(*built);
  {
    // The inner scope joins the loop's thread before the directory is removed.
    LoopHarness h(mgr, milliseconds(300), StartDetachedThread, vault);
    // Holding begins with the manifest upload, so a download made earlier in the backup is not
    // held up.
    storage->before_upload = [&](const std::string& key) {
      if (key.ends_with("manifest.json")) storage->Hold(true);  // the sync will wait from here on
    };
    auto run = h.Result("run", R"({"commandId":"c1","commandType":"backup_run"})");
    ASSERT_TRUE(run.Success) << run.Stderr;
    // Longer than both the idle time of 300 ms and the 1-second receive wait, so at least one idle
    // check has passed with the sync still held.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_FALSE(h.WaitDone(milliseconds(0))) << "the loop ended while the vault sync ran";
    storage->Hold(false);
    // The sync reports under an envelope ID of its own, not under "run", whose answer has already
    // been read.
    auto synced = h.Next();
    EXPECT_TRUE(synced.ID.starts_with("vault-auto-sync-snapshot-")) << synced.ID;
    EXPECT_TRUE(h.WaitDone(milliseconds(4000)));
  }
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(CommandLoopTest, ReceiveErrorEndsTheLoop) {
  LoopHarness h;
  // Written past the normal framing: four zero bytes are read as a length of zero. Unlike a
  // time-out, this receive error ends the loop.
  ASSERT_TRUE(h.agent_->WriteRaw(std::string("\0\0\0\0", 4)).ok());
  EXPECT_TRUE(h.WaitDone(milliseconds(3000)));
  EXPECT_TRUE(h.Logged("level=ERROR msg=\"IPC recv error\" error=\"ipc: zero-length message\""));
}

TEST(CancellerTest, TrackCancelAllAndReplacedIds) {
  ActiveCommandCanceller c;
  EXPECT_FALSE(c.CancelAll());
  auto [ctx1, finish1] = c.Track("same");
  auto [ctx2, finish2] = c.Track("same");  // replaces the first entry
  // Cancelling leaves the entries in place; only a finish function removes them.
  EXPECT_TRUE(c.CancelAll());
  EXPECT_FALSE(ctx1.Done());  // no longer reachable
  EXPECT_TRUE(ctx2.Done());
  // Finds the second command's entry under the shared id and erases it, then cancels ctx1 through
  // the cancel function it holds itself.
  finish1();  // removes the entry under that id
  EXPECT_TRUE(ctx1.Done());
  auto [ctx3, finish3] = c.Track("same");
  finish2();  // removes whatever stands under the id
  // finish2 has erased the third command's entry, so nothing is tracked and ctx3 stays live.
  EXPECT_FALSE(c.CancelAll());
  EXPECT_FALSE(ctx3.Done());
  // Its entry is already gone, which is harmless; the call still cancels ctx3.
  finish3();
}

}  // namespace
}  // namespace kb::app
