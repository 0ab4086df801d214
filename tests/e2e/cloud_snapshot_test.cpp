// A whole snapshot written by the backup engine into Azure Blob (emulator),
// Google Cloud Storage and B2 (fakes), then restored through the same provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/manager.h"
#include "backup/restore.h"
#include "cloud_backends.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"

namespace kb {
namespace {

// Backs up a small tree into each fake cloud service and restores it through the same provider
// object, so the bytes make a full round trip. SetUp makes the backend named by the parameter and
// then the scratch folder; Put writes a source file there and records its content in files_. That
// map is what the restored files are compared with at the end.
class CloudSnapshotTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto backend = fakes::MakeBackend(GetParam());
    // Skipping here leaves dir_ empty, and TearDown still runs after a skip, hence its check
    // before removing anything.
    if (!backend) GTEST_SKIP() << backend.error().Message();
    backend_ = std::move(*backend);
    dir_ = *fs::MkdirTemp("", "kb-cloud-snap-*");
  }
  void TearDown() override {
    if (!dir_.empty()) static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/src/" + rel).parent_path());
    std::ofstream(dir_ + "/src/" + rel, std::ios::binary) << data;
    files_[rel] = data;
  }
  std::unique_ptr<fakes::CloudBackend> backend_;
  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_P(CloudSnapshotTest, BackupThenRestore) {
  // Random bytes hardly compress, so this file stays near 200 KiB however it is stored.
  std::string blob(200 * 1024, '\0');
  ASSERT_TRUE(crypto::RandomBytes(blob.data(), blob.size()).ok());
  Put("a.txt", "alpha");
  Put("empty", "");
  Put("deep/er/blob.bin", blob);
  Put("deep/log.gz", "not really gzip");

  std::shared_ptr<storage::BackupProvider> provider = backend_->Fresh(2);
  backup::BackupConfig cfg;
  cfg.Provider = provider;
  cfg.Paths = {dir_ + "/src"};
  backup::BackupManager mgr(cfg);
  auto [job, err] = mgr.RunBackup();
  ASSERT_TRUE(job.has_value()) << err.Message();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->Status, "completed");
  // One for each Put above; the empty file counts too.
  EXPECT_EQ(job->FilesBackedUp, 4);
  ASSERT_TRUE(job->Snapshot.has_value());

  std::string target = dir_ + "/restored";
  auto out = backup::RestoreFromSnapshotContext(Context::Background(), provider.get(), nullptr, job->Snapshot->id,
                                                target, std::nullopt);
  ASSERT_TRUE(out.result.has_value()) << out.error.Message();
  EXPECT_TRUE(out.error.ok()) << out.error.Message();
  EXPECT_EQ(out.result->status, "completed");
  EXPECT_EQ(out.result->filesRestored, 4);
  for (const auto& [rel, data] : files_) {
    // The restore rebuilds the full source path below the target: with dir_ "/tmp/x", a.txt is
    // read from /tmp/x/restored/tmp/x/src/a.txt.
    auto got = fs::ReadFile(target + dir_ + "/src/" + rel);
    ASSERT_TRUE(got.has_value()) << rel;
    EXPECT_TRUE(*got == data) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, CloudSnapshotTest, ::testing::Values("azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb
