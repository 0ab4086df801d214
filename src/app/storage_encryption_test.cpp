/*
 * Exercises the check and the application of a payload's storage encryption against in-memory
 * providers, one that accepts encryption settings and one that does not. The first test drives
 * whole backup commands: while a file backup uploads, a hook starts three more commands and then
 * samples the setting on the shared store. The second test passes the same payload to the check
 * and then to the apply function, so both must give the same error text and only the latter may
 * change the store.
 */
#include "app/storage_encryption.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/handlers.h"
#include "core/os/fs.h"
#include "fakes/memory_provider.h"

namespace kb::app {
namespace {

// A store that remembers the encryption each upload would ask for.
class EncryptingStore : public fakes::MemoryProvider {
 public:
  bool SupportsServerSideEncryption() const override { return true; }
  void SetServerSideEncryption(const std::string& mode, const std::string& key_id) override {
    std::lock_guard lk(mu);
    // Mode and key share one string, so AES256 without a key reads "AES256/" and still differs
    // from the empty string of a store that was never set.
    setting = mode + "/" + key_id;
  }
  std::string Setting() {
    std::lock_guard lk(mu);
    return setting;
  }
  std::string setting;
};

// The key goes into the JSON unescaped, so it must hold no quote or backslash. Kms("k1") reaches
// the provider as mode "aws:kms" with key "k1".
std::string Kms(const std::string& key) {
  return R"({"storageEncryption":{"required":true,"mode":"s3-sse-kms","keyReference":")" + key + R"("}})";
}

// A backup of any kind that comes while a file backup job runs is refused as
// a second file backup is, before it sets anything on the shared provider.
TEST(StorageEncryptionTest, ARefusedRunLeavesTheRunningJobsEncryptionAlone) {
  auto dir = fs::MkdirTemp("", "sse-*");
  ASSERT_TRUE(dir);
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(*dir + "/" + name) << name;
  auto store = std::make_shared<EncryptingStore>();
  backup::BackupConfig cfg;
  cfg.Provider = store;
  cfg.Paths = {*dir};
  CommandEnv env;
  env.manager = std::make_shared<backup::BackupManager>(cfg);

  // A member without outer braces, to be spliced into the two payloads below. Its mode differs
  // from the first job's KMS mode, so a leak would show as "AES256/" in the samples.
  const std::string encryption = R"("storageEncryption":{"required":true,"mode":"s3-sse-s3"})";
  struct Second {
    ipc::BackupCommandResult (*run)(CommandEnv&);
    std::string payload;
    ipc::BackupCommandResult result;
  } seconds[] = {
      {ExecBackupRun, Kms("other-key"), {}},
      {ExecMSSQLBackup, R"({"instance":"I","database":"d","backupType":"full",)" + encryption + "}", {}},
      {ExecHypervBackup, R"({"vmName":"vm",)" + encryption + "}", {}},
  };
  std::vector<std::string> seen;  // the setting each upload of the first job met
  bool asked = false;
  store->before_upload = [&](const std::string&) {
    for (Second& s : seconds) {
      if (asked) break;
      // The copy keeps env's manager, so the second command meets the manager that is busy with
      // the first job, and only the payload differs.
      CommandEnv second = env;
      second.payload = s.payload;
      s.result = s.run(second);
    }
    asked = true;
    // Sampled after the other commands have returned, so a setting changed by one of them would
    // already show at the first upload.
    seen.push_back(store->Setting());
  };
  std::string first_payload = Kms("job-key");
  env.payload = first_payload;
  auto first = ExecBackupRun(env);
  EXPECT_TRUE(first.Success) << first.Stderr;
  for (const Second& s : seconds) EXPECT_EQ(s.result.Stderr, "backup already running") << s.payload;
  // Without an upload the loop below would have nothing to compare and would pass.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, "aws:kms/job-key");
  EXPECT_EQ(store->Setting(), "aws:kms/job-key");
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(StorageEncryptionTest, PayloadsAreCheckedBeforeAnythingIsSet) {
  EncryptingStore store;
  fakes::MemoryProvider plain;
  struct Case {
    storage::BackupProvider* provider;
    std::string payload, want_error, want_setting;
  };
  const Case cases[] = {
      {&store, "", "", ""},
      {&store, R"({"storageEncryption":{"required":false,"mode":"s3-sse-s3"}})", "", ""},
      {&store, R"({"storageEncryption":{"required":true,"mode":"s3-sse-s3"}})", "", "AES256/"},
      {&store, Kms("k1"), "", "aws:kms/k1"},
      {&store, R"({"storageEncryption":{"required":true,"mode":"s3-sse-kms"}})",
       "backup storage encryption requires a KMS key reference", ""},
      {&store, R"({"storageEncryption":{"required":true,"mode":"aes"}})",
       "unsupported backup storage encryption mode \"aes\"", ""},
      {&plain, Kms("k1"), "backup storage encryption is required but the configured provider cannot enforce it", ""},
      {nullptr, Kms("k1"), "backup storage encryption is required but backup storage is not configured", ""},
  };
  for (const auto& c : cases) {
    // The cases share one store. Without this, the "AES256/" left by the third case would fail the
    // fourth at the check that nothing has been set yet.
    store.setting.clear();
    auto got = CheckCommandStorageEncryption(c.provider, c.payload);
    // Success is compared as an empty text, so a case with an empty want_error also demands that
    // the check succeeds.
    EXPECT_EQ(got ? "" : got.error().Message(), c.want_error) << c.payload;
    EXPECT_EQ(store.Setting(), "") << "checking must not set anything: " << c.payload;
    Error applied = ApplyCommandStorageEncryption(c.provider, c.payload);
    EXPECT_EQ(applied.Message(), c.want_error) << c.payload;
    EXPECT_EQ(store.Setting(), c.want_setting) << c.payload;
  }
}

}  // namespace
}  // namespace kb::app
