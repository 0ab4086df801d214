#include "backup/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "backup/listing.h"
#include "backup/manager.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "storage/fallback.h"
#include "storage/local.h"
#include "storage/s3.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;

// A scratch folder with a local primary storage and a vault folder beside it.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MkdirTemp("", "kb-vault-test-*");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
    primary_dir_ = At("primary");
    vault_dir_ = At("vault");
    primary_ = std::make_shared<storage::LocalProvider>(primary_dir_);
    log::SetSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }
  std::string At(const std::string& rel) const { return path::Native::Join(dir_, rel); }

  // Stores snapshot `id` through `p`: one object per file (content as given)
  // and its manifest, as the backup job writes them.
  void PutSnapshot(storage::BackupProvider& p, const std::string& id, int64_t unix_sec,
                   const std::map<std::string, std::string>& files) {
    Snapshot s;
    s.id = id;
    s.timestamp = Time::FromUnix(unix_sec);
    size_t n = 0;
    for (const auto& [name, content] : files) {
      std::string src = At("src-" + std::to_string(n++));
      std::ofstream(fs::FsPath(src), std::ios::binary) << content;
      std::string key = SnapshotFileKey(id, "path_0/" + name);
      ASSERT_TRUE(p.Upload(Context::Background(), src, key).ok());
      s.files.push_back(SnapshotFile{"/data/" + name, key, static_cast<int64_t>(content.size()), s.timestamp});
      s.size += static_cast<int64_t>(content.size());
    }
    std::string manifest = At("manifest-src");
    std::ofstream(fs::FsPath(manifest), std::ios::binary) << EncodeSnapshotManifest(s);
    ASSERT_TRUE(p.Upload(Context::Background(), manifest, SnapshotManifestKey(id)).ok());
  }

  std::shared_ptr<VaultManager> MustVault(int retention = 3,
                                          std::shared_ptr<storage::BackupProvider> primary = nullptr) {
    auto v = NewVaultManager(vault_dir_, retention, true, primary ? primary : primary_);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : nullptr;
  }
  std::vector<std::string> VaultIDs(VaultManager& v) {
    std::vector<std::string> ids;
    for (const auto& s : ListSnapshots(Context::Background(), v.VaultProvider().get()).value) ids.push_back(s.id);
    return ids;
  }

  std::string dir_, primary_dir_, vault_dir_;
  std::shared_ptr<storage::LocalProvider> primary_;
  std::vector<std::string> logs_;
};

TEST_F(VaultTest, NewVaultManagerChecksItsSettings) {
  EXPECT_EQ(NewVaultManager("", 3, true, primary_).error().Message(), "vault path is required");
  EXPECT_EQ(NewVaultManager(vault_dir_, 3, true, nullptr).error().Message(), "primary provider is required");

  // Vault retention deletes whole snapshots: the vault may not share the backup folder.
  stdfs::create_directories(fs::FsPath(primary_dir_));
  for (const std::string& overlapping : {primary_dir_, primary_dir_ + "/", path::Native::Join(primary_dir_, "vault"),
                                         dir_, path::Native::Join(primary_dir_, "..", "primary")}) {
    auto v = NewVaultManager(overlapping, 3, true, primary_);
    ASSERT_FALSE(v) << overlapping;
    EXPECT_TRUE(v.error().Message().starts_with("vault path ")) << v.error().Message();
    EXPECT_NE(v.error().Message().find("overlaps the backup folder"), std::string::npos) << v.error().Message();
  }
#ifndef _WIN32
  std::string link = At("link-to-primary");
  stdfs::create_directory_symlink(fs::FsPath(primary_dir_), fs::FsPath(link));
  EXPECT_FALSE(NewVaultManager(link, 3, true, primary_)) << "a link to the backup folder is the backup folder";
#endif

  auto v = NewVaultManager(path::Native::Join(vault_dir_, "deep", "er"), 0, true, primary_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->Config().RetentionCount, 3);
  EXPECT_TRUE(stdfs::is_directory(fs::FsPath(path::Native::Join(vault_dir_, "deep", "er"))));

  std::string file = At("a-file");
  std::ofstream(fs::FsPath(file)) << "x";
  EXPECT_TRUE(NewVaultManager(path::Native::Join(file, "sub"), 3, true, primary_)
                  .error()
                  .Message()
                  .starts_with("failed to create vault directory: "));
}

// A sync copies what the vault lacks, stores compressed objects compressed
// again, and makes the snapshot visible only with its manifest, written last.
TEST_F(VaultTest, SyncCopiesTheSnapshotAndOnlyThat) {
  PutSnapshot(*primary_, "snap-1", 1000, {{"a.txt", "alpha"}, {"b.txt", std::string(10000, 'b')}});
  PutSnapshot(*primary_, "snap-11", 2000, {{"c.txt", "gamma"}});  // shares the text prefix "snap-1"
  auto vault = MustVault();

  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-1");
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->FileCount, 3);
  EXPECT_TRUE(result->ManifestVerified);
  EXPECT_EQ(result->VaultPath, vault_dir_);
  int64_t on_disk = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(fs::FsPath(path::Native::Join(vault_dir_, "snapshots"))))
    if (e.is_regular_file()) on_disk += static_cast<int64_t>(e.file_size());
  EXPECT_EQ(result->TotalBytes, on_disk);
  EXPECT_LT(result->TotalBytes, 10000) << "objects stay compressed in the vault";
  EXPECT_EQ(VaultIDs(*vault), std::vector<std::string>{"snap-1"});
  EXPECT_FALSE(fs::Exists(path::Native::Join(vault_dir_, "snapshots", "snap-11")));
  EXPECT_EQ(json::Encode(*result).find("\"snapshotId\":\"snap-1\",\"vaultPath\":"), 1u);

  // A second sync finds everything there and rewrites the manifest only.
  auto again = vault->SyncSnapshot(Context::Background(), "snap-1");
  ASSERT_TRUE(again.error.ok()) << again.error.Message();
  EXPECT_EQ(again.value->FileCount, 3);
  EXPECT_TRUE(again.value->ManifestVerified);
  EXPECT_EQ(again.value->TotalBytes, result->TotalBytes);
}

TEST_F(VaultTest, SyncRefusesBadIdentifiersAndMissingManifests) {
  PutSnapshot(*primary_, "snap-1", 1000, {{"a.txt", "alpha"}});
  auto vault = MustVault();
  for (const std::string id : {"", ".", "..", "../primary", "snap-1/files", "a\\b"}) {
    auto [result, err] = vault->SyncSnapshot(Context::Background(), id);
    EXPECT_FALSE(result) << id;
    EXPECT_TRUE(err.Message().starts_with("invalid snapshot id ")) << id << ": " << err.Message();
  }
  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-404");
  EXPECT_FALSE(result);
  EXPECT_TRUE(err.Message().starts_with("failed to download manifest from primary: ")) << err.Message();
  EXPECT_FALSE(fs::Exists(path::Native::Join(vault_dir_, "snapshots")));
}

// A primary storage whose chosen keys are listed but cannot be read.
class FlakyProvider : public fakes::MemoryProvider {
 public:
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    if (failing.count(key)) return Error::New("download " + key + ": injected failure");
    ++downloads;
#ifndef _WIN32
    struct stat st;
    if (::stat(path::Native::Dir(local_path).c_str(), &st) == 0) staging_modes.insert(st.st_mode & 07777);
#endif
    return MemoryProvider::Download(ctx, key, local_path);
  }
  std::set<std::string> failing;
  int downloads = 0;
  std::set<unsigned> staging_modes;  // of the folders objects pass through
};

// A primary storage that calls `on_download` before each download and counts them.
class HookedProvider : public fakes::MemoryProvider {
 public:
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    if (on_download) on_download(key);
    ++downloads;
    return MemoryProvider::Download(ctx, key, local_path);
  }
  std::function<void(const std::string&)> on_download;
  int downloads = 0;
};

// An object that cannot be copied keeps the snapshot invisible in the vault
// (an interrupted sync does the same); the next sync copies only what is missing.
TEST_F(VaultTest, FailedObjectsLeaveNoVisibleSnapshotAndResume) {
  auto primary = std::make_shared<FlakyProvider>();
  PutSnapshot(*primary, "snap-1", 1000, {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  // An object that sorts after the manifest, as other snapshot kinds store them.
  primary->Put("snapshots/snap-1/zz-extra.bin", "extra");
  primary->failing.insert(SnapshotFileKey("snap-1", "path_0/b.txt"));
  auto vault = MustVault(3, primary);

  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-1");
  ASSERT_TRUE(result);
  EXPECT_TRUE(err.Message().starts_with("vault sync completed with errors: download snapshots/snap-1/files/"))
      << err.Message();
  EXPECT_EQ(result->FileCount, 4);
  EXPECT_FALSE(result->ManifestVerified);
  EXPECT_TRUE(VaultIDs(*vault).empty());
  EXPECT_FALSE(fs::Exists(path::Native::Join(vault_dir_, "snapshots", "snap-1", "manifest.json")));
  EXPECT_TRUE(fs::Exists(path::Native::Join(vault_dir_, "snapshots", "snap-1", "zz-extra.bin")));
  EXPECT_EQ(vault->GetStatus(Context::Background()).value.SnapshotCount, 0);

  primary->failing.clear();
  primary->downloads = 0;
  auto [fixed, fixed_err] = vault->SyncSnapshot(Context::Background(), "snap-1");
  ASSERT_TRUE(fixed_err.ok()) << fixed_err.Message();
  EXPECT_TRUE(fixed->ManifestVerified);
  EXPECT_EQ(primary->downloads, 2) << "the manifest and the one missing object";
#ifndef _WIN32
  EXPECT_EQ(primary->staging_modes, std::set<unsigned>{0700}) << "objects pass through a private folder";
#endif
  EXPECT_EQ(VaultIDs(*vault), std::vector<std::string>{"snap-1"});
}

TEST_F(VaultTest, FailedManifestUploadRemovesTheSnapshotFromTheVault) {
  PutSnapshot(*primary_, "snap-1", 1000, {{"a.txt", "alpha"}});
  auto vault = MustVault();
  // A directory where the manifest belongs cannot be replaced by a file.
  stdfs::create_directories(fs::FsPath(path::Native::Join(vault_dir_, "snapshots", "snap-1", "manifest.json", "x")));
  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-1");
  EXPECT_FALSE(result);
  EXPECT_TRUE(err.Message().starts_with("vault sync failed at manifest upload: ")) << err.Message();
  EXPECT_FALSE(fs::Exists(path::Native::Join(vault_dir_, "snapshots", "snap-1", "files")));
}

TEST_F(VaultTest, RetentionTrimsTheVaultOnlyAndStatusReportsIt) {
  auto vault = MustVault(3);
  auto [empty, empty_err] = vault->GetStatus(Context::Background());
  ASSERT_TRUE(empty_err.ok()) << empty_err.Message();
  EXPECT_EQ(json::Encode(empty), "{\"enabled\":true,\"vaultPath\":" + json::Encode(vault_dir_) +
                                     ",\"snapshotCount\":0,\"totalSizeBytes\":0,\"fallbackReads\":0}");

  // Synced out of time order: retention goes by each snapshot's timestamp.
  const std::vector<std::pair<std::string, int64_t>> snaps = {
      {"snap-b", 2000}, {"snap-a", 1000}, {"snap-d", 4000}, {"snap-c", 3000}};
  for (const auto& [id, t] : snaps) PutSnapshot(*primary_, id, t, {{"f.txt", id}});
  for (const auto& [id, t] : snaps) {
    auto [result, err] = vault->SyncAfterBackup(Context::Background(), id);
    ASSERT_TRUE(err.ok()) << id << ": " << err.Message();
  }
  EXPECT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-b", "snap-c", "snap-d"}));
  EXPECT_FALSE(fs::Exists(path::Native::Join(vault_dir_, "snapshots", "snap-a")));
  EXPECT_EQ(ListSnapshots(Context::Background(), primary_.get()).value.size(), 4u)
      << "the primary storage is untouched";

  auto [status, err] = vault->GetStatus(Context::Background());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(status.SnapshotCount, 3);
  EXPECT_EQ(status.LastSyncAt, "1970-01-01T01:06:40Z");
  int64_t on_disk = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(fs::FsPath(path::Native::Join(vault_dir_, "snapshots"))))
    if (e.is_regular_file()) on_disk += static_cast<int64_t>(e.file_size());
  EXPECT_EQ(status.TotalSizeBytes, on_disk);
}

// A sync ended by a crash leaves a copy without a manifest that no later
// sync need touch again. Once the vault is full, retention removes such a
// copy when it could never be kept (its snapshot is older than every kept
// one, or gone from the primary storage); a copy that may still be completed
// stays, and a copy a sync is making right now is never touched.
TEST_F(VaultTest, RetentionRemovesAbandonedCopiesThatCouldNeverBeKept) {
  auto primary = std::make_shared<HookedProvider>();
  for (const auto& [id, t] : std::vector<std::pair<std::string, int64_t>>{
           {"snap-a", 1000}, {"snap-b", 2000}, {"snap-c", 3000}, {"snap-d", 4000}, {"snap-e", 5000}})
    PutSnapshot(*primary, id, t, {{"f.txt", id}, {"g.txt", id + "-g"}});
  auto vault = MustVault(2, primary);
  auto objects = [&](const std::string& id) {
    auto keys = vault->VaultProvider()->List(Context::Background(), "snapshots/" + id + "/");
    return keys ? keys->size() : 0;
  };
  auto abandon = [&](const std::string& id) {  // a complete copy, its manifest lost with the crash
    ASSERT_TRUE(vault->SyncSnapshot(Context::Background(), id).error.ok());
    ASSERT_TRUE(vault->VaultProvider()->Delete(Context::Background(), SnapshotManifestKey(id)).ok());
  };
  abandon("snap-a");
  abandon("snap-e");
  std::string gone = At("gone.txt");
  std::ofstream(fs::FsPath(gone)) << "gone";
  ASSERT_TRUE(vault->VaultProvider()
                  ->Upload(Context::Background(), gone, SnapshotFileKey("snap-gone", "path_0/gone.txt"))
                  .ok());

  // Not full yet: every copy may still be wanted.
  ASSERT_TRUE(vault->SyncAfterBackup(Context::Background(), "snap-c").error.ok());
  EXPECT_EQ(objects("snap-a"), 2u);
  EXPECT_EQ(objects("snap-gone"), 1u);

  // Full, and meanwhile a sync of the old snapshot snap-b is half-way.
  auto other = MustVault(2, primary);
  bool fired = false;
  primary->on_download = [&](const std::string& key) {
    if (fired || key != SnapshotFileKey("snap-b", "path_0/g.txt")) return;
    fired = true;
    EXPECT_EQ(objects("snap-b"), 1u);
    auto [result, err] = other->SyncAfterBackup(Context::Background(), "snap-d");
    EXPECT_TRUE(err.ok()) << err.Message();
  };
  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-b");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(objects("snap-b"), 3u) << "the copy in progress was left alone";
  EXPECT_EQ(objects("snap-a"), 0u) << "older than every kept snapshot";
  EXPECT_EQ(objects("snap-gone"), 0u) << "no longer in the primary storage";
  EXPECT_EQ(objects("snap-e"), 2u) << "newer than the kept ones: a later sync completes it";
  EXPECT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-b", "snap-c", "snap-d"}));

  primary->downloads = 0;
  ASSERT_TRUE(vault->SyncAfterBackup(Context::Background(), "snap-e").error.ok());
  EXPECT_EQ(primary->downloads, 1) << "the manifest only: the abandoned copy was complete";
  EXPECT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-d", "snap-e"}));
  EXPECT_EQ(ListSnapshots(Context::Background(), primary.get()).value.size(), 5u) << "the primary storage is untouched";
}

// A sync that finds part of a snapshot already in the vault (a damaged copy,
// or one synced again by hand) while another sync's retention would remove
// that snapshot: retention leaves it to a later run, and every snapshot the
// vault lists holds every object its primary copy has.
TEST_F(VaultTest, RetentionLeavesASnapshotBeingCopiedWhole) {
  auto primary = std::make_shared<HookedProvider>();
  for (const auto& [id, t] :
       std::vector<std::pair<std::string, int64_t>>{{"snap-b", 2000}, {"snap-c", 3000}, {"snap-d", 4000}})
    PutSnapshot(*primary, id, t, {{"f.txt", id}, {"g.txt", id + "-g"}});
  auto vault = MustVault(2, primary);
  ASSERT_TRUE(vault->SyncAfterBackup(Context::Background(), "snap-b").error.ok());
  ASSERT_TRUE(vault->SyncAfterBackup(Context::Background(), "snap-c").error.ok());
  ASSERT_TRUE(vault->VaultProvider()->Delete(Context::Background(), SnapshotFileKey("snap-b", "path_0/g.txt")).ok());

  auto other = MustVault(2, primary);
  bool fired = false;
  primary->on_download = [&](const std::string& key) {
    if (fired || key != SnapshotFileKey("snap-b", "path_0/g.txt")) return;
    fired = true;  // snap-b's other objects are already found in the vault
    auto [result, err] = other->SyncAfterBackup(Context::Background(), "snap-d");
    EXPECT_TRUE(err.ok()) << err.Message();
  };
  auto [result, err] = vault->SyncSnapshot(Context::Background(), "snap-b");
  ASSERT_TRUE(fired);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-b", "snap-c", "snap-d"}));
  for (const auto& id : VaultIDs(*vault)) {
    auto held = vault->VaultProvider()->List(Context::Background(), "snapshots/" + id + "/");
    auto wanted = primary->List(Context::Background(), "snapshots/" + id + "/");
    ASSERT_TRUE(held && wanted);
    std::sort(held->begin(), held->end());
    std::sort(wanted->begin(), wanted->end());
    EXPECT_EQ(*held, *wanted) << id;
  }

  // The next run trims what it left.
  primary->on_download = nullptr;
  ASSERT_TRUE(vault->EnforceRetention(Context::Background()).ok());
  EXPECT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-c", "snap-d"}));
  EXPECT_TRUE(vault->VaultProvider()->List(Context::Background(), "snapshots/snap-b/")->empty());
}

// What users live through: backups synced one after another with a small
// vault retention, then the backup folder lost; every snapshot the vault kept
// restores in full from the vault alone, through the fallback pair.
TEST_F(VaultTest, EveryKeptSnapshotRestoresFromTheVaultAlone) {
  auto vault = MustVault(2);
  for (int round = 1; round <= 4; ++round) {
    std::string id = "snap-" + std::to_string(round);
    PutSnapshot(*primary_, id, 1000 * round,
                {{"a.txt", "a of round " + std::to_string(round)}, {"big.bin", std::string(50000, 'a' + round)}});
    auto [result, err] = vault->SyncAfterBackup(Context::Background(), id);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  ASSERT_EQ(VaultIDs(*vault), (std::vector<std::string>{"snap-3", "snap-4"}));
  EXPECT_TRUE(fs::RemoveAll(primary_dir_).ok());

  storage::FallbackProvider reader({vault->VaultProvider(), primary_});
  for (int round : {3, 4}) {
    std::string target = At("restore-" + std::to_string(round));
    auto out = RestoreFromSnapshotContext(Context::Background(), &reader, nullptr, "snap-" + std::to_string(round),
                                          target, std::nullopt);
    ASSERT_TRUE(out.error.ok()) << out.error.Message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->status, "completed");
    EXPECT_EQ(*fs::ReadFile(path::Native::Join(target, "data", "a.txt")), "a of round " + std::to_string(round));
    EXPECT_EQ(*fs::ReadFile(path::Native::Join(target, "data", "big.bin")), std::string(50000, 'a' + round));
  }
}

// Snapshots of real jobs carry their unchanged files from older snapshots:
// the vault copies those objects too, keeps them through its retention,
// heals a damaged copy at the next sync, and then restores the whole tree
// with the backup storage gone.
TEST_F(VaultTest, RestorePointsAreWholeInTheVaultAndDamagedCopiesHeal) {
  std::string src = At("src");
  auto write = [&](const std::string& name, const std::string& content, int bump) {
    stdfs::create_directories(fs::FsPath(src));
    std::string p = path::Native::Join(src, name);
    std::ofstream(fs::FsPath(p), std::ios::binary | std::ios::trunc) << content;
    EXPECT_TRUE(fs::SetModTime(p, Time::Now() + std::chrono::seconds(bump)).ok());
  };
  write("stable.txt", "never changes", 0);
  write("other.txt", "other v0", 0);
  BackupConfig cfg{.Provider = primary_, .Paths = {src}, .Retention = 2};
  auto vault = MustVault(2);
  std::string newest;
  auto job = [&](int n) {
    write("changing.txt", "version " + std::to_string(n), n);
    auto [j, err] = BackupManager(cfg).RunBackup();
    ASSERT_TRUE(err.ok()) << err.Message();
    newest = j->Snapshot->id;
    auto [synced, sync_err] = vault->SyncAfterBackup(Context::Background(), newest);
    ASSERT_TRUE(sync_err.ok()) << sync_err.Message();
    EXPECT_EQ(synced->Repaired, 0);
  };
  for (int n = 1; n <= 3; ++n) job(n);
  ASSERT_EQ(VaultIDs(*vault).size(), 2u);

  // A read the vault cannot serve falls back to the backup storage, and the status counts it.
  std::string only_primary = At("only-primary");
  std::ofstream(fs::FsPath(only_primary), std::ios::binary) << "x";
  ASSERT_TRUE(primary_->Upload(Context::Background(), only_primary, "snapshots/elsewhere/only-primary.gz").ok());
  storage::FallbackProvider reader({vault->VaultProvider(), primary_}, vault->ReadsFromPrimary());
  ASSERT_TRUE(reader.Download(Context::Background(), "snapshots/elsewhere/only-primary.gz", At("read-back")).ok());
  EXPECT_EQ(vault->GetStatus(Context::Background()).value.FallbackReads, 1);
  ASSERT_TRUE(primary_->Delete(Context::Background(), "snapshots/elsewhere/only-primary.gz").ok());

  // Damage the vault's copy of the file every snapshot carries from the first job.
  auto snap = DecodeSnapshotManifest(*fs::ReadFile(path::Native::Join(vault_dir_, SnapshotManifestKey(newest))));
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->carried.size(), 2u);
  const SnapshotFile& stable =
      snap->carried[1].sourcePath.ends_with("stable.txt") ? snap->carried[1] : snap->carried[0];
  std::string bad = At("bad");
  std::ofstream(fs::FsPath(bad), std::ios::binary) << "tampered!!!!!";
  ASSERT_TRUE(vault->VaultProvider()->Upload(Context::Background(), bad, stable.backupPath).ok());

  write("other.txt", "other v4", 4);
  auto [j, err] = BackupManager(cfg).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  newest = j->Snapshot->id;
  auto [synced, sync_err] = vault->SyncAfterBackup(Context::Background(), newest);
  ASSERT_TRUE(sync_err.ok()) << sync_err.Message();
  EXPECT_EQ(synced->Repaired, 1);

  EXPECT_TRUE(fs::RemoveAll(primary_dir_).ok());
  std::string target = At("restore");
  auto out = RestoreFromSnapshotContext(Context::Background(), vault->VaultProvider().get(), nullptr, newest, target,
                                        std::nullopt);
  ASSERT_TRUE(out.error.ok()) << out.error.Message();
  EXPECT_EQ(out.result->status, "completed");
  EXPECT_EQ(out.result->filesRestored, 3);
  auto restored = [&](const std::string& name) {
    return *fs::ReadFile(DestinationUnder<path::Native>(target, path::Native::Join(src, name)));
  };
  EXPECT_EQ(restored("stable.txt"), "never changes");
  EXPECT_EQ(restored("other.txt"), "other v4");
  EXPECT_EQ(restored("changing.txt"), "version 3");
}

// The vault beside S3 storage (the emulator from tests/emulators/s3rver):
// one snapshot among others that share its text prefix is copied, reported
// and restored from the vault alone.
TEST_F(VaultTest, SyncFromS3Storage) {
  std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  auto s3 = std::make_shared<storage::S3Provider>(storage::S3Settings{.bucket = "kb-test",
                                                                      .region = "us-east-1",
                                                                      .endpoint = endpoint,
                                                                      .access_key_id = "S3RVER",
                                                                      .secret_access_key = "S3RVER",
                                                                      .session_token = ""});
  std::string id = "snapshot-vault-" + crypto::RandomHex(6);
  PutSnapshot(*s3, id, 1000, {{"a.txt", "alpha"}, {"big.bin", std::string(300000, 'x')}});
  PutSnapshot(*s3, id + "1", 2000, {{"other.txt", "other"}});
  auto vault = MustVault(3, s3);

  auto [result, err] = vault->SyncAfterBackup(Context::Background(), id);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(result->FileCount, 3);
  EXPECT_TRUE(result->ManifestVerified);
  EXPECT_EQ(VaultIDs(*vault), std::vector<std::string>{id});
  auto [status, status_err] = vault->GetStatus(Context::Background());
  ASSERT_TRUE(status_err.ok()) << status_err.Message();
  EXPECT_EQ(status.SnapshotCount, 1);
  EXPECT_EQ(status.TotalSizeBytes, result->TotalBytes);

  std::string target = At("restored");
  auto out = RestoreFromSnapshotContext(Context::Background(), vault->VaultProvider().get(), nullptr, id, target,
                                        std::nullopt);
  ASSERT_TRUE(out.error.ok()) << out.error.Message();
  EXPECT_EQ(out.result->status, "completed");
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(target, "data", "big.bin")), std::string(300000, 'x'));
  for (const std::string& snap : {id, id + "1"}) {
    auto keys = s3->List(Context::Background(), "snapshots/" + snap + "/");
    for (const auto& key : keys ? *keys : std::vector<std::string>{}) (void)s3->Delete(Context::Background(), key);
  }
}

}  // namespace
}  // namespace kb::backup
