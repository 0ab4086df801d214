/*
 * Runs whole recoveries against a fake management server on loopback and checks the returned
 * result, the files on disk and the completion the server received. The fixture keeps snapshot s1
 * and its system state in an in-memory provider that the server also serves, so objects a test
 * changes after setup are what the next run sees. A run takes its bootstrap from the server, then
 * goes through manifest, system state, files and validation, and ends with the report. Two tests
 * call RunRecovery on the provider directly, with no token and no report. Fakes stand in for the
 * external tools and exit with 0.
 */
#include "bmr/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "bmr/validate.h"
#include "bmr_server_fake.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "fake_tools.h"
#include "memory_provider.h"
#include "systemstate/collector.h"
#include "tampered_objects.h"

namespace kb::bmr {
namespace {

using P = path::Native;
// The fake servers are built with this token and the configs present it, so a run with any other
// text fails to authenticate. The log check searches for it literally.
constexpr const char* kToken = "rt-0f9e8d7c6b5a";

// Decodes the body of a completion POST. It repeats the keys of the request record in session.cpp,
// which sits in an unnamed namespace there, so a key renamed on one side only shows up as a
// failing test.
struct CompletionView {
  RecoveryResult result;
  std::string token;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("result", &CompletionView::result), json::F("token", &CompletionView::token));
  }
};

// A snapshot in storage: three files under a fresh folder, and system state.
struct Recovery : ::testing::Test {
  // Builds the snapshot in order: objects first, then the manifest that lists them, then the
  // system state, and only then the server's view and bootstrap. The src folder is not created, so
  // every folder under it after a run was made by that run or by the test itself.
  void SetUp() override {
    // The network check reaches the fake server on loopback, never outside.
    setenv(kNetCheckEnv, server.URL().substr(7).c_str(), 1);
    // The last argument 0 keeps a value already set in the environment, so a caller can choose
    // another delay.
    setenv("KAVRIN_HTTP_RETRY_BASE_MS", "20", 0);  // short back-off between attempts
    for (const char* t : {"reg", "bcdedit", "certutil", "netsh", "pnputil"}) tools.AddRule({{"tool", t}, {"exit", 0}});
    root = *fs::MkdirTemp("", "bmr-run-*");
    backup::Snapshot snap;
    snap.id = "s1";
    // Recorded modes and times; the last entry is from an older manifest, without them.
    const std::tuple<const char*, const char*, Time> files[] = {
        {"a.txt", "0600", Time::FromUnix(1500000000, 123456789)},
        {"sub/b.bin", "4755", Time::FromUnix(315532800)},
        {"sub/deeper/c.txt", "", Time()}};
    for (const auto& [name, mode, time] : files) {
      // The content depends on the name, so a file restored to the wrong place is noticed. The
      // prefix has 11 characters, which gives sizes 16, 20 and 27 and a snapshot size of 63.
      std::string content = std::string("content of ") + name;
      backup::SnapshotFile f;
      f.sourcePath = P::Join(root, "src", name);
      f.backupPath = std::string("snapshots/s1/files/path_0/") + name + ".gz";
      f.size = static_cast<int64_t>(content.size());
      f.mode = mode;
      f.modTime = time;
      // The key ends in .gz but the object is the plain text, so the tests can compare and hash
      // stored objects directly as file content.
      objects->Put(f.backupPath, content);
      snap.files.push_back(f);
      snap.size += f.size;
    }
    // Encoded only after the loop, when the file list and the summed size are complete.
    objects->Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(snap));
    systemstate::SystemStateManifest state;
    state.Platform = "windows";
    // The artifact's size of 4 matches the four bytes of "hive" stored under its path below.
    state.Artifacts = {{"registry_SYSTEM", "registry", "registry/SYSTEM", 4}};
    objects->Put("snapshots/s1/system-state/registry/SYSTEM", "hive");
    objects->Put("snapshots/s1/system-state/manifest.json", json::Encode(state));
    server.ServeFrom(objects);
    server.SetBootstrap(DownloadBootstrap("s1"));
    // The sink holds a pointer to this fixture and takes the lock for each line, so lines may
    // arrive from other threads while a test runs.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log_lines.emplace_back(line);
    });
  }
  // The sink goes first, because it would otherwise write into log_lines after the fixture is
  // gone.
  void TearDown() override {
    log::SetSink(nullptr);
    unsetenv(kNetCheckEnv);
    static_cast<void>(fs::RemoveAll(root));  // best effort: the test's scratch folder
  }
  // Builds a wrapped version 2 bootstrap that offers the download channel. The extra text is
  // spliced in as raw JSON before the "snapshot" key, so it must be whole members followed by a
  // comma, such as "targetConfig":{...}, with that last comma included.
  std::string DownloadBootstrap(const std::string& snapshot, const std::string& extra = "") {
    return R"({"bootstrap":{"version":2,"deviceId":"dev-1",)" + extra + R"("snapshot":{"snapshotId":")" + snapshot +
           R"("},"download":{"url":")" + server.DownloadURL() + R"(","pathPrefix":"snapshots/)" + snapshot +
           R"(","tokenHeaderName":"X-Recovery-Token"}}})";
  }
  // Leaves the snapshot and the target paths unset, so the bootstrap alone decides them unless a
  // test fills them in.
  RecoveryConfig Config() { return RecoveryConfig{.RecoveryToken = kToken, .ServerURL = server.URL()}; }
  // A file that cannot be read gives "<missing>", so a comparison fails with a readable text and
  // no failed result is dereferenced.
  std::string Restored(const char* name) {
    auto d = fs::ReadFile(P::Join(root, "src", name));
    return d ? *d : "<missing>";
  }
  // Expects exactly one completion on the fixture's server over the whole test. It may be called
  // repeatedly after one run, but a test that needs a second reported run must use another server.
  RecoveryResult Reported() {
    auto calls = server.Completions();
    EXPECT_EQ(calls.size(), 1u);
    CompletionView v;
    if (!calls.empty()) {
      EXPECT_TRUE(json::Decode(calls.back().body, v).ok());
    }
    EXPECT_EQ(v.token, kToken);
    return v.result;
  }

  fakes::BMRServerFake server{kToken};
  std::shared_ptr<fakes::MemoryProvider> objects = std::make_shared<fakes::MemoryProvider>();
  // These names match the rules added in SetUp, where each tool gets exit code 0; a tool added to
  // one list belongs in the other too.
  testing::FakeTools tools{{"reg", "bcdedit", "certutil", "netsh", "pnputil"}};
  std::string root;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

// The complete successful path: three files, the state applied through the fake tools, and a
// report equal to the returned result. Validation still comes out false, which leaves the status
// at "completed" and adds only a warning.
TEST_F(Recovery, ThroughTheDownloadChannel) {
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), Config());
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  ASSERT_TRUE(out.result);
  const RecoveryResult& r = *out.result;
  EXPECT_EQ(r.Status, "completed") << r.Error;
  EXPECT_EQ(r.FilesRestored, 3);
  // The lengths of the three contents: 11 characters of prefix plus 5, 9 and 16 characters of
  // name.
  EXPECT_EQ(r.BytesRestored, 16 + 20 + 27);
  EXPECT_TRUE(r.StateApplied);
  EXPECT_FALSE(r.Validated);  // the Windows system files are not here
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"one or more critical system files are missing"});
  EXPECT_EQ(Restored("sub/deeper/c.txt"), "content of sub/deeper/c.txt");
  EXPECT_EQ(Restored("a.txt"), "content of a.txt");
  // Times and modes as recorded, never a set-user-id bit; no private download folder stays behind.
  auto a = fs::Lstat(P::Join(root, "src", "a.txt")), b = fs::Lstat(P::Join(root, "src", "sub/b.bin"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mode, 0600u);
  EXPECT_EQ(a->mod_time, Time::FromUnix(1500000000, 123456789));
  // The manifest records 4755; the leading 4 is the set-user-id bit, and only 0755 may reach the
  // disk.
  EXPECT_EQ(b->mode, 0755u);
  EXPECT_EQ(b->mod_time, Time::FromUnix(315532800));
  EXPECT_EQ(fs::ReadDir(P::Join(root, "src"))->size(), 2u);  // a.txt and sub

  // Comparing the encoded text covers all the result's fields at once, including those left out
  // when empty.
  EXPECT_EQ(json::Encode(Reported()), json::Encode(r));
  EXPECT_EQ(server.Authentications().size(), 1u);
  // The bootstrap names the header X-Recovery-Token, and the fake lists it in lower case. The
  // token must travel there and not in the query, where it would end up in URLs.
  for (const auto& d : server.Downloads()) {
    EXPECT_EQ(d.headers.at("x-recovery-token"), kToken);
    EXPECT_EQ(d.query.find("token"), std::string::npos);
  }
  EXPECT_EQ(tools.CallsOf("reg")[0].args[1], "HKLM\\SYSTEM");
  // The sink writes under this lock, so reading the lines needs it too.
  std::lock_guard lock(log_mu);
  for (const auto& line : log_lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Shows two opposite precedences: the bootstrap decides the snapshot, while a target map in the
// config beats the one in the bootstrap. Snapshot s2 has one file against three in s1, so the
// restored count tells which snapshot was used.
TEST_F(Recovery, BootstrapChoicesWin) {
  // The bootstrap names s2 while the config asks for s1; a config map overrides the bootstrap's.
  backup::Snapshot s2;
  s2.id = "s2";
  s2.files.resize(1);
  s2.files[0].sourcePath = "/nowhere/x";
  s2.files[0].backupPath = "snapshots/s2/files/x.gz";
  s2.files[0].size = 1;
  objects->Put("snapshots/s2/manifest.json", backup::EncodeSnapshotManifest(s2));
  objects->Put("snapshots/s2/files/x.gz", "x");
  std::string to = P::Join(root, "moved", "x");
  // If the bootstrap's map were used, the file would go to /also/nowhere and not to the folder
  // checked below.
  server.SetBootstrap(DownloadBootstrap("s2", R"("targetConfig":{"targetPaths":{"/nowhere/x":"/also/nowhere"}},)"));
  RecoveryConfig cfg = Config();
  cfg.SnapshotID = "s1";
  cfg.TargetPaths = {{"/nowhere/x", to}};
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), cfg);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.result->FilesRestored, 1);
  EXPECT_EQ(*fs::ReadFile(to), "x");
  // Without a config map, the bootstrap's overrides hold.
  std::string to2 = P::Join(root, "via-bootstrap");
  server.SetBootstrap(DownloadBootstrap("s2", R"("targetConfig":{"targetPaths":{"/nowhere/x":")" + to2 + R"("}},)"));
  // This config has neither a snapshot nor a map, so both come from the bootstrap and the file
  // lands at the second path.
  out = RunRecoveryWithToken(Context::Background(), Config());
  EXPECT_EQ(out.result->FilesRestored, 1) << out.result->Error;
  EXPECT_EQ(*fs::ReadFile(to2), "x");
}

// One missing object must cost only its own file. The run goes on, ends as "partial", and the call
// itself returns no error.
TEST_F(Recovery, SomeFilesFail) {
  // Removed after SetUp, so the manifest still lists the file and the server answers 404 for its
  // key.
  objects->objects.erase("snapshots/s1/files/path_0/sub/b.bin.gz");
  RecoveryConfig cfg = Config();
  std::vector<std::string> reports;  // what an operator's status line is told
  // Flattens each report to "phase files/total bytes/total" so that the whole sequence can be
  // compared, including its order. After a.txt the bytes stand at 16, the failed b.bin leaves them
  // there, and c.txt adds 27 to reach 43 of 63.
  cfg.Progress = [&](const backup::JobProgress& p) {
    reports.push_back(p.phase + " " + std::to_string(p.files) + "/" + std::to_string(p.filesTotal) + " " +
                      std::to_string(p.bytes) + "/" + std::to_string(p.bytesTotal));
  };
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), cfg);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  // The count reaches the total with a file failed; its bytes never come.
  EXPECT_EQ(reports, (std::vector<std::string>{"manifest 0/0 0/0", "system state 0/0 0/0", "restoring 0/3 0/63",
                                               "restoring 1/3 16/63", "restoring 2/3 16/63", "restoring 3/3 43/63",
                                               "validation 0/0 0/0"}));
  EXPECT_EQ(out.result->Status, "partial");
  EXPECT_EQ(out.result->FilesRestored, 2);
  EXPECT_EQ(out.result->FilesFailed, 1);
  EXPECT_EQ(out.result->Error, "file restore errors: bmr: 1 of 3 files failed to restore");
  // One warning is for the failed file and comes first; the setup without Windows system files
  // accounts for another from validation.
  ASSERT_EQ(out.result->Warnings.size(), 2u);
  EXPECT_EQ(out.result->Warnings[0], "restore failed for " + P::Join(root, "src", "sub/b.bin") +
                                         ": bmr: download failed with status 404: no such object");
  EXPECT_EQ(Reported().Status, "partial");
  EXPECT_EQ(Reported().FilesFailed, 1);
}

// Keeps only the snapshot's manifest, so each file fails and the state is missing. The failure is
// told in the result, while the returned error stays empty because the run reached its end and was
// reported.
TEST_F(Recovery, NothingRestoredIsAFailedRunThatStillSucceedsAsACall) {
  // erase returns the following iterator, so the loop advances itself only when it keeps an entry.
  // Incrementing an erased iterator would be undefined.
  for (auto it = objects->objects.begin(); it != objects->objects.end();)
    it = it->first.find("/files/") != std::string::npos || it->first.find("system-state") != std::string::npos
             ? objects->objects.erase(it)
             : std::next(it);
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), Config());
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.result->Status, "failed");
  EXPECT_EQ(out.result->Error, "file restore errors: bmr: all 3 files failed to restore");
  EXPECT_EQ(out.result->FilesFailed, 3);
  // The state warning stands at index 0 because the state step runs before the files.
  EXPECT_EQ(out.result->Warnings[0], "no system state found in snapshot, skipping state restore");
}

// Checks the rule on its own first, then inside a run, where a refused target fails that one file
// and the other two are still restored.
TEST_F(Recovery, UnsafeTargetsAreRefused) {
  struct Case {
    std::string target;
    bool refused;
  } cases[] = {{"", true},
               {"relative/x", true},
               {"/a/../etc/x", true},
               {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\Data\x)", true},
               {P::Join(root, "ok"), false}};
  // UnsafeTargetReason returns an error for a refused target and an empty one for an acceptable
  // target, hence the negation. The shadow copy path is refused although it starts at a root, and
  // an absolute path without ".." passes.
  for (const auto& c : cases) EXPECT_EQ(!UnsafeTargetReason(c.target).ok(), c.refused) << c.target;

  RecoveryConfig cfg = Config();
  cfg.TargetPaths = {{P::Join(root, "src", "a.txt"), "../../escape"}};
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), cfg);
  EXPECT_EQ(out.result->FilesRestored, 2);
  EXPECT_EQ(out.result->Warnings[0], "restore failed for " + P::Join(root, "src", "a.txt") +
                                         ": target \"../../escape\" is not an absolute path");
}

// Whichever way a stored object was damaged, its file fails with the content
// text, its target keeps what was there, and the other files come back.
TEST_F(Recovery, TamperedObjectsFailTheirFileWithTheContentText) {
  auto manifest = backup::DecodeSnapshotManifest(objects->objects["snapshots/s1/manifest.json"]);
  ASSERT_TRUE(manifest);
  // The manifest from SetUp has no digests, so they are added here from the undamaged objects;
  // without them the content check would have nothing to compare with.
  for (auto& f : manifest->files) f.sha256 = crypto::HexEncode(crypto::Sha256Of(objects->objects[f.backupPath]));
  objects->Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(*manifest));
  const backup::SnapshotFile& a = manifest->files[0];
  // A copy, because each pass overwrites the stored object and the next damage must start from the
  // good content.
  const std::string content = objects->objects[a.backupPath];
  for (const auto& c : fakes::kTamperCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case restored, so the counts and files checked below come from this
    // pass alone.
    EXPECT_TRUE(fs::RemoveAll(P::Join(root, "src")).ok());
    std::filesystem::create_directories(P::Dir(a.sourcePath));
    // Planted before the run: a restore that wrote to the target before checking the digest would
    // destroy this text.
    ASSERT_TRUE(fs::WriteFileAtomic(a.sourcePath, "what was there").ok());
    objects->Put(a.backupPath, c.object(content));
    // Goes straight to the provider, so no bootstrap supplies the snapshot and the config has to
    // name it.
    RecoveryOutcome out = RunRecovery(Context::Background(), objects, RecoveryConfig{.SnapshotID = "s1"});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Status, "partial");
    EXPECT_EQ(out.result->FilesRestored, 2);
    EXPECT_EQ(out.result->FilesFailed, 1);
    ASSERT_FALSE(out.result->Warnings.empty());
    // Only the prefix is compared, since the digest that follows depends on how the object was
    // damaged.
    EXPECT_TRUE(out.result->Warnings[0].starts_with("restore failed for " + a.sourcePath +
                                                    ": content does not match the manifest: sha256 "))
        << out.result->Warnings[0];
    EXPECT_EQ(Restored("a.txt"), "what was there");
    EXPECT_EQ(Restored("sub/deeper/c.txt"), "content of sub/deeper/c.txt");
  }
}

// The whole restore point comes back, carried files included, and the
// folders the run makes are open to the owner and the group only.
TEST_F(Recovery, RestorePointWithCarriedFilesAndPrivateFolders) {
  auto manifest = backup::DecodeSnapshotManifest(objects->objects["snapshots/s1/manifest.json"]);
  ASSERT_TRUE(manifest);
  // A carried file's object lies under an earlier snapshot's prefix, here s0, so its key must be
  // taken as recorded and not built from s1. With it the run restores 3 + 1 = 4 files.
  backup::SnapshotFile old{P::Join(root, "src", "old", "kept.txt"), "snapshots/s0/files/path_0/old/kept.txt.gz", 4,
                           Time::FromUnix(1400000000)};
  objects->Put(old.backupPath, "kept");
  manifest->carried.push_back(old);
  objects->Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(*manifest));
  RecoveryOutcome out = RunRecovery(Context::Background(), objects, RecoveryConfig{.SnapshotID = "s1"});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Status, "completed") << out.result->Error;
  EXPECT_EQ(out.result->FilesRestored, 4);
  EXPECT_EQ(Restored("old/kept.txt"), "kept");
  auto left = fs::ReadDir(P::Join(root, "src"));
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  // The comparison also relies on ReadDir giving the names in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "old", "sub"})) << "no staging folder stays beside a target";
  // The empty name checks src itself, which the run had to create as well.
  for (const char* dir : {"", "old", "sub", "sub/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::stat(P::Join(root, "src", dir).c_str(), &st), 0) << dir;
    // The mask 07777 includes the set-id and sticky bits, so any of those would fail the check
    // along with access for others.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
  }
}

TEST_F(Recovery, CancelledAfterTwoFiles) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels when the third file's object is requested, at which point a.txt and b.bin are already
  // in place. That makes the count of 2 independent of timing.
  server.OnDownload([&, cancel = cancel](const std::string& path) {
    if (path.ends_with("c.txt.gz")) cancel();
  });
  RecoveryOutcome out = RunRecoveryWithToken(ctx, Config());
  EXPECT_TRUE(Is(out.err, ErrCanceled()));
  EXPECT_EQ(out.result->Status, "partial");
  EXPECT_EQ(out.result->FilesRestored, 2);
  EXPECT_EQ(out.result->Error, "operation cancelled: context canceled");
  // The report arrives although the run's context is cancelled, because the completion is posted
  // on a background context.
  EXPECT_EQ(Reported().Error, "operation cancelled: context canceled");
}

// Three kinds of early failure, told apart by what the caller gets: a result with a report, a
// result whose report also failed, and no result at all.
TEST_F(Recovery, FailuresBeforeTheFiles) {
  // Storage settings that cannot be used: reported as a failed run.
  server.SetBootstrap(R"({"version":1,"snapshot":{"snapshotId":"s1"},"targetConfig":{"provider":"ftp"}})");
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), Config());
  // The returned error is the bare cause, while the result's text, which the server also sees,
  // adds the step that failed.
  EXPECT_EQ(out.err.Message(), R"(unsupported backup provider "ftp")");
  EXPECT_EQ(out.result->Error, R"(failed to configure backup provider: unsupported backup provider "ftp")");
  EXPECT_EQ(Reported().Status, "failed");

  // A missing manifest, and a completion the server refuses: both errors, run's first.
  fakes::BMRServerFake other(kToken);
  // With no download channel offered, the storage is the scratch folder, which holds no manifest
  // for s9.
  other.SetBootstrap(R"({"version":1,"snapshot":{"snapshotId":"s9"},"targetConfig":{"path":")" + root + R"("}})");
  other.SetCompleteReply(500, "no");
  RecoveryConfig cfg{.RecoveryToken = kToken, .ServerURL = other.URL()};
  out = RunRecoveryWithToken(Context::Background(), cfg);
  EXPECT_TRUE(out.result->Error.starts_with("failed to download manifest: bmr: download manifest: "))
      << out.result->Error;
  // The body "no" is not JSON, so no server text can be taken from it and the message falls back
  // to the status number.
  EXPECT_TRUE(out.err.Message().ends_with("; failed to report completion: bmr: completion failed with status 500"))
      << out.err.Message();

  // Authentication failures return no result and report nothing.
  out =
      RunRecoveryWithToken(Context::Background(), RecoveryConfig{.RecoveryToken = "wrong", .ServerURL = server.URL()});
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.Message(), "bmr: authenticate failed: invalid recovery token");
  // Blank texts count as missing, for the server URL here and for the token below.
  out = RunRecoveryWithToken(Context::Background(), RecoveryConfig{.RecoveryToken = kToken, .ServerURL = "  "});
  EXPECT_EQ(out.err.Message(), "bmr: serverUrl is required");
  out = RunRecoveryWithToken(Context::Background(), RecoveryConfig{.RecoveryToken = " ", .ServerURL = server.URL()});
  EXPECT_EQ(out.err.Message(), "bmr: recoveryToken is required");
  // Only the run with the unusable provider reported to this server; the refused token and the
  // blank settings added nothing.
  EXPECT_EQ(server.Completions().size(), 1u);
}

// Only a state manifest that is not there means the snapshot has no state; a
// store that fails to answer for it is a failed state step.
TEST_F(Recovery, StateKeysTheServerFailsToServe) {
  struct Case {
    int status;
    const char* want_status;
    std::string want_error;
    std::string want_warning;
  } cases[] = {
      {500, "partial",
       "system state restore errors: bmr: download state manifest: bmr: download failed with status 500", ""},
      {404, "completed", "", "no system state found in snapshot, skipping state restore"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so each can expect exactly one completion and its own failing
    // status.
    fakes::BMRServerFake state_server(kToken);
    state_server.ServeFrom(objects);
    state_server.SetBootstrap(R"({"bootstrap":{"version":2,"snapshot":{"snapshotId":"s1"},"download":{"url":")" +
                              state_server.DownloadURL() + R"(","pathPrefix":"snapshots/s1"}}})");
    // Only keys containing this text fail, so the snapshot's manifest and its three files are
    // still served.
    state_server.FailKeys("/system-state/", c.status);
    RecoveryOutcome out =
        RunRecoveryWithToken(Context::Background(), {.RecoveryToken = kToken, .ServerURL = state_server.URL()});
    ASSERT_TRUE(out.err.ok()) << out.err.Message();
    const RecoveryResult& r = *out.result;
    EXPECT_EQ(r.Status, c.want_status) << c.status;
    EXPECT_TRUE(r.Error.starts_with(c.want_error)) << r.Error;
    // starts_with accepts any text when the wanted prefix is empty, so this line is what proves
    // that the 404 case has no error.
    EXPECT_EQ(r.Error.empty(), c.want_error.empty()) << r.Error;
    EXPECT_FALSE(r.StateApplied);
    EXPECT_EQ(r.FilesRestored, 3);
    bool warned = std::find(r.Warnings.begin(), r.Warnings.end(), c.want_warning) != r.Warnings.end();
    // For the case without a wanted warning the search is for an empty entry, which must not be
    // found.
    EXPECT_EQ(warned, !c.want_warning.empty()) << c.status;
    auto calls = state_server.Completions();
    ASSERT_EQ(calls.size(), 1u);
    CompletionView v;
    EXPECT_TRUE(json::Decode(calls[0].body, v).ok());
    EXPECT_EQ(v.result.Status, c.want_status);
  }
}

// The token never crosses the network in clear unless the operator says so:
// 0.0.0.0 reaches this machine's fake, but it is not a loopback address.
TEST_F(Recovery, PlainHTTPOffThisMachineNeedsConsent) {
  // Takes the port after the last colon and joins it to another spelling of this machine, which
  // the loopback check treats as remote.
  std::string off = "http://0.0.0.0:" + server.URL().substr(server.URL().rfind(':') + 1);
  RecoveryOutcome refused = RunRecoveryWithToken(Context::Background(), {.RecoveryToken = kToken, .ServerURL = off});
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.err.Message(), "bmr: refusing to send the recovery token in clear to " + off +
                                       ": use https, or allow plain http with --allow-insecure-http");
  // The refusal must come before the first request, as the token would already be on the network
  // afterwards.
  EXPECT_TRUE(server.Authentications().empty());

  RecoveryConfig allowed{.RecoveryToken = kToken, .ServerURL = off, .AllowInsecureHTTP = true};
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), allowed);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.result->Status, "completed");
  std::lock_guard lock(log_mu);
  bool warned = false;
  // Both texts must stand on the same line, so the warning itself names the server the token went
  // to.
  for (const auto& line : log_lines)
    warned |= line.find("level=WARN msg=\"bmr: recovery token sent in clear over plain http\"") != std::string::npos &&
              line.find(off) != std::string::npos;
  EXPECT_TRUE(warned);
}

// The result still says "completed" and only the returned error tells that the report failed. Its
// reason, "maintenance", comes from the JSON body rather than from status 503.
TEST_F(Recovery, SuccessfulRunWithAFailedReport) {
  server.SetCompleteReply(503, R"({"error":"maintenance"})");
  RecoveryOutcome out = RunRecoveryWithToken(Context::Background(), Config());
  EXPECT_EQ(out.result->Status, "completed");
  EXPECT_EQ(out.err.Message(), "failed to report BMR completion: bmr: completion failed: maintenance");
}

}  // namespace
}  // namespace kb::bmr
