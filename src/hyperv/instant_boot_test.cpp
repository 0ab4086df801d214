/*
 * Drives InstantBoot against a scripted PowerShell runner, an in-memory backup provider and a
 * scratch folder that holds the host's drives. The fixture stores a manifest for snapshot "s1" and
 * its objects, and a test then changes one part (an object, a scripted answer, the context) before
 * it calls Boot. Boot puts the background task into sync_ instead of starting it, so the test
 * decides when the sync runs and with which context. The checks read the scripts the runner
 * recorded, the files left on disk, and the result next to its error.
 */
#include "hyperv/instant_boot.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/partial.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "fakes/tampered_objects.h"
#include "hyperv/scripted_ps_test.h"

namespace kb::hyperv {
namespace {

// The scripted New-VM prints this id with a line end; the tests expect it back bare, in NewVMID
// and in the Start-VM script.
const char* kGuid = "0a1b2c3d-0000-1111-2222-333344445555";

// A file that cannot be read gives "<missing>", so a comparison fails with readable text instead
// of dereferencing an empty result.
std::string Read(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<missing>";
}

// The match is on text and not on folder names: "C:/Users/bob/boot/x" contains "boot/", while in
// "reboot.txt" a dot follows "boot", so it does not match.
TEST(InstantBoot, BootCriticalPatterns) {
  struct Case {
    std::string path;
    bool critical;
  } cases[] = {
      {"C:\\Windows\\System32\\config\\SYSTEM", true}, {"C:\\Windows\\System32\\ntoskrnl.exe", true},
      {"C:\\windows\\system32\\ntoskrnl.exe", false},  // case-sensitive
      {"C:\\EFI\\Microsoft\\Boot\\bcd", true},         {"C:\\Windows\\System32\\drivers\\etc\\hosts", true},
      {"C:\\Windows\\System32\\winload.efi", true},    {"C:\\Users\\bob\\boot\\x", true},  // "boot/" anywhere
      {"C:\\Users\\bob\\reboot.txt", false},           {"C:\\Windows\\notepad.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBootCritical(c.path), c.critical) << c.path;
}

class InstantBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "hyperv-instantboot-test-*");
    ps_ = std::make_shared<testing::ScriptedPS>();
    // Drive letters become folders under dir_: what a run writes to E: lands in "drives/E", where
    // the tests look for it.
    host_ = testing::TestHost(ps_, dir_);
    ps_->Print("Mount-VHD", "S\r\nE\r\n");  // the EFI system partition, then the Windows volume
    vhds_ = path::Native::Join(dir_, "host disks");
    // Asked for only when the shape names no work folder. The line end has to be cut off before
    // the text can serve as a path.
    ps_->Print("(Get-VMHost).VirtualHardDiskPath", vhds_ + "\r\n");
    ps_->Print("New-VM", std::string(kGuid) + "\r\n");
    // New-VHD makes the disk file, so leftovers show.
    ps_->On("New-VHD", [](const std::string& script) -> Result<std::string> {
      // The first literal is the -Path value. For the differencing disk the literals are
      // ib-diff.vhdx and then its parent ib-base.vhdx, so the file made is the child.
      testing::WriteTree(fakes::ParsePSScript(script).literals[0], "disk");
      return std::string();
    });
    provider_ = std::make_shared<fakes::MemoryProvider>();
    Snapshot({{"C:\\Windows\\System32\\config\\SYSTEM", "k/sys"},
              {"C:\\Windows\\System32\\ntoskrnl.exe", "k/nt"},
              {"C:\\Users\\bob\\a.txt", "k/a"},
              {"C:\\Users\\bob\\b.txt", "k/b"}});
    provider_->Put("k/sys", "sys");
    provider_->Put("k/nt", "nt");
    provider_->Put("k/a", "a");
    provider_->Put("k/b", "b");
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  // Entries get size 1 and no SHA-256 whatever the object holds ("sys" has three bytes), so these
  // runs do not depend on a matching hash; the tamper test fills in hashes itself. A second call
  // replaces the manifest and leaves the objects as they are.
  void Snapshot(const std::vector<std::pair<std::string, std::string>>& files) {
    backup::Snapshot s;
    s.id = "s1";
    for (const auto& [src, key] : files) s.files.push_back({src, key, 1, {}});
    provider_->Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(s));
  }

  // sync_ stays empty when InstantBoot never calls the starter, which is how a test sees that no
  // sync was handed over.
  Partial<InstantBootResult> Boot(const std::string& work_dir, const Context& ctx = Context::Background()) {
    return InstantBoot(ctx, host_, provider_, "s1", {"ib", 0, 0, 0, work_dir},
                       [this](std::function<void(const Context&)> task) { sync_ = std::move(task); });
  }

  std::string dir_, vhds_;
  std::shared_ptr<testing::ScriptedPS> ps_;
  Host host_;
  std::shared_ptr<fakes::MemoryProvider> provider_;
  std::function<void(const Context&)> sync_;
};

TEST_F(InstantBootTest, BootsThenSyncsTheRest) {
  // The restored volume has a Windows folder, so the boot loader is written.
  std::string work = path::Native::Join(dir_, "work");
  // The given folder already exists and is not empty; the run has to accept it as it is.
  testing::WriteTree(path::Native::Join(work, "keep"), "");
  auto [r, err] = Boot(work);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.NewVMID, kGuid);
  EXPECT_TRUE(r.BackgroundSyncActive);
  // The source path loses its drive letter and continues under the mounted Windows volume, here E.
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(dir_, "drives", "E", "Windows", "System32", "ntoskrnl.exe")), "nt");
  // The boot files go to the EFI system partition.
  EXPECT_EQ(ps_->ScriptsWith("bcdboot"),
            std::vector<std::string>{"bcdboot E:\\Windows /s S: /f UEFI; exit $LASTEXITCODE"});
  std::string base = path::Native::Join(work, "ib-base.vhdx");
  // The VM writes to the child disk, so the base disk keeps the state that was restored.
  EXPECT_EQ(ps_->ScriptsWith("-Differencing")[0], "New-VHD -Path '" + path::Native::Join(work, "ib-diff.vhdx") +
                                                      "' -ParentPath '" + base + "' -Differencing");
  // Selecting by the id New-VM printed starts this VM even if another one is also named "ib".
  EXPECT_EQ(ps_->ScriptsWith("Start-VM"),
            std::vector<std::string>{std::string("Get-VM -Id '") + kGuid + "' | Start-VM"});
  EXPECT_NE(json::Encode(r).find(R"("generation":2,)"), std::string::npos);

  // The sync runs after the answer, with the context its starter gives it.
  ASSERT_TRUE(sync_);
  // The list is written last, so its absence shows that the cancelled run stopped early. The same
  // task then runs again with a live context, so one run must not use up what the next one needs.
  auto [cancelled_ctx, cancel] = WithCancel(Context::Background());
  cancel();
  sync_(cancelled_ctx);
  std::string staging = path::Native::Join(work, "sync-staging");
  EXPECT_FALSE(fs::Exists(path::Native::Join(staging, "sync-manifest.txt")));
  sync_(Context::Background());
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(staging, "Users", "bob", "b.txt")), "b");
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(staging, "sync-manifest.txt")),
            "C:\\Users\\bob\\a.txt\nC:\\Users\\bob\\b.txt\n");
  EXPECT_TRUE(fs::Exists(base));
}

TEST_F(InstantBootTest, NoRemainingFilesNoSync) {
  // Boot-critical by pattern, but the Windows folder is not at the volume's root.
  Snapshot(
      {{"D:\\old\\Windows\\System32\\config\\SYSTEM", "k/sys"}, {"D:\\old\\Windows\\System32\\config\\SAM", "k/sys"}});
  auto [r, err] = Boot("");
  ASSERT_TRUE(err.ok()) << err.Message();
  // Without a work folder the disks get a folder of their own in the host's disk folder.
  EXPECT_EQ(path::Native::Dir(r.WorkDir), vhds_);
  EXPECT_EQ(r.BaseVHDXPath, path::Native::Join(r.WorkDir, "ib-base.vhdx"));
  // Both entries are boot-critical and went to the disk before the start, so nothing remains to
  // sync.
  EXPECT_FALSE(r.BackgroundSyncActive);
  EXPECT_FALSE(sync_);
  // Without a Windows folder the boot loader is skipped and the VM still starts.
  EXPECT_TRUE(ps_->ScriptsWith("bcdboot").empty());
  EXPECT_EQ(ps_->ScriptsWith("Start-VM").size(), 1u);
  EXPECT_NE(json::Encode(r).find(R"("status":"completed")"), std::string::npos);
}

// Whatever the outcome, the disks and their folder stay, and the answer says where.
TEST_F(InstantBootTest, DegradedFailedAndCancelledRunsKeepTheirDisks) {
  // The manifest still lists ntoskrnl.exe, so its download fails. One missing file out of two is
  // enough for "degraded", which is an answer and not an error: err stays ok and the reason is in
  // r.Error.
  provider_->objects.erase("k/nt");
  auto [r, err] = Boot("");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.Status, "degraded");
  std::string base = path::Native::Join(r.WorkDir, "ib-base.vhdx");
  EXPECT_EQ(r.Error,
            "failed to download 1 boot-critical files: [C:\\Windows\\System32\\ntoskrnl.exe] (base disk kept at " +
                base + ")");
  EXPECT_EQ(r.BootTimeMs, 0);
  // The run ends before the VM is made but still detaches the disk, once, so the kept file is not
  // left mounted.
  EXPECT_TRUE(ps_->ScriptsWith("New-VM").empty());
  EXPECT_EQ(ps_->ScriptsWith("Dismount-VHD").size(), 1u);
  EXPECT_TRUE(fs::Exists(base));
  auto answer = json::Encode(r);
  // Encoding the path as JSON adds the quotes and escapes any backslashes, so the check holds with
  // either path separator.
  EXPECT_NE(answer.find(R"("baseVhdxPath":)" + json::Encode(base)), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("workDir":)" + json::Encode(r.WorkDir)), std::string::npos) << answer;
  EXPECT_EQ(answer.find("generation"), std::string::npos);  // no VM was made

  // With the object back, the run gets past the downloads and can reach the scripted failure.
  provider_->Put("k/nt", "nt");
  std::string work = path::Native::Join(dir_, "given");
  // New-VM comes after both disks are made, so both files must still be there; the error text
  // names only the base disk.
  ps_->FailOn("New-VM", "powershell failed: exit code 1: denied");
  auto [failed, ferr] = Boot(work);
  base = path::Native::Join(work, "ib-base.vhdx");
  EXPECT_EQ(ferr.Message(),
            "instantboot: create VM: New-VM: powershell failed: exit code 1: denied (base disk kept at " + base + ")");
  EXPECT_EQ(failed.Error, ferr.Message());
  EXPECT_TRUE(fs::Exists(base));
  EXPECT_TRUE(fs::Exists(path::Native::Join(work, "ib-diff.vhdx")));

  // This fails before a work folder exists, so the text has no "kept at" part.
  ps_->FailOn("Get-VMHost", "powershell failed: exit code 1: no Hyper-V");
  EXPECT_EQ(
      Boot("").error.Message(),
      "instantboot: create work dir: default virtual hard disk folder: powershell failed: exit code 1: no Hyper-V");
  // The folder is given, so the host's default folder is not needed. New-VHD fails with the folder
  // in place but no disk, so the text names the folder and BaseVHDXPath stays empty.
  ps_->FailOn("New-VHD", "powershell failed: exit code 1: disk full");
  auto [none, nerr] = Boot(work);
  EXPECT_EQ(nerr.Message(),
            "instantboot: create VHDX: powershell failed: exit code 1: disk full (work folder kept at " + work + ")");
  EXPECT_EQ(none.BaseVHDXPath, "");
}

TEST_F(InstantBootTest, FailuresAndCancellation) {
  std::string work = path::Native::Join(dir_, "w");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context ends while the mount script runs. The mount itself still succeeds, and the stop is
  // noticed at a later check, when a disk is attached and has to come off.
  ps_->On("Mount-VHD", [cancel = cancel](const std::string&) -> Result<std::string> {
    cancel();
    return std::string("S\r\nE\r\n");
  });
  size_t dismounts = ps_->ScriptsWith("Dismount-VHD").size();
  auto [rc, errc] = Boot(work, ctx);
  // Adding the "kept at" text must not lose the cause, or Is would no longer find the
  // cancellation. The result's text starts with "operation cancelled: ", the error's does not.
  EXPECT_TRUE(Is(errc, ErrCanceled()));
  const std::string kept = " (base disk kept at " + path::Native::Join(work, "ib-base.vhdx") + ")";
  EXPECT_EQ(errc.Message(), "context canceled" + kept);
  EXPECT_EQ(rc.Error, "operation cancelled: context canceled" + kept);
  EXPECT_EQ(rc.Status, "failed");
  EXPECT_EQ(ps_->ScriptsWith("Dismount-VHD").size(), dismounts + 1);  // dismounted before returning

  // An empty starter would mean a detached thread, but these calls fail on their arguments before
  // there is anything to sync. The name becomes part of the disk file names, so "a/b" would point
  // into a subfolder.
  EXPECT_EQ(InstantBoot(Context::Background(), host_, provider_, "s1", {"a/b", 0, 0, 0, ""}, nullptr).error.Message(),
            "instantboot: invalid vmName \"a/b\"");
  EXPECT_EQ(InstantBoot(Context::Background(), host_, provider_, "", {"a", 0, 0, 0, ""}, nullptr).error.Message(),
            "instantboot: snapshotId is required");
  EXPECT_EQ(Boot("relative").error.Message(), "instantboot: invalid workDir: backup path must be absolute: relative");
}

}  // namespace
}  // namespace kb::hyperv

namespace kb::hyperv {
namespace {

// A boot-critical object or one synced later that does not match its entry
// fails its file with the content text; the rest of the restore point,
// carried files included, comes back.
TEST_F(InstantBootTest, TamperedObjectsFailTheirFileWithTheContentText) {
  for (const auto& c : fakes::kTamperCases) {
    for (const char* key : {"k/b", "k/nt"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + key);
      // The rounds share one fixture object, so each begins with the scratch folder removed and
      // the fakes rebuilt; files left by one round would otherwise satisfy or break the checks of
      // the next.
      TearDown();
      SetUp();
      backup::Snapshot s;
      s.id = "s1";
      for (const auto& [src, k] : std::vector<std::pair<std::string, std::string>>{
               {"C:\\Windows\\System32\\ntoskrnl.exe", "k/nt"}, {"C:\\Users\\bob\\b.txt", "k/b"}}) {
        backup::SnapshotFile f;
        f.sourcePath = src;
        f.backupPath = k;
        f.size = 1;
        // The hash must be taken here, from the intact object: the Put below replaces the object
        // under `key`, which then no longer matches its entry.
        f.sha256 = crypto::HexEncode(crypto::Sha256Of(provider_->objects[k]));
        s.files.push_back(f);
      }
      // Carried files are in a list of their own, and this one has no hash; it must still be
      // synced.
      backup::SnapshotFile carried;
      carried.sourcePath = "C:\\Users\\bob\\a.txt";
      carried.backupPath = "k/a";
      carried.size = 1;
      s.carried.push_back(carried);
      provider_->Put("snapshots/s1/manifest.json", backup::EncodeSnapshotManifest(s));
      provider_->Put(key, c.object(provider_->objects[key]));

      std::vector<std::string> lines;
      std::mutex mu;
      log::SetSink([&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      });
      std::string work = path::Native::Join(dir_, "work");
      auto [r, err] = Boot(work);
      ASSERT_TRUE(err.ok()) << err.Message();
      std::string staging = path::Native::Join(work, "sync-staging");
      // A bad ntoskrnl.exe is found before the start and counts as missing, so no VM is made, and
      // its bytes must not stay on the volume. A bad b.txt is found only by the sync, when the
      // status is already "completed".
      if (std::string(key) == "k/nt") {
        EXPECT_EQ(r.Status, "degraded");
        EXPECT_TRUE(
            r.Error.starts_with("failed to download 1 boot-critical files: [C:\\Windows\\System32\\ntoskrnl.exe] "))
            << r.Error;
        EXPECT_FALSE(fs::Exists(path::Native::Join(dir_, "drives", "E", "Windows", "System32", "ntoskrnl.exe")));
      } else {
        EXPECT_EQ(r.Status, "completed");
        ASSERT_TRUE(sync_);
        sync_(Context::Background());
        EXPECT_FALSE(fs::Exists(path::Native::Join(staging, "Users", "bob", "b.txt")));
        EXPECT_EQ(Read(path::Native::Join(staging, "Users", "bob", "a.txt")), "a");
      }
      log::SetSink(nullptr);
      // One tampered object must give one such line; a second would mean that an intact entry was
      // rejected too. Each comparison adds 0 or 1.
      int content_lines = 0;
      for (const auto& l : lines)
        content_lines += l.find("content does not match the manifest: sha256 ") != std::string::npos;
      EXPECT_EQ(content_lines, 1);
    }
  }
}

}  // namespace
}  // namespace kb::hyperv
