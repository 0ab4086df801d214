#include "backup/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/listing.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "fakes/memory_provider.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;

// Expected paths are written with "/"; the engine reports them in the platform's form.
std::string Native(const std::string& p) { return path::Native::FromSlash(p); }

class FakeVSS : public vss::Provider {
 public:
  std::vector<std::string>* volumes_seen;
  std::map<std::string, std::string> shadows;
  std::function<void(const Context&)> during_create;
  std::function<void()> on_release;
  Result<vss::VSSSession> CreateShadowCopy(const Context& ctx, const std::vector<std::string>& volumes) override {
    *volumes_seen = volumes;
    if (during_create) during_create(ctx);
    vss::VSSSession s;
    s.ID = "shadow-1";
    s.Volumes = volumes;
    s.ShadowPaths = shadows;
    s.Warnings = {"writer slow"};
    return s;
  }
  Result<std::string> GetShadowPath(const vss::VSSSession& s, const std::string& v) override {
    return s.ShadowPaths.at(v);
  }
  Result<std::optional<std::vector<vss::WriterStatus>>> ListWriters(const Context&) override { return Fail("unused"); }
  Error ReleaseShadowCopy(const vss::VSSSession&) override {
    if (on_release) on_release();
    return Error();
  }
};

class FakeCollector : public systemstate::Collector {
 public:
  std::string* staging_out;
  bool with_sam = false;  // a second hive, registry/SAM
  Result<systemstate::Collection> CollectSystemState(const Context&) override {
    auto dir = fs::MkdirTemp("", "fake-systemstate-*");
    stdfs::create_directories(*dir + "/registry");
    std::ofstream(*dir + "/registry/SYSTEM") << "hive";
    *staging_out = *dir;
    systemstate::Collection c;
    c.manifest.Platform = "windows";
    c.manifest.Artifacts.push_back({"registry_SYSTEM", "registry", "registry/SYSTEM", 4});
    if (with_sam) {
      std::ofstream(*dir + "/registry/SAM") << "sam";
      c.manifest.Artifacts.push_back({"registry_SAM", "registry", "registry/SAM", 3});
    }
    c.stagingDir = *dir;
    return c;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::MkdirTemp("", "manager-test-*");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) Write(std::string("data/") + name, name);
    provider_ = std::make_shared<fakes::MemoryContextProvider>();
    log::SetPlainSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      plain_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::SetPlainSink(nullptr);
    static_cast<void>(fs::RemoveAll(root_));  // best effort: the test's scratch folder
  }
  void Write(const std::string& rel, const std::string& content) {
    std::string p = root_ + "/" + rel;
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  BackupConfig Config() {
    BackupConfig c;
    c.Provider = provider_;
    c.Paths = {root_ + "/data"};
    return c;
  }
  bool Logged(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : plain_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string root_;
  std::shared_ptr<fakes::MemoryContextProvider> provider_;
  std::mutex mu_;
  std::vector<std::string> plain_;
};

TEST_F(ManagerTest, RefusesWithoutProviderOrPaths) {
  BackupConfig no_provider = Config();
  no_provider.Provider = nullptr;
  EXPECT_EQ(BackupManager(no_provider).RunBackup().error.Message(), "backup provider is required");
  BackupConfig no_paths = Config();
  no_paths.Paths.clear();
  auto [job, err] = BackupManager(no_paths).RunBackup();
  EXPECT_FALSE(job);
  EXPECT_EQ(err.Message(), "backup paths are required");
}

TEST_F(ManagerTest, FirstRunTakesAllThenOnlyChangedFiles) {
  BackupManager mgr(Config());
  auto [job, err] = mgr.RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->FilesBackedUp, 3);
  EXPECT_EQ(job->BytesBackedUp, 15);
  EXPECT_EQ(provider_->uploaded.size(), 4u);  // three files, then the manifest
  EXPECT_TRUE(IsManifestPath(provider_->uploaded.back()));
  EXPECT_EQ(provider_->objects.at(job->Snapshot->files[0].backupPath), "a.txt");
  std::string json = json::Encode(*job);
  EXPECT_NE(json.find("\"Status\":\"completed\",\"Error\":null,\"VSSMetadata\":null,\"SystemStateManifest\":null,"
                      "\"FilesFailed\":0}"),
            std::string::npos)
      << json;

  auto [again, again_err] = mgr.RunBackup();
  EXPECT_TRUE(again_err.ok()) << again_err.Message();
  EXPECT_EQ(again->Status, "skipped");
  EXPECT_FALSE(again->Snapshot);
  EXPECT_EQ(provider_->uploaded.size(), 4u);

  stdfs::last_write_time(root_ + "/data/b.txt", stdfs::file_time_type::clock::now() + std::chrono::seconds(5));
  auto [third, third_err] = mgr.RunBackup();
  ASSERT_TRUE(third_err.ok()) << third_err.Message();
  ASSERT_EQ(third->FilesBackedUp, 1);
  EXPECT_TRUE(third->Snapshot->files[0].backupPath.ends_with("/files/path_0/b.txt.gz"));
  EXPECT_EQ(ListSnapshots(Context::Background(), provider_.get()).value.size(), 2u);
}

// A file that never changes is stored once, whatever retention drops: each
// snapshot names the copy it carries, and that copy outlives the snapshot
// that stored it. A new helper over the same storage stores nothing again.
TEST_F(ManagerTest, AnUnchangedFileIsStoredOnceAcrossRetentionAndRestarts) {
  BackupConfig cfg = Config();
  cfg.Retention = 2;
  auto bump = [&](int n) {
    Write("data/a.txt", "a version " + std::to_string(n));
    stdfs::last_write_time(root_ + "/data/a.txt", stdfs::file_time_type::clock::now() + std::chrono::seconds(n));
  };
  for (int n = 1; n <= 6; ++n) {
    BackupManager mgr(cfg);  // every job in a new helper
    bump(n);
    auto [job, err] = mgr.RunBackup();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(job->FilesBackedUp, n == 1 ? 3 : 1) << "job " << n;
  }
  auto count = [&](const std::string& tail) {
    return std::count_if(provider_->uploaded.begin(), provider_->uploaded.end(),
                         [&](const std::string& k) { return k.ends_with(tail); });
  };
  EXPECT_EQ(count("/b.txt.gz"), 1);
  EXPECT_EQ(count("/c.txt.gz"), 1);
  EXPECT_EQ(count("/a.txt.gz"), 6);
  auto [snaps, err] = ListSnapshots(Context::Background(), provider_.get());
  ASSERT_EQ(snaps.size(), 2u);
  // The newest snapshot stored a.txt itself and carries the first job's b and c.
  const Snapshot& newest = snaps.back();
  ASSERT_EQ(newest.files.size(), 1u);
  ASSERT_EQ(newest.carried.size(), 2u);
  for (const auto& f : newest.carried) {
    EXPECT_TRUE(provider_->Has(f.backupPath)) << f.backupPath;
    EXPECT_FALSE(f.backupPath.starts_with(SnapshotPrefix(newest.id) + "/"));
  }
  // Only the objects a listed snapshot needs are left.
  size_t objects = 0;
  for (const auto& k : provider_->Keys()) objects += !IsManifestPath(k);
  EXPECT_EQ(objects, 2u + 2u) << "a.txt twice (the two kept), b and c once";

  BackupManager restarted(cfg);
  auto [job, job_err] = restarted.RunBackup();
  EXPECT_EQ(job->Status, "skipped");
}

// A file changed while a job walks, after the walk passed it, carries a time
// before the snapshot's; the next job still takes it.
TEST_F(ManagerTest, NextJobTakesFilesChangedDuringTheWalk) {
  BackupManager mgr(Config());
  auto [first, err] = mgr.RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  Write("data/a.txt", "a.txt changed during the walk");
  Time during = first->StartedAt + (first->Snapshot->timestamp - first->StartedAt) / 2;
  ASSERT_TRUE(fs::SetModTime(root_ + "/data/a.txt", during).ok());
  auto [second, second_err] = mgr.RunBackup();
  ASSERT_TRUE(second_err.ok()) << second_err.Message();
  ASSERT_EQ(second->Status, "completed");
  ASSERT_EQ(second->FilesBackedUp, 1);
  EXPECT_EQ(provider_->objects.at(second->Snapshot->files[0].backupPath), "a.txt changed during the walk");
}

TEST_F(ManagerTest, UploadFailuresLeaveFilesOut) {
  provider_->fail_upload = [](const std::string& key) {
    return key.ends_with("b.txt.gz") ? Error::New("disk full") : Error();
  };
  auto [job, err] = BackupManager(Config()).RunBackup();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->FilesBackedUp, 2);
  // The job says what it left out.
  EXPECT_EQ(job->FilesFailed, 1);
  EXPECT_EQ(job->Error.Message(), "failed to upload " + Native(root_ + "/data/b.txt") + ": disk full");
  EXPECT_NE(
      json::Encode(*job).find("\"Error\":{},\"VSSMetadata\":null,\"SystemStateManifest\":null,\"FilesFailed\":1}"),
      std::string::npos);
  EXPECT_TRUE(Logged("[backup] upload failed: " + Native(root_ + "/data/b.txt") + ": disk full"));

  // Into empty storage, where every file must be stored.
  provider_ = std::make_shared<fakes::MemoryContextProvider>();
  provider_->fail_upload = [](const std::string& key) {
    return IsManifestPath(key) ? Error() : Error::New("disk full");
  };
  auto [failed, failed_err] = BackupManager(Config()).RunBackup();
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_FALSE(failed->Snapshot);
  std::string d = Native(root_ + "/data/");
  EXPECT_EQ(failed_err.Message(), "failed to upload " + d + "a.txt: disk full\nfailed to upload " + d +
                                      "b.txt: disk full\nfailed to upload " + d + "c.txt: disk full");
}

// A provider that takes several uploads at once: outcomes still come in file
// order, and a stop leaves nothing behind, not even uploads that were in flight.
class ConcurrentMemoryProvider : public fakes::MemoryContextProvider {
 public:
  explicit ConcurrentMemoryProvider(int n) : n(n) {}
  int UploadConcurrency() const override { return n; }
  int n;
};

TEST_F(ManagerTest, ConcurrentUploadsKeepFileOrder) {
  std::string d = Native(root_ + "/data/");
  for (int i = 0; i < 150; ++i) Write("data/m" + std::to_string(1000 + i) + ".txt", "x");
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    auto provider = std::make_shared<ConcurrentMemoryProvider>(threads);
    provider->fail_upload = [](const std::string& key) {
      return key.ends_with("7.txt.gz") ? Error::New("disk full") : Error();
    };
    BackupConfig c = Config();
    c.Provider = provider;
    auto [job, err] = BackupManager(c).RunBackup();
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_TRUE(job->Snapshot);
    EXPECT_EQ(job->FilesBackedUp, 153 - 15);
    const auto& files = job->Snapshot->files;
    auto by_key = [](const SnapshotFile& a, const SnapshotFile& b) { return a.backupPath < b.backupPath; };
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), by_key));
    EXPECT_EQ(provider->Keys().size(), files.size() + 1);  // and the manifest

    // Into empty storage, where every file must be stored.
    c.Provider = provider = std::make_shared<ConcurrentMemoryProvider>(threads);
    provider->fail_upload = [](const std::string& key) {
      return IsManifestPath(key) ? Error() : Error::New("disk full");
    };
    auto [failed, failed_err] = BackupManager(c).RunBackup();
    EXPECT_EQ(failed->Status, "failed");
    std::string want = "failed to upload " + d + "a.txt: disk full\nfailed to upload " + d + "b.txt: disk full";
    EXPECT_TRUE(failed_err.Message().starts_with(want)) << failed_err.Message();
    EXPECT_TRUE(failed_err.Message().ends_with("failed to upload " + d + "m1149.txt: disk full"));
  }
}

TEST_F(ManagerTest, StopDuringConcurrentUploadsRemovesEverything) {
  for (int i = 0; i < 100; ++i) Write("data/m" + std::to_string(1000 + i) + ".txt", "x");
  auto provider = std::make_shared<ConcurrentMemoryProvider>(4);
  BackupConfig c = Config();
  c.Provider = provider;
  BackupManager mgr(c);
  std::thread stopper;
  std::once_flag once;
  provider->before_upload_ctx = [&](const Context& ctx, const std::string& key) {
    if (!key.ends_with("/m1020.txt.gz")) return;
    std::call_once(once, [&] { stopper = std::thread([&] { mgr.Stop(); }); });
    ctx.WaitFor(std::chrono::seconds(10));
  };
  auto [job, err] = mgr.RunBackup();
  stopper.join();
  EXPECT_TRUE(Is(err, ErrBackupStopped()));
  EXPECT_EQ(job->Status, "stopped");
  EXPECT_TRUE(provider->Keys().empty());
}

// A file that vanishes after the walk fails alone; files that change after
// the walk are stored as they are when read, the manifest describing the
// stored bytes; a file that changes while read, twice, is stored as read with
// a warning rather than left out.
TEST_F(ManagerTest, FilesChangedAfterTheWalk) {
  Write("data/d.txt", "d.txt");
  std::string d = Native(root_ + "/data/");
  std::vector<std::string> warnings;
  log::SetSink([&](std::string_view line) {
    if (line.find("level=WARN") != std::string_view::npos) warnings.emplace_back(line);
  });
  provider_->before_upload_ctx = [&](const Context&, const std::string& key) {
    if (key.ends_with("/a.txt.gz")) std::ofstream(d + "a.txt", std::ios::app) << "+grown while read";
    if (key.ends_with("/a.txt.gz") && stdfs::exists(d + "b.txt")) {
      stdfs::remove(d + "b.txt");
      std::ofstream(d + "c.txt", std::ios::app) << " grown before upload";
    }
  };
  auto [job, err] = BackupManager(Config()).RunBackup();
  log::SetSink(nullptr);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(job->FilesBackedUp, 3);
  EXPECT_TRUE(Logged("[backup] upload failed: " + d + "b.txt: lstat " + d + "b.txt: No such file or directory"));
  for (const SnapshotFile& f : job->Snapshot->files) {
    SCOPED_TRACE(f.sourcePath);
    const std::string& stored = provider_->objects.at(f.backupPath);
    EXPECT_EQ(f.size, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(f.sha256, crypto::HexEncode(crypto::Sha256Of(stored)));
  }
  EXPECT_EQ(provider_->objects.at(job->Snapshot->files[0].backupPath), "a.txt+grown while read+grown while read");
  EXPECT_EQ(provider_->objects.at(job->Snapshot->files[1].backupPath), "c.txt grown before upload");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("file changed while it was read, stored as read"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(d + "a.txt"), std::string::npos) << warnings[0];
}

TEST_F(ManagerTest, StopDuringUploadsRemovesPartialSnapshot) {
  BackupManager mgr(Config());
  std::thread stopper;
  bool stop_result = false;
  std::optional<BackupJob> concurrent_job;
  Error concurrent_err;
  provider_->before_upload_ctx = [&](const Context& ctx, const std::string& key) {
    if (!key.ends_with("/b.txt.gz")) return;
    auto [job, err] = mgr.RunBackup();
    concurrent_job = std::move(job);
    concurrent_err = err;
    stopper = std::thread([&] { stop_result = mgr.Stop(); });
    ctx.WaitFor(std::chrono::seconds(10));
  };
  auto [job, err] = mgr.RunBackup();
  stopper.join();
  EXPECT_TRUE(Is(err, ErrBackupStopped()));
  EXPECT_EQ(job->Status, "stopped");
  EXPECT_EQ(job->Error.Message(), "backup stopped");
  EXPECT_FALSE(job->Snapshot);
  EXPECT_FALSE(job->CompletedAt.IsZero());
  EXPECT_TRUE(provider_->Keys().empty());  // a.txt's object was removed again
  EXPECT_FALSE(concurrent_job);
  EXPECT_EQ(concurrent_err.Message(), "backup already running");
  EXPECT_TRUE(stop_result);
  EXPECT_TRUE(Logged("[backup] stopping backup manager"));
  EXPECT_TRUE(Logged("[backup] backup manager stopped"));
  EXPECT_FALSE(mgr.Stop());  // nothing runs any more
}

// Shadow copy and system state through fakes: the live volume is read from
// the shadow copy, the staging directory is the last path group, and the
// clean-ups run in order (staging removed, then the shadow copy released).
TEST_F(ManagerTest, ShadowCopyAndSystemState) {
  Write("shadow/data/a.txt", "frozen");
  stdfs::remove_all(root_ + "/data");
  Write("data/a.txt", "live!");
  std::string live_volume = root_ + "/data";
  std::vector<std::string> volumes;
  std::string staging;
  bool staging_gone_at_release = false;
  JobEnvironment env;
  env.volumeName = [&](std::string_view p) { return p.starts_with(live_volume) ? live_volume : std::string(); };
  env.newVSSProvider = [&](const vss::Config& c) {
    EXPECT_TRUE(c.Enabled && c.RetryOnFailure);
    EXPECT_EQ(c.TimeoutSeconds, 600);
    auto p = std::make_unique<FakeVSS>();
    p->volumes_seen = &volumes;
    p->shadows = {{live_volume, root_ + "/shadow/data"}};
    p->on_release = [&] { staging_gone_at_release = !fs::Exists(staging); };
    return p;
  };
  env.newCollector = [&] {
    auto c = std::make_unique<FakeCollector>();
    c->staging_out = &staging;
    return c;
  };
  BackupConfig cfg = Config();
  cfg.VSSEnabled = cfg.SystemStateEnabled = true;
  auto [job, err] = BackupManager(cfg, env).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(volumes, std::vector<std::string>{live_volume});
  ASSERT_EQ(job->FilesBackedUp, 2);
  const auto& files = job->Snapshot->files;
  EXPECT_EQ(files[0].sourcePath, Native(root_ + "/data/a.txt"));    // the live path ...
  EXPECT_EQ(provider_->objects.at(files[0].backupPath), "frozen");  // ... read from the shadow copy
  EXPECT_TRUE(files[1].backupPath.ends_with("/files/path_1/registry/SYSTEM.gz")) << files[1].backupPath;
  EXPECT_EQ(files[1].sourcePath, Native(staging + "/registry/SYSTEM"));
  ASSERT_TRUE(job->VSSMetadata);
  EXPECT_EQ(job->VSSMetadata->ShadowCopyID, "shadow-1");
  ASSERT_TRUE(job->SystemStateManifest);
  EXPECT_EQ(job->SystemStateManifest->Artifacts.size(), 1u);
  EXPECT_TRUE(Logged("[backup] VSS completed with 1 warning(s): [writer slow]"));
  EXPECT_TRUE(staging_gone_at_release);

  // Recovery finds the system state under the snapshot: the artifacts, then
  // their manifest, after the file objects and before the snapshot's manifest.
  std::string state = "snapshots/" + job->Snapshot->id + "/system-state/";
  std::vector<std::string> tail(provider_->uploaded.end() - 3, provider_->uploaded.end());
  EXPECT_EQ(tail, (std::vector<std::string>{state + "registry/SYSTEM", state + "manifest.json",
                                            SnapshotManifestKey(job->Snapshot->id)}));
  EXPECT_EQ(provider_->objects.at(state + "registry/SYSTEM"), "hive");
  EXPECT_NE(provider_->objects.at(state + "manifest.json").find(R"("path":"registry/SYSTEM")"), std::string::npos);
}

// Several jobs with system state in one manager: each snapshot carries its
// system state for recovery, an artifact that cannot be stored is left out of
// the stored manifest without failing the job, the system-state manifest is
// never listed as a snapshot, and retention removes it with its snapshot.
TEST_F(ManagerTest, SystemStateStoredForRecoveryAcrossJobs) {
  std::string staging;
  JobEnvironment env;
  env.newCollector = [&] {
    auto c = std::make_unique<FakeCollector>();
    c->staging_out = &staging;
    c->with_sam = true;
    return c;
  };
  BackupConfig cfg = Config();
  cfg.SystemStateEnabled = true;
  cfg.Retention = 2;
  BackupManager mgr(cfg, env);
  provider_->fail_upload = [](const std::string& key) {
    return key.ends_with("/system-state/registry/SAM") ? Error::New("disk full") : Error();
  };
  std::vector<std::string> ids;
  for (int run = 0; run < 3; ++run) {
    Write("data/a.txt", "run " + std::to_string(run));
    auto [job, err] = mgr.RunBackup();
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_EQ(job->Status, "completed");
    ids.push_back(job->Snapshot->id);
    auto [snaps, list_err] = ListSnapshots(Context::Background(), provider_.get());
    EXPECT_TRUE(list_err.ok()) << list_err.Message();
    EXPECT_EQ(snaps.size(), std::min(run + 1, 2)) << run;
    if (run == 0) {
      std::string first = provider_->objects.at("snapshots/" + ids[0] + "/system-state/manifest.json");
      EXPECT_NE(first.find("registry/SYSTEM"), std::string::npos);
      EXPECT_EQ(first.find("registry/SAM"), std::string::npos);  // only what was stored
      provider_->fail_upload = nullptr;
    }
  }
  EXPECT_TRUE(Logged("[backup] failed to store system state artifact registry/SAM: disk full"));
  auto stored = [&](const std::string& id) -> std::string {
    auto it = provider_->objects.find("snapshots/" + id + "/system-state/manifest.json");
    return it == provider_->objects.end() ? std::string() : it->second;
  };
  EXPECT_EQ(stored(ids[0]), "");  // gone with its snapshot
  for (const auto& id : {ids[1], ids[2]}) {
    EXPECT_NE(stored(id).find("registry/SAM"), std::string::npos);
    EXPECT_EQ(provider_->objects.at("snapshots/" + id + "/system-state/registry/SAM"), "sam");
  }
  // Of the dropped snapshot only the files the kept ones carry stay: b and c never changed.
  std::vector<std::string> left;
  for (const auto& k : provider_->Keys())
    if (k.starts_with("snapshots/" + ids[0] + "/")) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"snapshots/" + ids[0] + "/files/path_0/b.txt.gz",
                                            "snapshots/" + ids[0] + "/files/path_0/c.txt.gz"}));
}

TEST_F(ManagerTest, StopBeforeTheWalkStoresNothing) {
  JobEnvironment env;
  BackupManager* mgr_ptr = nullptr;
  std::thread stopper;
  std::vector<std::string> volumes;
  bool released = false;
  env.newVSSProvider = [&](const vss::Config&) {
    auto p = std::make_unique<FakeVSS>();
    p->volumes_seen = &volumes;
    p->during_create = [&](const Context& ctx) {
      stopper = std::thread([&] { mgr_ptr->Stop(); });
      ctx.WaitFor(std::chrono::seconds(10));
    };
    p->on_release = [&] { released = true; };
    return p;
  };
  BackupConfig cfg = Config();
  cfg.VSSEnabled = true;
  BackupManager mgr(cfg, env);
  mgr_ptr = &mgr;
  auto [job, err] = mgr.RunBackup();
  stopper.join();
  EXPECT_TRUE(Is(err, ErrBackupStopped()));
  EXPECT_EQ(job->Status, "stopped");
  EXPECT_TRUE(provider_->uploaded.empty());
  EXPECT_TRUE(released);
}

// On this platform the real shadow-copy provider and the system-state tools
// are unavailable; the job goes on without them.
TEST_F(ManagerTest, ProceedsWithoutUnavailableShadowCopyAndSystemState) {
  std::string old_path = sys::GetEnv("PATH");
  setenv("PATH", root_.c_str(), 1);  // no tools there
  BackupConfig cfg = Config();
  cfg.VSSEnabled = cfg.SystemStateEnabled = true;
  auto [job, err] = BackupManager(cfg).RunBackup();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->FilesBackedUp, 3);
  EXPECT_FALSE(job->VSSMetadata);
  EXPECT_FALSE(job->SystemStateManifest);
  // The reason is the platform's: no shadow copies at all here, no shadow copy service under Wine.
  EXPECT_TRUE(Logged("[backup] VSS shadow copy failed, proceeding without VSS: vss: "));
  EXPECT_TRUE(
      Logged("[backup] system state collection failed, proceeding without: systemstate: collection failed: "
             "system state collection produced no artifacts \u2014 all 9 steps failed"));
}

}  // namespace
}  // namespace kb::backup
