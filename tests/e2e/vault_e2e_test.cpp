// The local vault through agent-sim and the real helper: the automatic sync
// after a backup, restores served from the vault, and the vault commands that
// rewrite agent.yaml.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/restore.h"
#include "backup/vault.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

struct AutoSyncView {
  bool Auto = false;
  std::string SnapshotID;
  int FileCount = 0;
  bool ManifestVerified = false;
  std::string VaultPath;
  static constexpr auto Fields() {
    using R = AutoSyncView;
    return std::make_tuple(json::F("auto", &R::Auto), json::F("snapshotId", &R::SnapshotID),
                           json::F("fileCount", &R::FileCount), json::F("manifestVerified", &R::ManifestVerified),
                           json::F("vaultPath", &R::VaultPath));
  }
};

class VaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("vault-e2e-*");
    sample_ = dir_ + "/sample";
    storage_ = dir_ + "/storage";
    vault_ = dir_ + "/vault";
    WriteFile(sample_ + "/a.txt", "alpha\n");
    WriteFile(sample_ + "/docs/b.txt", std::string(100000, 'b'));
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  void Configure(const std::string& vault_lines, bool backups = true) {
    WriteFile(dir_ + "/config/agent.yaml",
              "agent_id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
              "backup_enabled: " +
                  std::string(backups ? "true" : "false") + "\nbackup_paths: ['" + sample_ +
                  "']\nbackup_provider: local\nbackup_local_path: '" + storage_ + "'\nauth_token: inline-token\n" +
                  vault_lines);
  }
  SimRun Run(const std::vector<std::string>& steps) { return RunSim(steps, dir_ + "/config"); }

  template <class T>
  static T Stdout(const ipc::BackupCommandResult& r) {
    T v;
    EXPECT_TRUE(r.Success) << r.Stderr;
    EXPECT_TRUE(json::Decode(r.Stdout, v).ok()) << r.Stdout << r.Stderr;
    return v;
  }
  static bool ReadyWithVault(const SimRun& run) {
    for (const auto& line : run.trace)
      if (line.find("\"backup_ready\"") != std::string::npos)
        return line.find(R"("supportsVault":true)") != std::string::npos;
    return false;
  }

  std::string dir_, sample_, storage_, vault_;
};

// One backup gives two results: its own and the automatic sync's; the vault
// then serves a restore and a verification when the backup folder is gone.
TEST_F(VaultE2E, AutomaticSyncThenRestoreFromTheVaultAlone) {
  Configure("vault_enabled: true\nvault_path: '" + vault_ + "'\nvault_retention_count: 2\n");
  auto run = Run({"backup_run", "@await=vault-auto-sync-*", "vault_status"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(ReadyWithVault(run));
  EXPECT_TRUE(run.HelperLogged("msg=\"vault manager initialized\""));
  auto job = Stdout<JobView>(Result(run, 0));
  ASSERT_TRUE(job.Snapshot);
  const std::string id = job.Snapshot->id;

  auto synced = Result(run, 1);
  EXPECT_EQ(synced.CommandID, "vault-auto-sync-" + id);
  EXPECT_EQ(synced.DurationMs, 0);
  auto view = Stdout<AutoSyncView>(synced);
  EXPECT_TRUE(view.Auto);
  EXPECT_EQ(view.SnapshotID, id);
  EXPECT_EQ(view.FileCount, 3);  // two files and the manifest
  EXPECT_TRUE(view.ManifestVerified);
  EXPECT_EQ(view.VaultPath, vault_);
  EXPECT_TRUE(synced.Stdout.starts_with("{\"auto\":true,\"fileCount\":3,\"manifestVerified\":true,\"snapshotId\":"))
      << synced.Stdout;

  auto status = Stdout<backup::VaultStatus>(Result(run, 2));
  EXPECT_EQ(status.SnapshotCount, 1);
  EXPECT_TRUE(status.Enabled);
  EXPECT_GT(status.TotalSizeBytes, 0);

  EXPECT_TRUE(fs::RemoveAll(storage_).ok());
  std::string target = dir_ + "/restored";
  auto restore = Run({"backup_restore={\"snapshotId\":\"" + id + "\",\"targetPath\":\"" + target + "\"}",
                      "backup_verify={\"snapshotId\":\"" + id + "\"}"});
  ASSERT_EQ(restore.exit_code, 0) << restore.stderr_text << restore.stdout_text;
  EXPECT_EQ(Stdout<backup::RestoreResult>(Result(restore, 0)).status, "completed");
  EXPECT_EQ(Tree(target + sample_), Tree(sample_));
  EXPECT_EQ(Stdout<backup::VerifyResult>(Result(restore, 1)).status, "passed");
}

// vault_configure rewrites agent.yaml (moving the inline credential out) and
// rebuilds the vault while the helper runs; switched off, the vault commands
// answer that no vault is configured.
TEST_F(VaultE2E, ConfigureSyncAndSwitchOff) {
  Configure("vault_enabled: true\nvault_path: ''\n");  // enabled without a path: no vault at start
  auto run =
      Run({"vault_status", "backup_run",
           R"(vault_configure={"vaultPath":")" + vault_ + R"(","retentionCount":4,"enabled":true})", "vault_status",
           "vault_sync={\"vaultId\":\"v-1\"}", "vault_configure={\"enabled\":false}", "vault_status"});
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;
  EXPECT_FALSE(ReadyWithVault(run));
  EXPECT_TRUE(
      run.HelperLogged("msg=\"failed to init vault manager\" error=\"vault path is required when vault is enabled\""))
      << str::Join(run.helper_log, "\n");
  EXPECT_EQ(Result(run, 0).Stderr, "vault is not configured on this device");
  auto job = Stdout<JobView>(Result(run, 1));
  ASSERT_TRUE(job.Snapshot);
  EXPECT_EQ(Result(run, 2).Stdout, R"({"configured":true,"enabled":true})");
  EXPECT_EQ(Stdout<backup::VaultStatus>(Result(run, 3)).SnapshotCount, 0);
  EXPECT_EQ(Result(run, 4).Stderr, "snapshotId is required for vault sync");
  EXPECT_EQ(Result(run, 5).Stdout, R"({"configured":true,"enabled":false})");
  EXPECT_EQ(Result(run, 6).Stderr, "vault is not configured on this device");

  auto config = fs::ReadFile(dir_ + "/config/agent.yaml");
  auto secrets = fs::ReadFile(dir_ + "/config/secrets.yaml");
  ASSERT_TRUE(config && secrets);
  EXPECT_NE(config->find("vault_path: \"" + vault_ + "\""), std::string::npos) << *config;
  EXPECT_NE(config->find("vault_retention_count: 4"), std::string::npos) << *config;
  EXPECT_NE(config->find("vault_enabled: false"), std::string::npos) << *config;
  EXPECT_EQ(config->find("auth_token"), std::string::npos) << *config;
  EXPECT_NE(secrets->find("inline-token"), std::string::npos) << *secrets;

  // Re-enabled in a new session: a snapshot only the backup folder holds
  // verifies through the vault, then a sync by command copies it.
  auto again = Run({"vault_configure={\"enabled\":true}", "backup_verify={\"snapshotId\":\"" + job.Snapshot->id + "\"}",
                    "vault_sync={\"vaultId\":\"v-1\",\"snapshotId\":\"" + job.Snapshot->id + "\"}", "vault_status"});
  ASSERT_EQ(again.exit_code, 0) << again.stderr_text << again.stdout_text;
  EXPECT_FALSE(ReadyWithVault(again));  // the session started without a vault
  EXPECT_EQ(Stdout<backup::VerifyResult>(Result(again, 1)).status, "passed");
  std::string synced = Result(again, 2).Stdout;
  EXPECT_TRUE(synced.starts_with("{\"fileCount\":3,\"manifestVerified\":true,\"snapshotId\":\"" + job.Snapshot->id +
                                 "\",\"synced\":true,\"totalBytes\":"))
      << synced;
  EXPECT_TRUE(synced.ends_with(",\"vaultId\":\"v-1\",\"vaultPath\":\"" + vault_ + "\"}")) << synced;
  EXPECT_EQ(Stdout<backup::VaultStatus>(Result(again, 3)).SnapshotCount, 1);
}

// A change the vault would refuse is refused before anything is written:
// agent.yaml (and the secrets file it would create) stay as they were, and
// the vault in service keeps serving.
TEST_F(VaultE2E, RefusedConfigureWritesNothing) {
  Configure("vault_enabled: true\nvault_path: '" + vault_ + "'\n");
  auto before = fs::ReadFile(dir_ + "/config/agent.yaml");
  ASSERT_TRUE(before);
  auto run = Run({R"(vault_configure={"vaultPath":")" + storage_ + R"(/inside","retentionCount":9})",
                  R"(vault_configure={"enabled":true,"vaultPath":""})", "vault_status"});
  ASSERT_EQ(run.results.size(), 3u) << run.stderr_text;
  EXPECT_TRUE(Result(run, 0).Stderr.starts_with("failed to initialize vault manager: vault path "))
      << Result(run, 0).Stderr;
  EXPECT_NE(Result(run, 0).Stderr.find("overlaps the backup folder"), std::string::npos) << Result(run, 0).Stderr;
  EXPECT_EQ(Result(run, 1).Stderr, "failed to initialize vault manager: vault path is required when vault is enabled");
  EXPECT_EQ(Stdout<backup::VaultStatus>(Result(run, 2)).VaultPath, vault_);
  EXPECT_EQ(fs::ReadFile(dir_ + "/config/agent.yaml").value_or(""), *before);
  EXPECT_FALSE(fs::Exists(dir_ + "/config/secrets.yaml"));
  EXPECT_FALSE(fs::Exists(storage_ + "/inside"));
}

// Without backups configured the vault still answers its status, over the
// default local backup folder; the other vault commands need a backup manager.
TEST_F(VaultE2E, StatusWithoutBackupManager) {
  Configure("vault_enabled: true\nvault_path: '" + vault_ + "'\n", /*backups=*/false);
  auto run = Run({"vault_status", "vault_sync={\"snapshotId\":\"x\"}"});
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;
  EXPECT_TRUE(ReadyWithVault(run));
  EXPECT_EQ(Stdout<backup::VaultStatus>(Result(run, 0)).SnapshotCount, 0);
  EXPECT_EQ(Result(run, 1).Stderr, "backup not configured on this device");
}

}  // namespace
}  // namespace kb::e2e
