/*
 * Runs Hyper-V backup and restore end to end against scripted PowerShell and an in-memory
 * provider, then covers failed uploads, refused manifests and the VM size estimate. The scripted
 * export writes a small file tree that the backup uploads, and the scripted import reads the
 * configuration back from the restore directory, so content makes a full circle without a
 * hypervisor. Backup and restore are both given the fixture's staging folder, which must be empty
 * again after they return.
 */
#include "hyperv/snapshot_store.h"

#include <gtest/gtest.h>

#include <regex>

#include "backup/verify.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "hyperv/estimate.h"
#include "hyperv/scripted_ps_test.h"

namespace kb::hyperv {
namespace {

// The scripted import prints this identifier, and the test expects it both as NewVMID and in the
// rename script.
const char* kGuid = "5f0c7a7e-9b1d-4c1e-8f3a-2b6d9e0a1c44";

// GoogleTest builds a new fixture for each test, so stored objects, scripted handlers and recorded
// scripts do not carry over.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    staging_ = *fs::MkdirTemp("", "hyperv-store-test-*");
    ps_.On("Export-VM", [](const std::string& script) -> Result<std::string> {
      auto lits = fakes::ParsePSScript(script).literals;
      // The script's last literal is the export destination and its first the VM name; joined they
      // give the folder that becomes the manifest's exportRoot.
      std::string vm = path::Native::Join(lits.back(), lits.front());
      testing::WriteTree(path::Native::Join(vm, "Virtual Machines", "A1.vmcx"), "config");
      testing::WriteTree(path::Native::Join(vm, "Virtual Hard Disks", "os.vhdx"), std::string(3000, 'd'));
      return std::string();
    });
    // The import reads the configuration it is given and prints the new VM's id.
    ps_.On("Import-VM", [this](const std::string& script) -> Result<std::string> {
      // The content is captured while the import runs, because the restore directory is gone once
      // RestoreVMFromStorage returns.
      imported_config_ = *fs::ReadFile(fakes::ParsePSScript(script).literals[1]);
      // The leading warning and the CRLF endings make the caller pick the identifier out of the
      // last line.
      return std::string("WARNING: something\r\n") + kGuid + "\r\n";
    });
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(staging_)); }  // best effort: the test's scratch folder

  bool StagingEmpty() { return fs::ReadDir(staging_)->empty(); }

  std::string staging_;
  std::string imported_config_;
  testing::ScriptedPS ps_;
  fakes::MemoryContextProvider provider_;  // reports the digests of what it stores
};

TEST_F(SnapshotStoreTest, BackupThenRestoreRoundTrip) {
  auto out = BackupVMToStorage(Context::Background(), ps_, provider_, staging_, "Web Server 01", "crash");
  ASSERT_TRUE(out) << out.error().Message();
  const auto& m = out->manifest;
  // The slug turns "Web Server 01" into "web-server-01"; a number and eight hex digits follow it.
  EXPECT_TRUE(std::regex_match(m.ID, std::regex("hyperv-web-server-01-[0-9]+-[0-9a-f]{8}"))) << m.ID;
  EXPECT_EQ(m.ExportRoot, "Web Server 01");
  ASSERT_EQ(m.Files.size(), 2u);
  // "Virtual Hard Disks" sorts before "Virtual Machines", so the disk is entry 0 and the
  // configuration entry 1, though the export wrote them the other way round.
  EXPECT_EQ(m.Files[0].sourcePath, "Web Server 01/Virtual Hard Disks/os.vhdx");
  EXPECT_EQ(m.Files[0].backupPath, "snapshots/" + m.ID + "/files/Web Server 01/Virtual Hard Disks/os.vhdx");
  // 3000 bytes of disk plus the 6 bytes of "config".
  EXPECT_EQ(m.Size, 3006);
  EXPECT_EQ(provider_.objects[m.Files[1].backupPath], "config");
  for (const auto& f : m.Files)
    EXPECT_EQ(f.sha256, crypto::HexEncode(crypto::Sha256Of(provider_.objects[f.backupPath]))) << f.sourcePath;
  EXPECT_TRUE(StagingEmpty());
  // The stored manifest reads back, and as a file snapshot's manifest too (one key space).
  std::string stored = provider_.objects["snapshots/" + m.ID + "/manifest.json"];
  EXPECT_EQ(stored.back(), '\n');
  EXPECT_NE(stored.find(R"("vmName":"Web Server 01")"), std::string::npos);
  EXPECT_NE(stored.find(R"("consistencyType":"crash","exportRoot":"Web Server 01")"), std::string::npos);
  ASSERT_TRUE(backup::DecodeSnapshotManifest(stored));
  EXPECT_NE(stored.find(R"("sha256":")" + m.Files[0].sha256 + "\""), std::string::npos);
  // Verification checks the export's content against those digests.
  EXPECT_EQ(backup::VerifyIntegrity(Context::Background(), provider_, m.ID).status, "passed");
  // The replacement has the same length as "config", so a size comparison would miss it and only
  // the digest can tell.
  provider_.Put(m.Files[1].backupPath, "CONFIG");
  EXPECT_EQ(backup::VerifyIntegrity(Context::Background(), provider_, m.ID).failedFiles,
            std::vector<std::string>{m.Files[1].backupPath});
  // The original content goes back so that the restore below finds what the manifest's digest
  // describes.
  provider_.Put(m.Files[1].backupPath, "config");

  auto restored = RestoreVMFromStorage(Context::Background(), ps_, provider_, staging_, m.ID, "web-restored", true);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(imported_config_, "config");
  EXPECT_EQ(restored->NewVMID, kGuid);
  EXPECT_TRUE(StagingEmpty());
  auto import = ps_.ScriptsWith("Import-VM")[0];
  EXPECT_NE(import.find(" -Copy -GenerateNewId; $vm.Id.Guid"), std::string::npos);
  // The rename picks the imported VM by its id, never "the newest VM".
  EXPECT_EQ(ps_.ScriptsWith("Rename-VM")[0],
            std::string("Get-VM -Id '") + kGuid + "' | Rename-VM -NewName 'web-restored'");
}

// Covers both upload stages: first the manifest is refused once the files are stored, then one of
// the export's files. Either way no key may remain in the provider and no directory in staging.
TEST_F(SnapshotStoreTest, FailedUploadsLeaveNothingBehind) {
  provider_.fail_upload = [](const std::string& key) {
    return key.ends_with("manifest.json") ? Error::New("quota exceeded") : Error();
  };
  auto out = BackupVMToStorage(Context::Background(), ps_, provider_, staging_, "web", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "failed to upload Hyper-V manifest: quota exceeded");
  EXPECT_TRUE(provider_.Keys().empty());
  EXPECT_TRUE(StagingEmpty());

  provider_.fail_upload = [](const std::string& key) {
    return key.ends_with(".vmcx") ? Error::New("connection reset") : Error();
  };
  out = BackupVMToStorage(Context::Background(), ps_, provider_, staging_, "web", "");
  ASSERT_FALSE(out);
  // Only the prefix is compared here, since the rest of the message comes from the layers below.
  EXPECT_EQ(out.error().Message().rfind("failed to upload Hyper-V export: ", 0), 0u) << out.error().Message();
  EXPECT_TRUE(provider_.Keys().empty());
  EXPECT_TRUE(StagingEmpty());
}

TEST_F(SnapshotStoreTest, HostileManifestsAreRefused) {
  HypervSnapshotManifest m;
  m.ID = "hyperv-x";
  // The object behind this entry does exist, so the expected error can only come from the path
  // check and not from a failed download.
  m.Files = {{"../outside.txt", "snapshots/hyperv-x/files/a", 1, {}}};
  provider_.Put("snapshots/hyperv-x/files/a", "x");
  EXPECT_EQ(RestoreHypervSnapshotFiles(Context::Background(), provider_, m, staging_).Message(),
            "invalid export path \"../outside.txt\"");

  // `want` holds the folder name on success and the message on failure. An empty root falls back
  // to the first file's first element, so "../x" yields ".." and is refused, while " /vm1/ " loses
  // its spaces and slashes and passes.
  struct Case {
    std::string export_root, first_file, want;
  } cases[] = {
      {"", "vm1/Virtual Machines/a.vmcx", "vm1"},
      {" /vm1/ ", "", "vm1"},
      {"", "", "manifest export root is missing"},
      {"a/b", "", "invalid export root \"a/b\""},
      {"..", "", "invalid export root \"..\""},
      {"", "../x", "invalid export root \"..\""},
      {"C:\\Windows", "", "invalid export root \"C:\\\\Windows\""},
  };
  // The root must exist on disk to be accepted, so the two cases that expect "vm1" depend on this
  // folder.
  testing::WriteTree(path::Native::Join(staging_, "vm1", "f"), "x");
  for (const auto& c : cases) {
    HypervSnapshotManifest mm;
    mm.ExportRoot = c.export_root;
    // Without a first file the list stays empty, which is how the "manifest export root is
    // missing" case arises.
    if (!c.first_file.empty()) mm.Files = {{c.first_file, "k", 1, {}}};
    auto root = HypervImportRoot(mm, staging_);
    EXPECT_EQ(root ? path::Native::Base(*root) : root.error().Message(), c.want);
  }
}

// The expected disk sizes fit twice the snapshot size with a floor of 50: 24.9 and 25 GiB give 50,
// 30 GiB gives 60, and an empty snapshot still gives 50.
TEST(VMEstimate, DiskFromSnapshotSize) {
  const int64_t gib = 1073741824;
  EXPECT_EQ(EstimateForSize(gib * 249 / 10).RequiredDiskGB, 50);
  EXPECT_EQ(EstimateForSize(gib * 25).RequiredDiskGB, 50);
  EXPECT_EQ(EstimateForSize(gib * 30).RequiredDiskGB, 60);
  EXPECT_EQ(
      json::Encode(EstimateForSize(0)),
      R"({"recommendedMemoryMb":4096,"recommendedCpu":2,"requiredDiskGb":50,"platform":"windows","osVersion":""})");
  fakes::MemoryProvider provider;
  // 32212254720 bytes are 30 GiB, so the estimate read through the manifest must match the direct
  // one above.
  provider.Put("snapshots/s1/manifest.json", R"({"id":"s1","files":[],"size":32212254720})");
  EXPECT_EQ(EstimateVM(Context::Background(), provider, "s1")->RequiredDiskGB, 60);
  EXPECT_EQ(
      EstimateVM(Context::Background(), provider, "nope").error().Message().rfind("failed to download manifest: ", 0),
      0u);
  // A lone brace downloads without trouble but is not valid JSON, which separates the parse error
  // from the download error.
  provider.Put("snapshots/bad/manifest.json", "{");
  EXPECT_EQ(EstimateVM(Context::Background(), provider, "bad").error().Message().rfind("failed to parse manifest: ", 0),
            0u);
}

}  // namespace
}  // namespace kb::hyperv
