/*
 * Runs the SQL Server handlers end to end against an in-memory store and a temporary folder, with
 * the engine's operations replaced by fakes. The fixture swaps the process-wide operation table
 * before each test and puts it back afterwards, so the tests must not run side by side in one
 * process. A fake backup writes a small file with a predictable name; the fake restore and verify
 * record which file they got and what it held. The tests then compare answers, stored keys and the
 * staging folder, which has to be empty after each command, whether it succeeded or failed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/handlers.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/partial.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "mssql/snapshot_store.h"

namespace kb::app {
namespace {

// Handlers over an in-memory store, with the engine replaced by one that
// writes a backup file and records what restore and verify were given.
class MssqlHandlers : public ::testing::Test {
 protected:
  // The real operations have to be saved before the first one is replaced, or TearDown would put a
  // fake back. The fakes capture this, so they must not outlive the fixture.
  void SetUp() override {
    auto dir = fs::MkdirTemp(fs::TempDir(), "mssql-handlers-*");
    ASSERT_TRUE(dir);
    root_ = *dir;
    staging_ = path::Native::Join(root_, "staging");
    std::filesystem::create_directories(fs::FsPath(staging_));
    provider_ = std::make_shared<fakes::MemoryContextProvider>();
    backup::BackupConfig cfg;
    cfg.Provider = provider_;
    // The file backup in the job place test reads from this root; the database backups take
    // nothing from it.
    cfg.Paths = {root_};
    cfg.StagingDir = staging_;
    env_.manager = std::make_shared<backup::BackupManager>(cfg);
    saved_ = MssqlEngine();
    MssqlEngine().RunBackup = [this](const std::string& instance, const std::string& database, const std::string& type,
                                     const std::string& dir) -> Result<mssql::BackupResult> {
      // Checked before the file is written, so a failing engine leaves no file behind of its own.
      if (!backup_error_.ok()) return Fail(backup_error_);
      // Compressed and DatabaseLSN keep their defaults, which the first test expects in the answer
      // as true and as an empty string.
      mssql::BackupResult r;
      r.InstanceName = instance;
      r.DatabaseName = database;
      r.BackupType = type;
      // The time in the name is fixed so that tests can spell out whole keys: "Sales DB" and
      // "full" give "Sales DB_full_20250131_140509.bak".
      r.BackupFile = path::Native::Join(dir, database + "_" + type + "_20250131_140509.bak");
      // The stream is a temporary, closed at the end of this statement, so the content is on disk
      // before the upload reads it.
      std::ofstream(fs::FsPath(r.BackupFile), std::ios::binary) << "BAK:" << database;
      // The 4 is the length of "BAK:"; "Sales DB" adds 8, which makes the 12 bytes the first test
      // looks for.
      r.SizeBytes = 4 + static_cast<int64_t>(database.size());
      r.FirstLSN = "1";
      r.LastLSN = "2";
      r.DurationMs = 7;
      return r;
    };
    MssqlEngine().RunRestore = [this](const std::string&, const std::string& file, const std::string& target,
                                      bool) -> Partial<std::optional<mssql::RestoreResult>> {
      seen_file_ = file;
      // Read during the call, because a downloaded copy is gone by the time the handler returns.
      seen_content_ = Content(file);
      return {mssql::RestoreResult{target, target, "completed", 1, 3, ""}, Error()};
    };
    MssqlEngine().VerifyBackup = [this](const std::string&,
                                        const std::string& file) -> Partial<std::optional<mssql::VerifyResult>> {
      seen_file_ = file;
      seen_content_ = Content(file);
      // Result and error come back together, which lets a test show that the handler answers with
      // the error and drops the result.
      return {mssql::VerifyResult{file, false, "Msg 3241, Level 16, State 0", 1},
              Error::New("mssql: backup verification failed: Msg 3241, Level 16, State 0")};
    };
    // Every grant fails here, so each test that succeeds also shows that a refused grant does not
    // stop a command.
    MssqlEngine().GrantAccess = [this](const std::string& dir, const std::string& instance) {
      granted_.push_back({dir, instance});
      return Error::New("no such account");  // as on a host without the instance: only a warning
    };
  }
  void TearDown() override {
    MssqlEngine() = saved_;
    static_cast<void>(fs::RemoveAll(root_));  // best effort: the test's scratch folder
  }

  // The marker keeps a file that cannot be read apart from an empty one.
  static std::string Content(const std::string& file) {
    auto c = fs::ReadFile(file);
    return c ? *c : "<missing>";
  }
  // Only the payload changes between runs. The rest of env_ stays, so a manager reset in a test is
  // gone for all later runs of that test.
  ipc::BackupCommandResult Run(ipc::BackupCommandResult (*handler)(CommandEnv&), const std::string& payload) {
    env_.payload = payload;
    return handler(env_);
  }
  // Also false when the folder cannot be read, so removing staging itself would not pass as
  // cleaning it.
  bool StagingEmpty() {
    auto entries = fs::ReadDir(staging_);
    return entries && entries->empty();
  }

  std::string root_, staging_;
  std::shared_ptr<fakes::MemoryContextProvider> provider_;  // reports the digests of what it stores
  CommandEnv env_;
  MssqlEngineOps saved_;
  // While this holds no error the fake backup succeeds.
  Error backup_error_;
  // Each restore or verify overwrites these, so check them before the next run.
  std::string seen_file_, seen_content_;
  std::vector<std::pair<std::string, std::string>> granted_;  // folder, instance
};

TEST_F(MssqlHandlers, BackupStoresOneFileSnapshotAndAnswersItsRecord) {
  auto r = Run(ExecMSSQLBackup, R"({"instance":"MSSQLSERVER","database":"Sales DB","backupType":"full"})");
  ASSERT_TRUE(r.Success) << r.Stderr;
  EXPECT_TRUE(StagingEmpty());

  std::smatch m;
  // The identifier carries both names in lower case with the space turned into a hyphen, then
  // digits and eight hex digits. The file name inside the snapshot keeps its capitals and its
  // space.
  ASSERT_TRUE(
      std::regex_search(r.Stdout, m, std::regex(R"re("snapshotId":"(mssql-mssqlserver-sales-db-\d+-[0-9a-f]{8})")re")))
      << r.Stdout;
  std::string id = m[1];
  std::string key = "snapshots/" + id + "/files/Sales DB_full_20250131_140509.bak";
  // The whole list is compared, so a stray object would fail the test as surely as a missing one.
  EXPECT_EQ(provider_->Keys(), (std::vector<std::string>{key, "snapshots/" + id + "/manifest.json"}));
  EXPECT_EQ(provider_->objects[key], "BAK:Sales DB");

  auto snap = mssql::DownloadMssqlSnapshotManifest(Context::Background(), provider_.get(), id);
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(snap->files.size(), 1u);
  // The manifest records the base name only; the staging path never reaches storage.
  EXPECT_EQ(snap->files[0].sourcePath, "Sales DB_full_20250131_140509.bak");
  EXPECT_EQ(snap->files[0].backupPath, key);
  EXPECT_EQ(snap->files[0].sha256, crypto::HexEncode(crypto::Sha256Of("BAK:Sales DB")));  // verification checks it
  EXPECT_EQ(snap->size, 12);

  // The times differ from run to run, so they are taken from the manifest and cut to whole seconds
  // as the answer does.
  std::string ts = FormatUTC(snap->timestamp, "%Y-%m-%dT%H:%M:%SZ");
  std::string mod = FormatUTC(snap->files[0].modTime, "%Y-%m-%dT%H:%M:%SZ");
  // Compared as one text, so a key that is renamed, added or moved out of alphabetical order fails
  // here.
  EXPECT_EQ(r.Stdout, R"({"backupType":"database","bytesBackedUp":12,"filesBackedUp":1,"metadata":{"backupFile":")" +
                          key +
                          R"(","backupFileName":"Sales DB_full_20250131_140509.bak","backupKind":"mssql_database",)"
                          R"("backupSubtype":"full","compressed":true,"database":"Sales DB","databaseBackupLsn":"",)"
                          R"("databaseName":"Sales DB","durationMs":7,"firstLsn":"1","instance":"MSSQLSERVER",)"
                          R"("instanceName":"MSSQLSERVER","lastLsn":"2","mssqlBackupType":"full","sizeBytes":12,)"
                          R"("storagePrefix":"snapshots/)" +
                          id + R"("},"snapshot":{"files":[{"backupPath":")" + key + R"(","modTime":")" + mod +
                          R"(","size":12,"sourcePath":"Sales DB_full_20250131_140509.bak"}],)"
                          R"("id":")" +
                          id + R"(","size":12,"timestamp":")" + ts + R"("},"snapshotId":")" + id + R"("})");
}

// Retention orders snapshots by their manifests' times: two backups within
// one second must not tie.
TEST_F(MssqlHandlers, ManifestTimesKeepTheirFractionOfASecond) {
  std::vector<backup::Snapshot> snaps;
  for (int i = 0; i < 2; ++i) {
    auto r = Run(ExecMSSQLBackup, R"({"instance":"MSSQLSERVER","database":"Sales","backupType":"full"})");
    ASSERT_TRUE(r.Success) << r.Stderr;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.Stdout, m, std::regex(R"re("snapshotId":"([^"]+)")re")));
    // The times have to come from the manifest: the answers show whole seconds, and two quick
    // backups would mostly look equal there.
    auto snap = mssql::DownloadMssqlSnapshotManifest(Context::Background(), provider_.get(), m[1]);
    ASSERT_TRUE(snap) << snap.error().Message();
    snaps.push_back(*snap);
  }
  EXPECT_LT(snaps[0].timestamp, snaps[1].timestamp);
}

// Fails the backup at each of its three stages: in the engine, at the file upload and at the
// manifest upload. In the last case the backup file is already stored, so it has to be removed
// again for the store to be empty.
TEST_F(MssqlHandlers, FailedBackupLeavesNothingInStorageOrStaging) {
  struct Case {
    std::string failing_key;  // "" : the engine fails
    std::string message;
  } cases[] = {
      {"", "mssql: backup operation failed: Msg 3201, Level 16, State 1"},
      {"/files/", "failed to upload MSSQL backup: quota"},
      {"manifest.json", "failed to upload MSSQL manifest: quota"},
  };
  for (const auto& c : cases) {
    // Cleared for the upload cases; otherwise the first case's engine error would end them before
    // any upload.
    backup_error_ = c.failing_key.empty() ? Error::New(c.message) : Error();
    provider_->fail_upload = [&](const std::string& key) {
      return !c.failing_key.empty() && key.find(c.failing_key) != std::string::npos ? Error::New("quota") : Error();
    };
    auto r = Run(ExecMSSQLBackup, R"({"instance":"I","database":"d","backupType":"full"})");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Stderr, c.message);
    EXPECT_TRUE(provider_->Keys().empty()) << c.message;
    EXPECT_TRUE(StagingEmpty()) << c.message;
  }
  // rfind with position 0 tests for a prefix, which leaves the decoder's own wording after it
  // open. The payload is valid JSON but an array instead of an object.
  EXPECT_EQ(Run(ExecMSSQLBackup, "[1]").Stderr.rfind("invalid MSSQL backup payload: ", 0), 0u);
  env_.manager.reset();
  EXPECT_EQ(Run(ExecMSSQLBackup, "{}").Stderr, "backup not configured");
}

// A database backup holds the one place for a backup job: while it uploads,
// a file backup and a second database backup are refused as a second file
// backup is, and backup_stop ends it as it ends a file backup, leaving nothing.
TEST_F(MssqlHandlers, ADatabaseBackupHoldsTheJobPlaceUntilItEnds) {
  std::ofstream(fs::FsPath(path::Native::Join(root_, "file.txt"))) << "x";
  Partial<std::optional<backup::BackupJob>> file_backup{std::nullopt, Error()};
  ipc::BackupCommandResult second;
  bool stopped = false;
  std::thread stopper;
  provider_->before_upload_ctx = [&](const Context& ctx, const std::string& key) {
    // Acts once, on the database backup's file: other keys and the manifest pass through, and a
    // started stopper marks that the hook has run.
    if (!key.starts_with("snapshots/mssql-") || key.ends_with("manifest.json") || stopper.joinable()) return;
    file_backup = env_.manager->RunBackup();
    // A copy, because the outer backup is still using env_. Both share one manager and so compete
    // for the same place.
    CommandEnv other = env_;
    other.payload = R"({"instance":"I","database":"other","backupType":"full"})";
    second = ExecMSSQLBackup(other);
    // Stop runs on another thread because this one is inside the upload that is to be stopped. The
    // wait below holds the upload open until the context ends, with ten seconds as the limit
    // should the stop not arrive.
    stopper = std::thread([&] { stopped = env_.manager->Stop(); });
    ctx.WaitFor(std::chrono::seconds(10));
  };
  auto r = Run(ExecMSSQLBackup, R"({"instance":"I","database":"d","backupType":"full"})");
  // Joined before stopped is read, since the other thread writes it.
  stopper.join();
  EXPECT_EQ(r.Stderr, "failed to upload MSSQL backup: backup stopped");
  EXPECT_FALSE(file_backup.value);
  EXPECT_EQ(file_backup.error.Message(), "backup already running");
  EXPECT_EQ(second.Stderr, "backup already running");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(provider_->Keys().empty());
  EXPECT_TRUE(StagingEmpty());

  // The place is free once the job has ended.
  provider_->before_upload_ctx = nullptr;
  EXPECT_TRUE(Run(ExecMSSQLBackup, R"({"instance":"I","database":"d","backupType":"full"})").Success);
  // With no job running there is nothing to stop, so the answer is false.
  EXPECT_FALSE(env_.manager->Stop());
}

TEST_F(MssqlHandlers, RestoreAndVerifyFindTheirFile) {
  auto b = Run(ExecMSSQLBackup, R"({"instance":"I","database":"one","backupType":"full"})");
  ASSERT_TRUE(b.Success) << b.Stderr;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b.Stdout, m, std::regex(R"re("snapshotId":"([^"]+)")re")));
  std::string id = m[1];

  // The snapshot wins over the file reference; the downloaded copy goes afterwards.
  auto r = Run(ExecMSSQLRestore,
               R"({"instance":"I","snapshotId":")" + id + R"(","backupFile":"other/x.bak","targetDatabase":"copy"})");
  ASSERT_TRUE(r.Success) << r.Stderr;
  EXPECT_EQ(seen_content_, "BAK:one");
  EXPECT_EQ(path::Native::Base(seen_file_), "one_full_20250131_140509.bak");
  // The content was captured during the call; the path is now that of a removed copy.
  EXPECT_FALSE(fs::Exists(seen_file_));
  EXPECT_TRUE(StagingEmpty());
  EXPECT_EQ(r.Stdout,
            R"({"databaseName":"copy","restoredAs":"copy","status":"completed","filesRestored":1,"durationMs":3})");

  // A key inside the snapshot, with backslashes, stands for its first file whatever the name says.
  r = Run(ExecMSSQLRestore,
          R"({"instance":"I","backupFile":"snapshots\\)" + id + R"(\\files\\whatever.bak","targetDatabase":"copy"})");
  ASSERT_TRUE(r.Success) << r.Stderr;
  // The doubled backslashes are JSON escapes, so the handler sees
  // snapshots\<id>\files\whatever.bak with single ones.
  EXPECT_EQ(seen_content_, "BAK:one");

  // A plain key is downloaded under its base name.
  provider_->Put("exports/plain.bak", "PLAIN");
  auto v = Run(ExecMSSQLVerify, R"({"instance":"I","backupFile":"exports/plain.bak"})");
  EXPECT_FALSE(v.Success);
  EXPECT_EQ(v.Stderr, "mssql: backup verification failed: Msg 3241, Level 16, State 0");
  EXPECT_EQ(v.Stdout, "");
  EXPECT_EQ(seen_content_, "PLAIN");
  EXPECT_TRUE(StagingEmpty());

  // An existing absolute local file is used in place and kept.
  std::string local = path::Native::Join(root_, "local.bak");
  std::ofstream(fs::FsPath(local)) << "LOCAL";
  // json::Encode adds the quotes and escapes the backslashes that a Windows path contains.
  r = Run(ExecMSSQLRestore, R"({"instance":"I","backupFile":)" + json::Encode(local) + R"(,"targetDatabase":"t"})");
  ASSERT_TRUE(r.Success) << r.Stderr;
  EXPECT_EQ(seen_file_, local);
  EXPECT_TRUE(fs::Exists(local));

  // With neither a snapshot nor a file there is nothing to resolve, and no folder is made or
  // granted.
  EXPECT_EQ(Run(ExecMSSQLRestore, R"({"instance":"I","targetDatabase":"t"})").Stderr, "backup file path is required");

  // The engine's service account was let into each folder of ours it used,
  // and into nothing else (the local file's folder is the user's).
  ASSERT_EQ(granted_.size(), 4u);
  // The four are the backup, the two restores from the snapshot and the verification of the plain
  // key. The local file and the refused request add none.
  for (const auto& [dir, instance] : granted_) {
    EXPECT_EQ(instance, "I");
    // Each command works in a folder of its own directly under staging.
    EXPECT_EQ(path::Native::Dir(dir), staging_);
  }
  env_.manager.reset();
  // A relative name can only be a key in the store, and without a manager there is no store.
  EXPECT_EQ(Run(ExecMSSQLVerify, R"({"instance":"I","backupFile":"rel/x.bak"})").Stderr, "backup provider is required");
}

TEST_F(MssqlHandlers, KeysThatLeaveTheStoreAreRefusedBeforeAnyDownload) {
  // In "a/../.." the first ".." cancels "a" and the second one leaves the root, so looking only at
  // the start of a key would not be enough.
  for (std::string bad : {"..", "../outside.bak", "/etc/passwd", "a/../..", "C:/x.bak", "."}) {
    provider_->objects.clear();
    // Here the bad key comes out of a stored manifest, which has to pass the same check as a key
    // from the payload.
    provider_->Put("snapshots/evil/manifest.json",
                   R"({"id":"evil","files":[{"sourcePath":"x","backupPath":)" + json::Encode(bad) + "}]}\n");
    auto r = Run(ExecMSSQLVerify, R"({"instance":"I","snapshotId":"evil"})");
    EXPECT_EQ(r.Stderr, "invalid backup file key " + str::Quote(bad)) << bad;
    // Left out because a payload may name an absolute local file, which is used in place and is
    // not a store key.
    if (bad != "/etc/passwd") {
      r = Run(ExecMSSQLVerify, R"({"instance":"I","backupFile":)" + json::Encode(bad) + "}");
      EXPECT_EQ(r.Stderr, "invalid backup file key " + str::Quote(bad)) << bad;
    }
  }
  // Still empty, so the engine was not called for any of these keys.
  EXPECT_TRUE(seen_file_.empty());
  EXPECT_TRUE(StagingEmpty());
  // The identifier becomes one segment of a storage key, so separators and ".." are refused in it.
  for (std::string id : {"../x", "a/b", ".."}) {
    auto r = Run(ExecMSSQLVerify, R"({"instance":"I","snapshotId":)" + json::Encode(id) + "}");
    EXPECT_EQ(r.Stderr, "invalid snapshot id " + str::Quote(id));
  }
  // A manifest that decodes but lists no files is refused by name, before the missing instance
  // matters.
  provider_->Put("snapshots/empty/manifest.json", R"({"files":[]})");
  EXPECT_EQ(Run(ExecMSSQLVerify, R"({"snapshotId":"empty"})").Stderr, "snapshot empty has no backup files");
}

}  // namespace
}  // namespace kb::app
