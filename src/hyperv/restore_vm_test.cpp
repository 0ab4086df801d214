/*
 * Runs the restore of a snapshot as a VM, and the import of an exported VM, without Hyper-V:
 * PowerShell is answered by scripted rules, storage is in memory, and drives are folders under a
 * temporary directory. The tests judge a run by three things: the result and error returned, the
 * files left on the fake drive, and the scripts recorded. A rule added later wins over an earlier
 * one, so a test overrides the fixture's defaults simply by adding its own.
 */
#include "hyperv/restore_vm.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/partial.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "fakes/tampered_objects.h"
#include "hyperv/import.h"
#include "hyperv/scripted_ps_test.h"
#include "hyperv/vm_disk.h"

namespace kb::hyperv {
namespace {

// Printed by the fake New-VM and Import-VM, so a test can follow it from there into the result and
// the later scripts.
const char* kGuid = "0a1b2c3d-0000-1111-2222-333344445555";

// Gives a marker text for an unreadable file, so a comparison fails with a message instead of
// dereferencing an empty result.
std::string Read(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<missing>";
}

// A store whose downloads can be watched and stopped.
class WatchedProvider : public fakes::MemoryProvider {
 public:
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    // The hook runs ahead of the real download, so a test can cancel the context while a file is
    // about to be fetched.
    if (before_download) before_download(key);
    return MemoryProvider::Download(ctx, key, local_path);
  }
  std::function<void(const std::string&)> before_download;
};

class RestoreAsVMTest : public ::testing::Test {
 protected:
  // Also called by hand from tests that loop over cases, so it must rebuild all that a case may
  // change: a new folder, a new script runner, and the stored objects put back under the same
  // keys.
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "hyperv-restorevm-test-*");
    ps_ = std::make_shared<testing::ScriptedPS>();
    host_ = testing::TestHost(ps_, dir_);
    // The EFI system partition gets S:, the Windows volume E:.
    ps_->Print("Mount-VHD", "\r\nS\r\nE\r\n");
    // The space in the name makes the tests cover a disk path that needs quoting.
    vhds_ = path::Native::Join(dir_, "host disks");
    ps_->Print("(Get-VMHost).VirtualHardDiskPath", vhds_ + "\r\n");
    ps_->Print("New-VM", std::string(kGuid) + "\r\n");
    ps_->Print("Get-VMSwitch | Select-Object", "External\r\n");
    // Three entries: a plain path, one under a shadow-copy device, and one that climbs out of the
    // drive. The last shares the key k/a, whose object exists, so only its path can make it fail.
    provider_.Put(
        "snapshots/s1/manifest.json",
        R"({"id":"s1","files":[)"
        R"({"sourcePath":"C:\\Windows\\System32\\config\\SYSTEM","backupPath":"k/system","size":3},)"
        R"({"sourcePath":"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2\\Users\\bob\\a.txt","backupPath":"k/a","size":1},)"
        R"({"sourcePath":"C:\\..\\escape.txt","backupPath":"k/a","size":1}],"size":5})");
    provider_.Put("k/system", "reg");
    provider_.Put("k/a", "a");
    // Only vmbus.sys is on this host.
    testing::WriteTree(host_.hostPath(kHostDriverFiles[0]), "sys");
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  // Drive E is where the fake Mount-VHD puts the Windows volume, so a restored file shows up below
  // drives/E.
  std::string Volume(const std::string& rel) { return path::Native::Join(dir_, "drives", "E", rel); }
  // Zeros in the shape ask for the defaults, and an empty switch name for the host's first listed
  // switch.
  Partial<VMRestoreFromBackupResult> Restore(NewVMShape shape = {"restored", 0, 0, 0, ""}, const std::string& sw = "",
                                             const Context& ctx = Context::Background()) {
    return RestoreAsVM(ctx, host_, &provider_, "s1", shape, sw);
  }

  std::string dir_, vhds_;
  std::shared_ptr<testing::ScriptedPS> ps_;
  Host host_;
  WatchedProvider provider_;
};

// The switch named exactly `sw` connected to the VM with the identifier kGuid.
std::string Connect(const std::string& sw) {
  // The name is compared with -ceq, a case-sensitive match without wildcards, and the VM is
  // addressed by its id, since Hyper-V lets two VMs share a name.
  return "$sw = @(Get-VMSwitch | Where-Object Name -ceq '" + sw +
         "'); if (-not $sw) { throw 'no virtual switch is named \"" + sw + "\"' }; Get-VM -Id '" + kGuid +
         "' | Get-VMNetworkAdapter | Connect-VMNetworkAdapter -VMSwitch $sw[0]";
}

TEST_F(RestoreAsVMTest, FilesDriversAndVM) {
  auto [r, err] = Restore();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.NewVMID, kGuid);
  EXPECT_EQ(*fs::ReadFile(Volume("Windows/System32/config/SYSTEM")), "reg");
  // The shadow-copy device prefix is dropped from the source path, leaving Users\bob\a.txt below
  // the drive.
  EXPECT_EQ(*fs::ReadFile(Volume("Users/bob/a.txt")), "a");
  // The entry that climbs out of the drive costs a warning, not the restore.
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"path traversal blocked: C:\\..\\escape.txt"});
  // The disk lives in a folder of its own in the host's disk folder, and stays with the VM.
  EXPECT_TRUE(fs::Exists(path::Native::Dir(r.VHDXPath)));
  EXPECT_EQ(path::Native::Dir(path::Native::Dir(r.VHDXPath)), vhds_);
  EXPECT_EQ(path::Native::Base(r.VHDXPath), "restored.vhdx");
  // Laid out for UEFI firmware: EFI system partition (FAT32), reserved partition, NTFS; boot files written.
  std::string layout = ps_->ScriptsWith("Mount-VHD")[0];
  // Each search starts where the last one matched, so the steps must appear in this order. After a
  // miss the position is npos, and the searches that follow miss too.
  size_t at = 0;
  for (const char* step : {"-PartitionStyle GPT", "-FileSystem FAT32", "'{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}'",
                           "-Size 16MB -GptType '{e3c9e316-0b5c-4db8-817d-f92df00215ae}'", "-FileSystem NTFS"}) {
    at = layout.find(step, at);
    EXPECT_NE(at, std::string::npos) << step;
  }
  EXPECT_EQ(ps_->ScriptsWith("bcdboot"),
            std::vector<std::string>{"bcdboot E:\\Windows /s S: /f UEFI; exit $LASTEXITCODE"});
  // Checks the field order of the JSON as well; generation is there only because it is not zero,
  // as that field is left out when empty.
  EXPECT_NE(json::Encode(r).find(R"("newVmId":")" + std::string(kGuid) + R"(","generation":2,)"), std::string::npos);
  // Defaults: 60 GiB disk, 4096 MiB, 2 processors; the driver arguments are quoted whole.
  EXPECT_EQ(ps_->ScriptsWith("New-VHD")[0], "New-VHD -Path '" + r.VHDXPath + "' -SizeBytes 64424509440 -Dynamic");
  EXPECT_EQ(
      ps_->ScriptsWith("dism"),
      std::vector<std::string>{
          "dism '/Image:E:' /Add-Driver '/Driver:C:\\Windows\\System32\\drivers' /ForceUnsigned; exit $LASTEXITCODE"});
  EXPECT_NE(
      ps_->ScriptsWith("New-VM")[0].find("-Generation 2 -MemoryStartupBytes 4294967296 -VHDPath '" + r.VHDXPath + "'"),
      std::string::npos);
  // The processor count is set through the id New-VM printed, not through the VM's name.
  EXPECT_EQ(ps_->ScriptsWith("Set-VM")[0], std::string("Get-VM -Id '") + kGuid + "' | Set-VM -ProcessorCount 2");
  EXPECT_EQ(ps_->ScriptsWith("Connect-VMNetworkAdapter")[0], Connect("External"));
  // Exactly one: after the explicit dismount, the mounted disk's destructor must not run a second.
  EXPECT_EQ(ps_->ScriptsWith("Dismount-VHD").size(), 1u);
  EXPECT_TRUE(fs::RemoveAll(path::Native::Dir(r.VHDXPath)).ok());
}

TEST_F(RestoreAsVMTest, NamedSwitchAndNoSwitch) {
  // Square brackets are wildcards in PowerShell patterns, so this name would match "Ext1" and not
  // itself if it were not compared literally.
  auto [r, err] = Restore({"r2", 512, 1, 1, ""}, "Ext[1]");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ps_->ScriptsWith("Connect-VMNetworkAdapter")[0], Connect("Ext[1]"));
  EXPECT_TRUE(ps_->ScriptsWith("Get-VMSwitch | Select-Object").empty());  // no default switch looked up
  EXPECT_TRUE(fs::RemoveAll(path::Native::Dir(r.VHDXPath)).ok());

  // Overrides the fixture's "External" with no output, as on a host without a switch; the VM must
  // still be made.
  ps_->Print("Get-VMSwitch | Select-Object", "");
  auto [r2, err2] = Restore({"r3", 0, 0, 0, ""});
  ASSERT_TRUE(err2.ok()) << err2.Message();
  // The runner keeps its scripts across both restores, so the count of 1 is the connection made
  // for r2.
  EXPECT_EQ(ps_->ScriptsWith("Connect-VMNetworkAdapter").size(), 1u);  // none for r3
  EXPECT_TRUE(fs::RemoveAll(path::Native::Dir(r2.VHDXPath)).ok());
}

// Each case breaks one step, from mounting to VM creation. The same text must come back in the
// error and in the result, and neither the disk's folder nor the mount may be left behind.
TEST_F(RestoreAsVMTest, FailuresDismountAndRemoveTheWorkDir) {
  struct Case {
    std::string name;
    // Called after SetUp, so that its rules come before the fixture's.
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"two letters", [&] { ps_->Print("Mount-VHD", "EF\r\n"); },
       "vmrestore: mount/partition: unexpected drive letter: \"EF\""},
      {"not a letter", [&] { ps_->Print("Mount-VHD", ".\r\n"); },
       "vmrestore: mount/partition: unexpected drive letter: \".\""},
      {"no letter", [&] { ps_->Print("Mount-VHD", " \r\n"); },
       "vmrestore: mount/partition: no drive letter assigned after partitioning"},
      {"no EFI letter", [&] { ps_->Print("Mount-VHD", "E\r\n"); },
       "vmrestore: mount/partition: no drive letter assigned to the EFI system partition"},
      {"no file restored",
       [&] {
         // Two files fail for want of their objects and the third for its path, which makes the 3
         // in the expected message.
         provider_.objects.erase("k/a");
         provider_.objects.erase("k/system");
       },
       "vmrestore: no files restored: 3 failed"},
      {"new-vm", [&] { ps_->FailOn("New-VM", "powershell failed: exit code 1: denied"); },
       "vmrestore: create VM: New-VM: powershell failed: exit code 1: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case afresh, since rules, recorded scripts and erased objects would otherwise
    // carry over. The framework's own TearDown clears up after the last case.
    TearDown();
    SetUp();
    c.setup();
    auto [r, err] = Restore();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(r.Error, c.want);
    EXPECT_EQ(r.Status, "failed");
    // The duration is filled in on success alone.
    EXPECT_EQ(r.DurationMs, 0);
    // The path is known even after a failure, because it is stored before the disk is made.
    EXPECT_FALSE(fs::Exists(path::Native::Dir(r.VHDXPath)));
    // The bad-letter cases fail inside the mount itself, after Mount-VHD has run, so the dismount
    // must happen on that way out too.
    EXPECT_GE(ps_->ScriptsWith("Dismount-VHD").size(), 1u);
  }
}

// The whole restore point goes onto the disk, carried files included; a
// stored object that does not match its entry fails its file with the content
// text and never reaches the disk.
TEST_F(RestoreAsVMTest, TamperedObjectsFailTheirFileWithTheContentText) {
  for (const auto& c : fakes::kTamperCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    backup::Snapshot snap;
    snap.id = "s1";
    // Stores the content and returns an entry whose size and SHA-256 fit it, so an object matches
    // its entry until a test replaces it.
    auto entry = [&](const char* src, const char* key, const std::string& content) {
      backup::SnapshotFile f;
      f.sourcePath = src;
      f.backupPath = key;
      f.size = static_cast<int64_t>(content.size());
      f.sha256 = crypto::HexEncode(crypto::Sha256Of(content));
      provider_.Put(key, content);
      return f;
    };
    snap.files.push_back(entry("C:\\Windows\\System32\\config\\SYSTEM", "k/system", "registry hive"));
    snap.files.push_back(entry("C:\\Users\\bob\\a.txt", "k/a", "bob's notes"));
    // Its object lies under an older snapshot's key, and it is listed as carried, not among the
    // snapshot's own files.
    snap.carried.push_back(entry("C:\\Users\\bob\\old.txt", "snapshots/s0/files/old", "older"));
    provider_.Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(snap));
    // Must come after the entry calls, as they store the true content under k/a. The manifest
    // keeps the hash of "bob's notes" while the object no longer matches it.
    provider_.Put("k/a", c.object("bob's notes"));

    auto [r, err] = Restore();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(r.Status, "completed");
    // One warning for three files: the altered object must not affect its neighbours.
    ASSERT_EQ(r.Warnings.size(), 1u);
    EXPECT_TRUE(r.Warnings[0].starts_with(
        "restore failed for C:\\Users\\bob\\a.txt: content does not match the manifest: sha256 "))
        << r.Warnings[0];
    EXPECT_FALSE(fs::Exists(Volume("Users/bob/a.txt")));
    EXPECT_EQ(Read(Volume("Users/bob/old.txt")), "older");
    EXPECT_EQ(Read(Volume("Windows/System32/config/SYSTEM")), "registry hive");
    auto left = fs::ReadDir(Volume(""));
    ASSERT_TRUE(left);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix ".kavrin".
    for (const auto& e : *left) EXPECT_NE(e.name.rfind(".kavrin", 0), 0u) << "staging left on the disk: " << e.name;
    // After a success the folder stays, so the test removes it.
    EXPECT_TRUE(fs::RemoveAll(path::Native::Dir(r.VHDXPath)).ok());
  }
}

TEST_F(RestoreAsVMTest, CancellationIsCheckedBeforeEachFile) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int downloads = 0;
  provider_.before_download = [&](const std::string& key) {
    // The manifest is fetched through the same provider, so only keys under k/ count. The first
    // one cancels the context; later ones would still be counted.
    if (key.starts_with("k/") && ++downloads == 1) cancel();
  };
  auto [r, err] = Restore({"restored", 0, 0, 0, ""}, "", ctx);
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_EQ(r.Error, "operation cancelled: context canceled");
  // The check before the second file ends the run, so the second download is never asked for.
  EXPECT_EQ(downloads, 1);
  EXPECT_TRUE(ps_->ScriptsWith("New-VM").empty());
  // A cancelled run must still dismount, and it stops before any VM is created.
  EXPECT_EQ(ps_->ScriptsWith("Dismount-VHD").size(), 1u);
  EXPECT_FALSE(fs::Exists(path::Native::Dir(r.VHDXPath)));
}

// A folder the request names takes the disk as it is; a failed restore then
// removes the disk alone. Without one, the host's default disk folder must be usable.
TEST_F(RestoreAsVMTest, RequestedFolderOrTheHostsDiskFolder) {
  std::string mine = path::Native::Join(dir_, "mine");
  testing::WriteTree(path::Native::Join(mine, "other.vhdx"), "x");
  // The runner's default answer creates no file. This one writes a file at the script's first
  // literal, the disk path, so the checks below can tell a kept disk from a removed one.
  ps_->On("New-VHD", [](const std::string& script) -> Result<std::string> {
    testing::WriteTree(fakes::ParsePSScript(script).literals[0], "disk");
    return std::string();
  });
  auto [r, err] = Restore({"restored", 0, 0, 0, mine});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.VHDXPath, path::Native::Join(mine, "restored.vhdx"));
  EXPECT_TRUE(fs::Exists(r.VHDXPath));
  // A named folder makes the lookup of the host's default needless.
  EXPECT_TRUE(ps_->ScriptsWith("Get-VMHost").empty());

  // Fails after the disk exists, so the removal of again.vhdx is put to the test.
  ps_->FailOn("New-VM", "powershell failed: exit code 1: denied");
  auto [failed, ferr] = Restore({"again", 0, 0, 0, mine});
  ASSERT_FALSE(ferr.ok());
  EXPECT_FALSE(fs::Exists(path::Native::Join(mine, "again.vhdx")));
  // The folder was there before the run, so what else lies in it must survive.
  EXPECT_TRUE(fs::Exists(path::Native::Join(mine, "other.vhdx")));

  ps_->FailOn("Get-VMHost", "powershell failed: exit code 1: no Hyper-V");
  EXPECT_EQ(Restore().error.Message(),
            "vmrestore: create work dir: default virtual hard disk folder: powershell failed: exit code 1: no Hyper-V");
  // Added last, so it wins over the failing rule above: the lookup now succeeds, but its path is
  // not absolute.
  ps_->Print("Get-VMHost", "relative\r\n");
  EXPECT_EQ(Restore().error.Message(),
            "vmrestore: create work dir: default virtual hard disk folder: backup path must be absolute: relative");
}

// The VM name becomes the disk's file name, so separators, ".." and colons are refused. The size
// limits guard the conversion to bytes: 9000000000 GiB is about 9.66e18 bytes, above the int64_t
// maximum of about 9.22e18.
TEST_F(RestoreAsVMTest, RefusedBeforeAnythingRuns) {
  struct Case {
    NewVMShape shape;
    std::string want;
  } cases[] = {
      {{"", 0, 0, 0, ""}, "vmrestore: vmName is required"},
      {{"a/b", 0, 0, 0, ""}, "vmrestore: invalid vmName \"a/b\""},
      {{"a\\b", 0, 0, 0, ""}, "vmrestore: invalid vmName \"a\\\\b\""},
      {{"..", 0, 0, 0, ""}, "vmrestore: invalid vmName \"..\""},
      {{"x:y", 0, 0, 0, ""}, "vmrestore: invalid vmName \"x:y\""},
      {{"ok", 0, 0, 9000000000, ""}, "vmrestore: diskSizeGb too large: 9000000000"},
      {{"ok", 9000000000000000, 0, 0, ""}, "vmrestore: memoryMb too large: 9000000000000000"},
      {{"ok", 0, 0, 0, "relative"}, "vmrestore: invalid workDir: backup path must be absolute: relative"},
      {{"ok", 0, 0, 0, "../up"}, "vmrestore: invalid workDir: path traversal not allowed: ../up"},
  };
  for (const auto& c : cases) EXPECT_EQ(Restore(c.shape).error.Message(), c.want);
  EXPECT_EQ(RestoreAsVM(Context::Background(), host_, nullptr, "s1", {"ok", 0, 0, 0, ""}, "").error.Message(),
            "vmrestore: backup provider is required");
  // Holds for all the calls above together: a refusal must come before the host is touched.
  EXPECT_TRUE(ps_->Scripts().empty());
}

TEST(ImportVM, FindsConfigAndRenamesByTheImportedId) {
  std::string dir = *fs::MkdirTemp("", "hyperv-import-test-*");
  testing::WriteTree(path::Native::Join(dir, "vm", "Virtual Machines", "B.vmcx"), "b");
  testing::WriteTree(path::Native::Join(dir, "vm", "Virtual Machines", "A.VMCX"), "a");
  testing::WriteTree(path::Native::Join(dir, "old", "Virtual Machines", "c.xml"), "c");
  // One level down is found by the third pattern; .vmcx wins over .xml.
  EXPECT_EQ(*FindVMConfig(dir), path::Native::Join(dir, "vm", "Virtual Machines", "A.VMCX"));
  EXPECT_EQ(*FindVMConfig(path::Native::Join(dir, "old")), path::Native::Join(dir, "old", "Virtual Machines", "c.xml"));
  // Given the "Virtual Machines" folder itself, the search finds nothing, although the files lie
  // right in it.
  EXPECT_EQ(FindVMConfig(path::Native::Join(dir, "vm", "Virtual Machines")).error().Message(),
            "no VM configuration file found in " + path::Native::Join(dir, "vm", "Virtual Machines"));

  testing::ScriptedPS ps;
  ps.Print("Import-VM", std::string(kGuid) + "\r\n");
  auto kept = ImportVM(ps, dir, "", false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->NewVMID, "");  // the exported name is kept
  EXPECT_TRUE(ps.ScriptsWith("Rename-VM").empty());

  // The import has already happened when the rename fails, so the call still succeeds, with an
  // empty NewVMID.
  ps.FailOn("Rename-VM", "powershell failed: exit code 1: no");
  auto unrenamed = ImportVM(ps, dir, "new", false);
  ASSERT_TRUE(unrenamed);
  EXPECT_EQ(unrenamed->NewVMID, "");

  ps.Print("Import-VM", "no id here\r\n");
  auto odd = ImportVM(ps, dir, "new", false);
  ASSERT_TRUE(odd);
  // The 1 is the failed rename from before: the runner records a script before it answers.
  EXPECT_EQ(ps.ScriptsWith("Rename-VM").size(), 1u);  // nothing is renamed without the imported VM's id
  EXPECT_EQ(ImportVM(ps, "", "x", false).error().Message(), "hyperv: import operation failed: exportPath is required");
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::hyperv
