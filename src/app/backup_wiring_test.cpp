/*
 * Checks how configuration values turn into a backup manager, reading the outcome back through the
 * manager's Config(). Each test starts from a minimal enabled configuration and changes only the
 * fields it is about. Providers are told apart by dynamic_cast, since the manager exposes just the
 * base type. The staging test also captures log output and works in a real temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "app/startup.h"
#include "backup/manager.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::app {
namespace {

config::Config Enabled() {
  auto c = config::Default();
  c.BackupEnabled = true;
  c.BackupPaths = {"/data"};
  return c;
}

// For a provider of another type it returns a marker text, so a wrong choice shows up as a
// readable mismatch instead of a null dereference.
std::string BasePath(const backup::BackupManager& m) {
  auto* local = dynamic_cast<storage::LocalProvider*>(m.Config().Provider.get());
  return local ? local->base_path : "<not local>";
}

// Each refused configuration differs from Enabled() in one setting, so a null result can come from
// that setting alone; the last case shows that the base itself is accepted.
TEST(InitBackupManagerTest, BuildsOnlyWhenEnabledWithPaths) {
  EXPECT_EQ(InitBackupManager(nullptr), nullptr);
  auto off = Enabled();
  off.BackupEnabled = false;
  EXPECT_EQ(InitBackupManager(&off), nullptr);
  auto no_paths = Enabled();
  no_paths.BackupPaths.clear();
  EXPECT_EQ(InitBackupManager(&no_paths), nullptr);
  auto on = Enabled();
  EXPECT_NE(InitBackupManager(&on), nullptr);
}

TEST(InitBackupManagerTest, ProviderPathAndRetention) {
  struct Case {
    std::string provider, local_path;
    int64_t retention;
    std::string want_base;
    int want_retention;
  };
  // "azure" and "S3" expect the local store because only the exact name "s3" selects the other
  // one. Retentions of 0 and -1 both give the default 7. In "/srv/backups//x/../" the double slash
  // collapses, "x/.." cancels out and the trailing slash goes.
  const Case cases[] = {
      {"", "", 0, DefaultLocalBackupPath(), 7},
      {"azure", "", -1, DefaultLocalBackupPath(), 7},
      {"S3", "", 3, DefaultLocalBackupPath(), 3},
      {"local", "/srv/backups//x/../", 12, path::Native::FromSlash("/srv/backups"), 12},
      {"", "", 4294967297, DefaultLocalBackupPath(), std::numeric_limits<int>::max()},  // clamped, not cut to 1
  };
  for (const auto& c : cases) {
    auto cfg = Enabled();
    cfg.BackupProvider = c.provider;
    cfg.BackupLocalPath = c.local_path;
    cfg.BackupRetention = c.retention;
    auto m = InitBackupManager(&cfg);
    ASSERT_NE(m, nullptr) << c.provider;
    EXPECT_EQ(BasePath(*m), c.want_base) << c.provider;
    EXPECT_EQ(m->Config().Retention, c.want_retention) << c.provider;
    EXPECT_EQ(m->Config().Paths, cfg.BackupPaths);
  }
  EXPECT_TRUE(DefaultLocalBackupPath().ends_with(path::Native::FromSlash("/data/backups"))) << DefaultLocalBackupPath();
}

TEST(InitBackupManagerTest, S3ProviderFromTheConfiguration) {
  auto cfg = Enabled();
  cfg.BackupProvider = "s3";
  cfg.BackupS3Bucket = "backups";
  cfg.BackupS3Region = "eu-central-1";
  auto m = InitBackupManager(&cfg);
  ASSERT_NE(m, nullptr);
  auto* s3 = dynamic_cast<storage::S3Provider*>(m->Config().Provider.get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->Bucket(), "backups");
  EXPECT_EQ(s3->Region(), "eu-central-1");

  // A missing region still builds the manager; every operation then says what is missing.
  cfg.BackupS3Region = "";
  // Assigning m lets go of the first manager, which holds the provider s3 points to, so s3 must
  // not be used from here on.
  m = InitBackupManager(&cfg);
  ASSERT_NE(m, nullptr);
  auto listed = m->Config().Provider->List(Context::Background(), "snapshots/");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "s3 bucket and region are required");
}

TEST(InitBackupManagerTest, StagingDirThatCannotBeCreatedFallsBackWithAnError) {
  auto dir = fs::MkdirTemp("", "wiring-*");
  ASSERT_TRUE(dir);
  // A regular file as the parent makes creating "file/below" fail even for root, which a folder
  // without write permission would not.
  std::ofstream(*dir + "/file") << "x";
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto cfg = Enabled();
  cfg.BackupStagingDir = *dir + "/file/below";
  auto bad = InitBackupManager(&cfg);
  cfg.BackupStagingDir = *dir + "/made/here";
  auto good = InitBackupManager(&cfg);
  // The sink refers to the local vector, so it is removed before the first ASSERT that could
  // return early and leave it dangling.
  log::SetSink(nullptr);
  ASSERT_TRUE(bad && good);
  EXPECT_EQ(bad->Config().StagingDir, "");
  // One line for two managers: the failed folder logs its error, and the usable one must log
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  // The match stops at "error=" because the system's message after it differs between platforms.
  EXPECT_NE(lines[0].find("level=ERROR msg=\"configured backup staging dir cannot be created, falling back to OS temp "
                          "dir\" dir=" +
                          *dir + "/file/below error="),
            std::string::npos)
      << lines[0];
  // Both "made" and "here" were absent, so this also covers creating nested folders.
  EXPECT_EQ(good->Config().StagingDir, *dir + "/made/here");
  EXPECT_TRUE(std::filesystem::is_directory(*dir + "/made/here"));
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace kb::app
