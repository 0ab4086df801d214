// Bare-metal recovery end to end: snapshots made by the real backup_run,
// recovered by the real helper (the bmr-recover subcommand and the bmr_recover
// command through agent-sim) against the fake management server, with the
// Windows tools faked on PATH. The Windows build runs the same under Wine
// through the download channel; the object-store targets, the terminal and
// POSIX signals are left to the native build.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "bmr/session.h"
#include "bmr/validate.h"
#include "bmr_server_fake.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "fake_tools.h"
#include "ipc/messages.h"
#include "sim_run.h"
#include "storage/local.h"
#include "systemstate/collector.h"
#ifndef _WIN32
#include "b2_fake.h"
#include "cloud_backends.h"
#include "core/text/base64.h"
#include "gcs_fake.h"
#include "s3_fake.h"
#include "storage/azure.h"
#include "storage/azure_auth.h"
#include "storage/b2.h"
#include "storage/gcs.h"
#include "storage/s3.h"
#include "terminal.h"
#endif

namespace kb::e2e {
namespace {

constexpr const char* kToken = "rt-e2e-5f4e3d2c1b0a";

struct CompletionView {
  bmr::RecoveryResult result;
  std::string token;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("result", &CompletionView::result), json::F("token", &CompletionView::token));
  }
};

struct Helper {
  int exit_code = -1;
  std::string out, err;
  // The result: the indented JSON that follows the log lines on standard output.
  bmr::RecoveryResult Result() const {
    bmr::RecoveryResult r;
    size_t start = out.find("\n{\n");
    start = out.starts_with("{\n") ? 0 : start == std::string::npos ? start : start + 1;
    EXPECT_NE(start, std::string::npos) << out;
    if (start != std::string::npos) {
      EXPECT_TRUE(json::Decode(out.substr(start), r).ok()) << out.substr(start);
    }
    return r;
  }
};

class BMRE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(bmr::kNetCheckEnv, server_.URL().substr(7).c_str(), 1);  // loopback, never outside
    setenv("KAVRIN_HTTP_RETRY_BASE_MS", "20", 0);                   // short back-off between attempts
    for (const char* t : {"reg", "bcdedit", "certutil", "netsh", "pnputil"}) tools_.AddRule({{"tool", t}, {"exit", 0}});
    dir_ = TempDir("bmr-e2e-*");
    sample_ = path::Native::Join(dir_, "sample");
    WriteFile(sample_ + "/a.txt", "alpha\n");
    WriteFile(sample_ + "/docs/b.txt", std::string(100000, 'b'));
    WriteFile(sample_ + "/docs/deep/c.bin", std::string("\0\1\2\3", 4));
    WriteFile(sample_ + "/empty.txt", "");
    WriteFile(dir_ + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: ['" + sample_ +
                                               "']\nbackup_provider: local\nbackup_local_path: '" +
                                               path::Native::Join(dir_, "storage") + "'\n");
    server_.ServeFrom(std::make_shared<storage::LocalProvider>(dir_ + "/storage"));
  }
  void TearDown() override {
    release_ = true;
    unsetenv(bmr::kNetCheckEnv);
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // A snapshot of the sample made by backup_run, with system state beside it.
  std::string MakeSnapshot() {
    SimRun run = RunSim({"backup_run"}, dir_ + "/config");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ipc::BackupCommandResult r;
    EXPECT_TRUE(json::Decode(run.results.at(0), r).ok());
    JobView job;
    EXPECT_TRUE(json::Decode(r.Stdout, job).ok()) << r.Stdout << r.Stderr;
    std::string id = job.Snapshot ? job.Snapshot->id : "";
    storage::LocalProvider store(dir_ + "/storage");
    systemstate::SystemStateManifest state;
    state.Platform = "windows";
    state.Artifacts = {{"registry_SYSTEM", "registry", "registry/SYSTEM", 4},
                       {"firewall_rules", "firewall", "firewall/rules.wfw", 3}};
    for (const auto& a : state.Artifacts) {
      WriteFile(dir_ + "/state/" + a.Path, "hive");
      EXPECT_TRUE(
          store.Upload(Context::Background(), dir_ + "/state/" + a.Path, "snapshots/" + id + "/system-state/" + a.Path)
              .ok());
    }
    WriteFile(dir_ + "/state/manifest.json", json::Encode(state));
    EXPECT_TRUE(store
                    .Upload(Context::Background(), dir_ + "/state/manifest.json",
                            "snapshots/" + id + "/system-state/manifest.json")
                    .ok());
    return id;
  }
  std::string DownloadBootstrap(const std::string& id) {
    return R"({"bootstrap":{"version":2,"snapshot":{"snapshotId":")" + id + R"("},"download":{"url":")" +
           server_.DownloadURL() + R"(","pathPrefix":"snapshots/)" + id + R"(/"}}})";
  }
  Helper RunHelper(const std::vector<std::string>& extra, const std::string& server = "") {
    std::vector<std::string> args = {"bmr-recover", "--token", kToken, "--server",
                                     server.empty() ? server_.URL() + "/" : server};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunHelperWith(args, proc::Options{});
  }
  Helper RunHelperWith(const std::vector<std::string>& args, const proc::Options& opts) {
    proc::Output out;
    (void)proc::Run(Context::Background(), KB_HELPER_PATH, args, opts, out);
#ifdef _WIN32
    // Console output ends its lines the Windows way; a lone carriage return still shows.
    out.output = str::ReplaceAll(out.output, "\r\n", "\n");
    out.error_output = str::ReplaceAll(out.error_output, "\r\n", "\n");
#endif
    return Helper{out.exit_code, out.output, out.error_output};
  }
  // Holds the snapshot manifest's download until the test releases it (or 30 s pass).
  void HoldManifest() {
    server_.OnDownload([this](const std::string& path) {
      if (!path.ends_with("/manifest.json")) return;
      reached_ = true;
      for (int i = 0; i < 3000 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  CompletionView Completion() {
    auto calls = server_.Completions();
    CompletionView v;
    EXPECT_EQ(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_TRUE(json::Decode(calls.back().body, v).ok()) << calls.back().body;
    }
    return v;
  }

  std::atomic<bool> reached_{false}, release_{false};  // outlive the server's handlers
  fakes::BMRServerFake server_{kToken};
  testing::FakeTools tools_{{"reg", "bcdedit", "certutil", "netsh", "pnputil"}};
  std::string dir_, sample_;
};

TEST_F(BMRE2E, SubcommandThroughTheDownloadChannel) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  auto want = Tree(sample_);
  EXPECT_TRUE(fs::RemoveAll(sample_).ok());

  Helper h = RunHelper({});
  EXPECT_EQ(h.exit_code, 0) << h.out << h.err;
  bmr::RecoveryResult r = h.Result();
  EXPECT_EQ(r.Status, "completed") << r.Error;
  EXPECT_EQ(r.FilesRestored, 4);
  EXPECT_EQ(r.BytesRestored, 100010);
  EXPECT_TRUE(r.StateApplied);
  EXPECT_EQ(Tree(sample_), want);
  EXPECT_NE(h.out.find("{\n  \"status\": \"completed\",\n  \"filesRestored\": 4,"), std::string::npos) << h.out;

  CompletionView c = Completion();
  EXPECT_EQ(json::Encode(c.result), json::Encode(r));
  // Standard output: log lines, then exactly the result the server was told of.
  std::string result_text = json::Indent(json::Encode(c.result), "  ") + "\n";
  ASSERT_TRUE(h.out.ends_with(result_text)) << h.out;
  for (const auto& line : str::Split(h.out.substr(0, h.out.size() - result_text.size()), '\n'))
    EXPECT_TRUE(line.empty() || line.starts_with("time=")) << line;
  // Standard error, not a terminal: plain lines, one per phase (the count of
  // files at most every 2 s), then the summary; nothing redrawn.
  EXPECT_EQ(h.err.find_first_of("\r\x1b"), std::string::npos) << h.err;
  std::vector<std::string> status;
  for (const auto& line : str::Split(h.err, '\n'))
    if (line.starts_with("bmr-recover: ")) status.push_back(line.substr(13));
  ASSERT_GE(status.size(), 6u) << h.err;
  EXPECT_EQ(
      std::vector<std::string>(status.begin(), status.begin() + 3),
      (std::vector<std::string>{"manifest", "system state", "[--------------------]   0% restoring 0/4 0 B/97.7 KiB"}));
  EXPECT_EQ(status[status.size() - 3], "[####################] 100% restoring 4/4 97.7 KiB/97.7 KiB");
  EXPECT_EQ(status[status.size() - 2], "validation");
  EXPECT_TRUE(status.back().starts_with("recovery completed: 4 files, 97.7 KiB in ")) << status.back();
  auto reg = tools_.CallsOf("reg");
  ASSERT_EQ(reg.size(), 4u);
  EXPECT_EQ(reg[0].args[1], "HKLM\\SYSTEM");
  EXPECT_TRUE(reg[0].args[2].ends_with(path::Native::FromSlash("/registry/SYSTEM"))) << reg[0].args[2];
  EXPECT_TRUE(tools_.CallsOf("netsh")[0].args[2].ends_with(path::Native::FromSlash("/firewall/rules.wfw")));
  EXPECT_EQ(h.out.find(kToken), std::string::npos);
  EXPECT_EQ(h.err.find(kToken), std::string::npos);
}

#ifndef _WIN32
// On a terminal the status line is redrawn in place: the log lines written to
// the same screen stay whole, each phase leaves no row of its own behind, and
// the summary and the result follow.
TEST_F(BMRE2E, SubcommandOnATerminalKeepsOneStatusLine) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  EXPECT_TRUE(fs::RemoveAll(sample_).ok());
  auto run = RunOnTerminal(KB_HELPER_PATH, {"bmr-recover", "--token", kToken, "--server", server_.URL()}, "", 200);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("\r\x1b[K"), std::string::npos);  // a log line written over the status line
  auto screen = Screen(run.output, 200);
  std::string shown = str::Join(screen, "\n");
  size_t logs = 0, summary = 0;
  for (const auto& line : screen) {
    EXPECT_FALSE(line.starts_with("manifest") || line.starts_with("system state") || line.starts_with("["))
        << "a phase left behind: " << shown;
    if (str::Contains(line, "time=")) {
      EXPECT_TRUE(line.starts_with("time=")) << shown;
      ++logs;
    }
    if (line.starts_with("bmr-recover: recovery completed: 4 files, 97.7 KiB in ")) summary = &line - screen.data();
  }
  EXPECT_GE(logs, 3u) << shown;
  ASSERT_GT(summary, 0u) << shown;
  EXPECT_EQ(screen[summary - 1], "validation");  // the status line as it last read
  EXPECT_EQ(screen[summary + 1], "{") << shown;
}
#endif

TEST_F(BMRE2E, SubcommandFromALocalTargetWithOverrides) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(R"({"version":1,"snapshot":{"snapshotId":")" + id +
                       R"("},"targetConfig":{"provider":"local","path":)" + json::Encode(dir_ + "/storage/./") + "}}");
  std::string moved = path::Native::Join(dir_, "moved", "a.txt");
  Helper h = RunHelper({"--target-path", " " + path::Native::Join(sample_, "a.txt") + " = " + moved + " "});
  EXPECT_EQ(h.exit_code, 0) << h.out << h.err;
  EXPECT_EQ(h.Result().FilesRestored, 4);
  EXPECT_EQ(*fs::ReadFile(moved), "alpha\n");
  EXPECT_TRUE(server_.Downloads().empty());
}

// The newest snapshot of a chain (a second job that stored one changed file
// and carries the rest from the first) rebuilds the whole tree: from a local
// target, and through a download channel that covers the snapshots it uses.
// A channel confined to the snapshot's own prefix cannot reach the carried
// objects: the run says which files failed, and is no success.
TEST_F(BMRE2E, TheNewestSnapshotOfAChainRebuildsTheWholeTree) {
  MakeSnapshot();
  WriteFile(sample_ + "/a.txt", "alpha, second version\n");
  EXPECT_TRUE(fs::SetModTime(sample_ + "/a.txt", Time::Now() + std::chrono::seconds(5)).ok());
  std::string id = MakeSnapshot();
  auto want = Tree(sample_);
  struct Case {
    const char* what;
    std::string bootstrap;
    int exit_code;
    int restored;
  } cases[] = {
      {"local target",
       R"({"version":1,"snapshot":{"snapshotId":")" + id + R"("},"targetConfig":{"provider":"local","path":)" +
           json::Encode(dir_ + "/storage") + "}}",
       0, 4},
      {"download channel over every snapshot",
       R"({"bootstrap":{"version":2,"snapshot":{"snapshotId":")" + id + R"("},"download":{"url":")" +
           server_.DownloadURL() + R"(","pathPrefix":"snapshots/"}}})",
       0, 4},
      {"download channel confined to the snapshot", DownloadBootstrap(id), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(fs::RemoveAll(sample_).ok());
    server_.SetBootstrap(c.bootstrap);
    Helper h = RunHelper({});
    EXPECT_EQ(h.exit_code, c.exit_code) << h.out << h.err;
    bmr::RecoveryResult r = h.Result();
    EXPECT_EQ(r.FilesRestored, c.restored) << r.Error;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.Status, "completed") << r.Error;
      EXPECT_EQ(Tree(sample_), want);
    } else {
      EXPECT_EQ(r.Status, "partial");
      EXPECT_EQ(r.FilesFailed, 3);
      EXPECT_NE(str::Join(r.Warnings, "\n").find("is outside allowed prefix"), std::string::npos)
          << str::Join(r.Warnings, "\n");
    }
  }
}

TEST_F(BMRE2E, SubcommandExitCodes) {
  // A bad override: refused before anything is sent.
  Helper bad = RunHelper({"--target-path", "no-equals-sign"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invalid --target-path value \"no-equals-sign\", expected source=target"), std::string::npos);
  EXPECT_TRUE(server_.Authentications().empty());
  Helper missing = RunHelper({"--server"});
  EXPECT_EQ(missing.exit_code, 1);
  // Neither the server nor a download URL may name another scheme: nothing is sent there.
  Helper ftp = RunHelper({}, "ftp" + server_.URL().substr(4));
  EXPECT_EQ(ftp.exit_code, 1);
  EXPECT_NE(ftp.err.find("unsupported URL scheme \"ftp\""), std::string::npos) << ftp.out << ftp.err;
  EXPECT_TRUE(server_.Authentications().empty());

  // A failed run prints its result and exits 1.
  server_.SetBootstrap(DownloadBootstrap("snapshot-none"));
  Helper failed = RunHelper({});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.Result().Status, "failed");
  EXPECT_EQ(Completion().result.Status, "failed");

  // A state step that failed leaves no rebuilt machine: partial, exit 1.
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  server_.FailKeys("/system-state/", 500);
  Helper partial = RunHelper({});
  EXPECT_EQ(partial.exit_code, 1) << partial.out << partial.err;
  EXPECT_EQ(partial.Result().Status, "partial");
  EXPECT_TRUE(partial.Result().Error.starts_with("system state restore errors: ")) << partial.out;
  EXPECT_FALSE(partial.Result().StateApplied);
  server_.FailKeys("", 0);

  server_.SetBootstrap(
      R"({"version":2,"snapshot":{"snapshotId":"s"},"download":{"url":"file:///etc/hostname","pathPrefix":"snapshots/s/"}})");
  size_t downloads = server_.Downloads().size();
  Helper file = RunHelper({});
  EXPECT_EQ(file.exit_code, 1) << file.out << file.err;
  EXPECT_NE(file.Result().Error.find("bmr: create download request: unsupported URL scheme \"file\""),
            std::string::npos)
      << file.out;
  EXPECT_EQ(server_.Downloads().size(), downloads);
}

// The token from the environment or standard input stays out of the process
// list; a server reached over plain http off this machine gets it only when
// the operator allows it (0.0.0.0 reaches the fake here, but is no loopback).
TEST_F(BMRE2E, TokenFormsAndPlainHTTP) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  std::string off = "http://0.0.0.0:" + server_.URL().substr(server_.URL().rfind(':') + 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> input;
    int want_exit;
    std::string want_text;  // in standard output or error
    bool authenticates;
  } cases[] = {
      {"variable", {"--server", server_.URL()}, {{"KAVRIN_BMR_TOKEN", kToken}}, std::nullopt, 0, "", true},
      {"standard input", {"--token-stdin", "--server", server_.URL()}, {}, std::string(kToken) + "\n", 0, "", true},
      {"none", {"--server", server_.URL()}, {}, std::nullopt, 1, "a recovery token is required", false},
      {"plain http elsewhere",
       {"--server", off},
       {{"KAVRIN_BMR_TOKEN", kToken}},
       std::nullopt,
       1,
       "bmr: refusing to send the recovery token in clear to " + off,
       false},
#ifndef _WIN32  // Windows cannot connect to 0.0.0.0
      {"plain http allowed",
       {"--server", off, "--allow-insecure-http"},
       {{"KAVRIN_BMR_TOKEN", kToken}},
       std::nullopt,
       0,
       "level=WARN msg=\"bmr: recovery token sent in clear over plain http\"",
       true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"bmr-recover"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    proc::Options opts;
    opts.env_set = c.env;
    opts.env_unset = {"KAVRIN_BMR_TOKEN"};
    for (const auto& [k, v] : c.env) std::erase(opts.env_unset, k);
    opts.stdin_data = c.input;
    size_t auths = server_.Authentications().size();
    Helper h = RunHelperWith(args, opts);
    EXPECT_EQ(h.exit_code, c.want_exit) << h.out << h.err;
    EXPECT_NE((h.out + h.err).find(c.want_text), std::string::npos) << h.out << h.err;
    EXPECT_EQ(server_.Authentications().size(), auths + (c.authenticates ? 1 : 0));
    if (c.want_exit == 0) {
      EXPECT_EQ(h.Result().Status, "completed");
    }
    EXPECT_EQ(h.out.find(kToken), std::string::npos);
    EXPECT_EQ(h.err.find(kToken), std::string::npos);
  }
}

TEST_F(BMRE2E, SignalCancelsTheSubcommand) {
#ifdef _WIN32
  GTEST_SKIP() << "the runner ends a Windows child outright; console control events are left to a real host";
#endif
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  HoldManifest();
  std::string out_path = dir_ + "/helper.out";
  proc::Options opts;
  opts.stdout_path = out_path;
  auto child = proc::Start(KB_HELPER_PATH, {"bmr-recover", "--token", kToken, "--server", server_.URL()}, opts);
  ASSERT_TRUE(child) << child.error().Message();
  for (int i = 0; i < 3000 && !reached_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reached_);
  (*child)->Signal(SIGTERM);
  int code = (*child)->Wait();
  release_ = true;
  EXPECT_EQ(code, 1);
  Helper h{code, fs::ReadFile(out_path).value_or(""), ""};
  EXPECT_EQ(h.Result().Error, "operation cancelled: context canceled");
  EXPECT_EQ(Completion().result.Error, "operation cancelled: context canceled");
}

TEST_F(BMRE2E, CommandOnADeviceWithoutBackup) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  EXPECT_TRUE(fs::RemoveAll(sample_).ok());
  std::string payload = R"({"recoveryToken":")" + std::string(kToken) + R"(","serverUrl":")" + server_.URL() + R"("})";
  SimRun run = RunSim({"bmr_recover=" + payload});  // an empty configuration: no backup manager
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ipc::BackupCommandResult res;
  ASSERT_TRUE(json::Decode(run.results.at(0), res).ok());
  EXPECT_TRUE(res.Success) << res.Stderr;
  bmr::RecoveryResult r;
  ASSERT_TRUE(json::Decode(res.Stdout, r).ok());
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.FilesRestored, 4);
  EXPECT_EQ(*fs::ReadFile(sample_ + "/docs/deep/c.bin"), std::string("\0\1\2\3", 4));
  for (const auto& line : run.helper_log) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(BMRE2E, BackupStopCancelsTheCommand) {
  std::string id = MakeSnapshot();
  server_.SetBootstrap(DownloadBootstrap(id));
  HoldManifest();
  std::string payload = R"({"recoveryToken":")" + std::string(kToken) + R"(","serverUrl":")" + server_.URL() + R"("})";
  SimRun run = RunSim({"--parallel", "bmr_recover=" + payload, "@sleep=2000", "backup_stop"});
  release_ = true;
  ASSERT_EQ(run.results.size(), 2u) << run.stderr_text;
  for (const auto& line : run.results) {
    ipc::BackupCommandResult res;
    ASSERT_TRUE(json::Decode(line, res).ok());
    if (res.Stdout.starts_with("{\"stopped\"")) {
      EXPECT_EQ(res.Stdout, R"({"stopped":true})");
    } else {
      EXPECT_FALSE(res.Success);
      EXPECT_EQ(res.Stderr, "context canceled");
    }
  }
  EXPECT_EQ(Completion().result.Error, "operation cancelled: context canceled");
}

#ifndef _WIN32
// A recovery that reads the storage itself stops within seconds of a signal
// or backup_stop while an object trickles in a byte at a time, and the
// server hears that it was cancelled.
TEST_F(BMRE2E, StopsWhileStorageTrickles) {
  std::string id = MakeSnapshot();
  fakes::S3Fake s3;
  storage::S3Provider store(storage::S3Settings{.bucket = "kb-bmr",
                                                .region = "us-east-1",
                                                .endpoint = s3.URL(),
                                                .access_key_id = "AKFAKE",
                                                .secret_access_key = "fake-secret",
                                                .session_token = ""});
  storage::LocalProvider local(dir_ + "/storage");
  auto keys = local.List(Context::Background(), "snapshots/" + id + "/");
  ASSERT_TRUE(keys);
  for (const auto& key : *keys) {
    ASSERT_TRUE(local.Download(Context::Background(), key, dir_ + "/copy.tmp").ok());
    ASSERT_TRUE(store.Upload(Context::Background(), dir_ + "/copy.tmp", key).ok()) << key;
  }
  server_.SetBootstrap(
      R"({"version":2,"snapshot":{"snapshotId":")" + id +
      R"("},"targetConfig":{"providerConfig":{"bucketName":"kb-bmr","region":"us-east-1","endpoint":")" + s3.URL() +
      R"(","accessKeyId":"AKFAKE","secretAccessKey":"fake-secret"}}})");
  // The largest object (some 150 bytes stored) would take half a minute.
  std::atomic<bool> trickling{false};
  s3.OnRequest([&](const httplib::Request& req) {
    if (req.method == "GET" && req.path.find("/docs/b.txt") != std::string::npos) trickling = true;
  });
  auto wait_trickling = [&] {
    for (int i = 0; i < 3000 && !trickling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few bytes are in
    return trickling.load();
  };

  {
    SCOPED_TRACE("signal");
    s3.FailNext("GET", "/docs/b.txt", fakes::HttpFake::Fault::Trickle);
    proc::Options opts;
    opts.stdout_path = dir_ + "/helper.out";
    opts.env_set = {{"KAVRIN_BMR_TOKEN", kToken}};
    auto child = proc::Start(KB_HELPER_PATH, {"bmr-recover", "--server", server_.URL()}, opts);
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(wait_trickling());
    auto signalled = std::chrono::steady_clock::now();
    (*child)->Signal(SIGTERM);
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {  // a helper that ignores the signal ends here, not after the whole object
      for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!ended) (*child)->Signal(SIGKILL);
    });
    int code = (*child)->Wait();
    ended = true;
    watchdog.join();
    auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(code, 1);
    Helper h{code, fs::ReadFile(dir_ + "/helper.out").value_or(""), ""};
    EXPECT_EQ(h.Result().Error, "operation cancelled: context canceled");
    EXPECT_EQ(Completion().result.Error, "operation cancelled: context canceled");
  }
  {
    SCOPED_TRACE("backup_stop");
    trickling = false;
    s3.FailNext("GET", "/docs/b.txt", fakes::HttpFake::Fault::Trickle);
    std::string payload =
        R"({"recoveryToken":")" + std::string(kToken) + R"(","serverUrl":")" + server_.URL() + R"("})";
    auto started = std::chrono::steady_clock::now();
    SimRun run = RunSim({"--parallel", "bmr_recover=" + payload, "@sleep=3000", "backup_stop"});
    EXPECT_TRUE(trickling);
    // The run ends within seconds of the stop, not with the object.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(run.results.size(), 2u) << run.stderr_text;
    bool cancelled = false;
    for (const auto& line : run.results) {
      ipc::BackupCommandResult res;
      ASSERT_TRUE(json::Decode(line, res).ok());
      cancelled |= res.Stderr == "context canceled";
    }
    EXPECT_TRUE(cancelled) << run.stdout_text;
    auto calls = server_.Completions();
    ASSERT_EQ(calls.size(), 2u);
    CompletionView v;
    EXPECT_TRUE(json::Decode(calls.back().body, v).ok());
    EXPECT_EQ(v.result.Error, "operation cancelled: context canceled");
  }
}

// The same snapshot copied into each object store and recovered from there
// with the storage settings the server sends (the stores keep bytes as given).
TEST_F(BMRE2E, SubcommandFromEachObjectStoreTarget) {
  std::string id = MakeSnapshot();
  auto want = Tree(sample_);
  storage::LocalProvider local(dir_ + "/storage");
  auto keys = local.List(Context::Background(), "snapshots/" + id + "/");
  ASSERT_TRUE(keys);
  auto copy_to = [&](storage::BackupProvider& to) {
    for (const auto& key : *keys) {
      std::string tmp = dir_ + "/copy.tmp";
      ASSERT_TRUE(local.Download(Context::Background(), key, tmp).ok());
      ASSERT_TRUE(to.Upload(Context::Background(), tmp, key).ok()) << key;
    }
  };
  auto recover = [&](const std::string& name, const std::string& target_config) {
    SCOPED_TRACE(name);
    server_.SetBootstrap(R"({"version":2,"snapshot":{"snapshotId":")" + id + R"("},"targetConfig":)" + target_config +
                         "}");
    EXPECT_TRUE(fs::RemoveAll(sample_).ok());
    Helper h = RunHelper({});
    EXPECT_EQ(h.exit_code, 0) << h.out << h.err;
    bmr::RecoveryResult r = h.Result();
    EXPECT_EQ(r.Status, "completed") << r.Error;
    EXPECT_EQ(r.FilesRestored, 4);
    EXPECT_TRUE(r.StateApplied);  // the system state came from the store too
    EXPECT_TRUE(Tree(sample_) == want);
    auto calls = server_.Completions();
    CompletionView c;
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(json::Decode(calls.back().body, c).ok());
    EXPECT_EQ(json::Encode(c.result), json::Encode(r));
    EXPECT_TRUE(server_.Downloads().empty());
    EXPECT_EQ(h.out.find(kToken), std::string::npos);
    EXPECT_EQ(h.err.find(kToken), std::string::npos);
  };

  {
    fakes::GcsFake gcs;
    setenv("STORAGE_EMULATOR_HOST", gcs.URL().substr(7).c_str(), 1);
    std::string bucket = fakes::UniqueName("b");
    gcs.AddBucket(bucket);
    storage::GCSProvider store(bucket, gcs.CredentialsJSON());
    copy_to(store);
    // Credentials as base64 text, settings nested.
    recover("gcs", R"({"type":"google_cloud","providerConfig":{"bucketName":")" + bucket + R"(","credentials":")" +
                       base64::Encode(gcs.CredentialsJSON()) + R"("}})");
    unsetenv("STORAGE_EMULATOR_HOST");
  }
  {
    const char* app_key = "K001appkeyappkeyappkey";
    fakes::B2Fake b2("key-id-1", app_key);
    setenv("KAVRIN_B2_API_URL", b2.URL().c_str(), 1);
    std::string bucket = fakes::UniqueName("b");
    b2.AddBucket(bucket);
    storage::B2Provider store("key-id-1", app_key, bucket, b2.URL());
    copy_to(store);
    recover("b2", R"({"provider":"backblaze","keyID":"key-id-1","appKey":")" + std::string(app_key) +
                      R"(","bucket":")" + bucket + R"("})");
    unsetenv("KAVRIN_B2_API_URL");
  }
  if (const char* endpoint = std::getenv("KB_S3_ENDPOINT"); endpoint && *endpoint) {
    // The emulator's bucket of this test alone (tests/emulators/s3rver/start.sh);
    // the endpoint travels in the settings, so nothing falls back to a real service.
    storage::S3Provider store(storage::S3Settings{.bucket = "kb-bmr",
                                                  .region = "us-east-1",
                                                  .endpoint = endpoint,
                                                  .access_key_id = "S3RVER",
                                                  .secret_access_key = "S3RVER",
                                                  .session_token = ""});
    copy_to(store);
    // No type: inferred from the bucket; the second spelling of each key.
    recover("s3", R"({"providerConfig":{"bucketName":"kb-bmr","region":"us-east-1","endpoint":")" +
                      std::string(endpoint) + R"(","accessKeyId":"S3RVER","secretAccessKey":"S3RVER"}})");
  }
  if (const char* url = std::getenv("KB_AZURITE_URL"); url && *url) {
    setenv("KAVRIN_AZURE_BLOB_ENDPOINT", url, 1);
    std::string container = fakes::UniqueName("c");
    auto cred = storage::azure::SharedKeyCredential::Make(fakes::kAzuriteAccount, fakes::kAzuriteKey);
    http::Request req{.method = "PUT", .url = std::string(url) + "/" + container + "?restype=container"};
    ASSERT_TRUE(cred->Sign(req, 0).ok());
    http::Client http;
    auto made = http.Do(Context::Background(), req);
    ASSERT_TRUE(made && made->status == 201);
    storage::AzureProvider store(container, fakes::kAzuriteAccount, fakes::kAzuriteKey, url);
    copy_to(store);
    recover("azure", R"({"provider":"azure_blob","account":")" + std::string(fakes::kAzuriteAccount) + R"(","key":")" +
                         fakes::kAzuriteKey + R"(","containerName":")" + container + R"("})");
    unsetenv("KAVRIN_AZURE_BLOB_ENDPOINT");
  }
}
#endif

}  // namespace
}  // namespace kb::e2e
