#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "app/handlers.h"
#include "backup/manager.h"
#include "backup/vault.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/forwarding.h"
#include "storage/local.h"

namespace kb::app {
namespace {

// The backup storage, counting the forms in which file objects were read
// from it (the manifest aside).
class CountedReads : public storage::ForwardingProvider {
 public:
  using ForwardingProvider::ForwardingProvider;
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    Count("Download", key);
    return ForwardingProvider::Download(ctx, key, local_path);
  }
  Error DownloadTo(const Context& ctx, const std::string& key, const storage::ContentSink& sink) override {
    Count("DownloadTo", key);
    return ForwardingProvider::DownloadTo(ctx, key, sink);
  }
  Error DownloadInto(const Context& ctx, const std::string& key, storage::ReplacementFile& out,
                     const storage::ContentSink& check) override {
    Count("DownloadInto", key);
    return ForwardingProvider::DownloadInto(ctx, key, out, check);
  }
  Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                        const storage::ContentSink& sink) override {
    Count("DownloadSizedTo", key);
    return ForwardingProvider::DownloadSizedTo(ctx, key, expected_size, sink);
  }
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                          storage::ReplacementFile& out, const storage::ContentSink& check) override {
    Count("DownloadSizedInto", key);
    return ForwardingProvider::DownloadSizedInto(ctx, key, expected_size, out, check);
  }

  std::map<std::string, int> Taken() {
    std::lock_guard lk(mu_);
    return std::exchange(forms_, {});
  }

 private:
  void Count(const std::string& form, const std::string& key) {
    if (key.ends_with("/manifest.json")) return;
    std::lock_guard lk(mu_);
    ++forms_[form];
  }
  std::mutex mu_;
  std::map<std::string, int> forms_;
};

class VaultReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MkdirTemp("", "kb-vault-reads-*");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    log::SetPlainSink([](std::string_view) {});
    log::SetSink([](std::string_view) {});  // the reads that fall back warn
  }
  void TearDown() override {
    log::SetPlainSink(nullptr);
    log::SetSink(nullptr);
    static_cast<void>(fs::RemoveAll(root_));  // best effort: the test's scratch folder
  }
  std::string At(const std::string& rel) const { return path::Native::Join(root_, rel); }

  // Runs `handler` for the snapshot; the answer's text, or its error.
  std::string Run(ipc::BackupCommandResult (*handler)(CommandEnv&), const std::string& payload) {
    CommandEnv env;
    env.manager = manager_;
    env.vault = vault_;
    env.payload = payload;
    auto r = handler(env);
    return r.Success ? r.Stdout : "failed: " + r.Stderr;
  }

  std::string root_;
  std::shared_ptr<backup::BackupManager> manager_;
  std::shared_ptr<VaultManagerRef> vault_ = std::make_shared<VaultManagerRef>();
};

// With a vault configured, restores and verifications read through the
// vault and the backup storage as a pair, and keep the streamed, parallel
// path of both: file objects come as content (verification) or straight
// into their staged file (restore), never as plain downloads.
TEST_F(VaultReadsTest, RestoreAndVerifyStreamThroughTheVaultPair) {
  for (const char* name : {"a.txt", "b.txt", "c.bin"}) {
    std::filesystem::create_directories(fs::FsPath(At("src")));
    std::ofstream(fs::FsPath(At(std::string("src/") + name)), std::ios::binary) << "content of " << name;
  }
  auto primary = std::make_shared<CountedReads>(std::make_shared<storage::LocalProvider>(At("backups")));
  manager_ = std::make_shared<backup::BackupManager>(backup::BackupConfig{.Provider = primary, .Paths = {At("src")}});
  auto [job, err] = manager_->RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  const std::string id = job->Snapshot->id;
  auto vault = backup::NewVaultManager(At("vault"), 3, true, primary);
  ASSERT_TRUE(vault) << vault.error().Message();
  vault_->Set(*vault);

  auto pair = ResolveRestoreProvider(manager_, vault_);
  EXPECT_GT(pair->DownloadConcurrency(), 1);

  // Not in the vault yet: every object comes from the backup storage, streamed.
  const std::string snapshot = R"({"snapshotId":")" + id + R"("})";
  const std::string target = str::ReplaceAll(At("restored"), "\\", "\\\\");  // as JSON text
  const std::string restore = R"({"snapshotId":")" + id + R"(","targetPath":")" + target + R"("})";
  EXPECT_NE(Run(ExecBackupVerify, snapshot).find(R"("status":"passed")"), std::string::npos);
  EXPECT_EQ(primary->Taken(), (std::map<std::string, int>{{"DownloadSizedTo", 3}}));
  EXPECT_NE(Run(ExecBackupRestoreWithProgress, restore).find(R"("status":"completed")"), std::string::npos);
  EXPECT_EQ(primary->Taken(), (std::map<std::string, int>{{"DownloadSizedInto", 3}}));

  // Once synced, the vault serves them all.
  auto [synced, sync_err] = (*vault)->SyncAfterBackup(Context::Background(), id);
  ASSERT_TRUE(sync_err.ok()) << sync_err.Message();
  primary->Taken();
  EXPECT_NE(Run(ExecBackupVerify, snapshot).find(R"("status":"passed")"), std::string::npos);
  ASSERT_TRUE(fs::RemoveAll(At("restored")).ok());
  EXPECT_NE(Run(ExecBackupRestoreWithProgress, restore).find(R"("status":"completed")"), std::string::npos);
  EXPECT_TRUE(primary->Taken().empty());
}

}  // namespace
}  // namespace kb::app
