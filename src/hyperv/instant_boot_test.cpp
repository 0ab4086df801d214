#include "hyperv/instant_boot.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "fakes/memory_provider.h"
#include "fakes/tampered_objects.h"
#include "hyperv/scripted_ps_test.h"

namespace kb::hyperv {
namespace {

const char* kGuid = "0a1b2c3d-0000-1111-2222-333344445555";

std::string Read(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<missing>";
}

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
  for (const auto& c : cases) EXPECT_EQ(isBootCritical(c.path), c.critical) << c.path;
}

class InstantBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *fs::MkdirTemp("", "hyperv-instantboot-test-*");
    ps = std::make_shared<testing::ScriptedPS>();
    host = testing::TestHost(ps, dir);
    ps->Print("Mount-VHD", "E\r\n");
    ps->Print("New-VM", std::string(kGuid) + "\r\n");
    // New-VHD makes the disk file, so leftovers show.
    ps->On("New-VHD", [](const std::string& script) -> Result<std::string> {
      testing::WriteTree(fakes::ParsePSScript(script).literals[0], "disk");
      return std::string();
    });
    provider = std::make_shared<fakes::MemoryProvider>();
    Snapshot({{"C:\\Windows\\System32\\config\\SYSTEM", "k/sys"},
              {"C:\\Windows\\System32\\ntoskrnl.exe", "k/nt"},
              {"C:\\Users\\bob\\a.txt", "k/a"},
              {"C:\\Users\\bob\\b.txt", "k/b"}});
    provider->Put("k/sys", "sys");
    provider->Put("k/nt", "nt");
    provider->Put("k/a", "a");
    provider->Put("k/b", "b");
  }
  void TearDown() override { fs::RemoveAll(dir); }

  void Snapshot(const std::vector<std::pair<std::string, std::string>>& files) {
    backup::Snapshot s;
    s.id = "s1";
    for (const auto& [src, key] : files) s.files.push_back({src, key, 1, {}});
    provider->Put("snapshots/s1/manifest.json", backup::encodeSnapshotManifest(s));
  }

  std::pair<InstantBootResult, Error> Boot(const std::string& work_dir, const Context& ctx = Context::Background()) {
    return InstantBoot(ctx, host, provider, "s1", {"ib", 0, 0, 0}, work_dir,
                       [this](std::function<void(const Context&)> task) { sync = std::move(task); });
  }

  std::string dir;
  std::shared_ptr<testing::ScriptedPS> ps;
  Host host;
  std::shared_ptr<fakes::MemoryProvider> provider;
  std::function<void(const Context&)> sync;
};

TEST_F(InstantBootTest, BootsThenSyncsTheRest) {
  // The restored volume has a Windows folder, so the boot loader is written.
  std::string work = path::Native::Join(dir, "work");
  testing::WriteTree(path::Native::Join(work, "keep"), "");
  auto [r, err] = Boot(work);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.NewVMID, kGuid);
  EXPECT_TRUE(r.BackgroundSyncActive);
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(dir, "drives", "E", "Windows", "System32", "ntoskrnl.exe")), "nt");
  EXPECT_EQ(ps->ScriptsWith("bcdboot"),
            std::vector<std::string>{"bcdboot E:\\Windows /s E: /f UEFI; exit $LASTEXITCODE"});
  std::string base = path::Native::Join(work, "ib-base.vhdx");
  EXPECT_EQ(ps->ScriptsWith("-Differencing")[0], "New-VHD -Path '" + path::Native::Join(work, "ib-diff.vhdx") +
                                                     "' -ParentPath '" + base + "' -Differencing");
  EXPECT_EQ(ps->ScriptsWith("Start-VM"),
            std::vector<std::string>{std::string("Get-VM -Id '") + kGuid + "' | Start-VM"});
  EXPECT_TRUE(ps->ScriptsWith("-SwitchName").size() <= 1);

  // The sync runs after the answer, with the context its starter gives it.
  ASSERT_TRUE(sync);
  auto [cancelled_ctx, cancel] = WithCancel(Context::Background());
  cancel();
  sync(cancelled_ctx);
  std::string staging = path::Native::Join(work, "sync-staging");
  EXPECT_FALSE(fs::Exists(path::Native::Join(staging, "sync-manifest.txt")));
  sync(Context::Background());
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
  ASSERT_FALSE(err);
  EXPECT_FALSE(r.BackgroundSyncActive);
  EXPECT_FALSE(sync);
  // Without a Windows folder the boot loader is skipped and the VM still starts.
  EXPECT_TRUE(ps->ScriptsWith("bcdboot").empty());
  EXPECT_EQ(ps->ScriptsWith("Start-VM").size(), 1u);
  EXPECT_NE(json::Encode(r).find(R"("status":"completed")"), std::string::npos);
}

TEST_F(InstantBootTest, DegradedRemovesThisRunsDisks) {
  provider->objects.erase("k/nt");
  // A work directory made by the run goes with its disk.
  auto [r, err] = Boot("");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Status, "degraded");
  EXPECT_EQ(r.Error, "failed to download 1 boot-critical files: [C:\\Windows\\System32\\ntoskrnl.exe]");
  EXPECT_EQ(r.BootTimeMs, 0);
  EXPECT_TRUE(ps->ScriptsWith("New-VM").empty());
  EXPECT_EQ(ps->ScriptsWith("Dismount-VHD").size(), 1u);
  std::string base = fakes::ParsePSScript(ps->ScriptsWith("New-VHD")[0]).literals[0];
  EXPECT_FALSE(fs::Exists(path::Native::Dir(base)));

  // A given work directory stays; only the run's disk goes, so a retry starts clean.
  std::string work = path::Native::Join(dir, "given");
  testing::WriteTree(path::Native::Join(work, "other.txt"), "x");
  auto [r2, err2] = Boot(work);
  EXPECT_EQ(r2.Status, "degraded");
  EXPECT_FALSE(fs::Exists(path::Native::Join(work, "ib-base.vhdx")));
  EXPECT_TRUE(fs::Exists(path::Native::Join(work, "other.txt")));
}

TEST_F(InstantBootTest, FailuresAndCancellation) {
  ps->FailOn("New-VM", "powershell failed: exit code 1: denied");
  std::string work = path::Native::Join(dir, "w");
  testing::WriteTree(path::Native::Join(work, "x"), "");
  auto [r, err] = Boot(work);
  EXPECT_EQ(err.Message(), "instantboot: create VM: New-VM: powershell failed: exit code 1: denied");
  EXPECT_EQ(r.Status, "failed");
  EXPECT_FALSE(fs::Exists(path::Native::Join(work, "ib-base.vhdx")));
  EXPECT_FALSE(fs::Exists(path::Native::Join(work, "ib-diff.vhdx")));

  auto [ctx, cancel] = WithCancel(Context::Background());
  ps->On("Mount-VHD", [cancel = cancel](const std::string&) -> Result<std::string> {
    cancel();
    return std::string("E");
  });
  size_t dismounts = ps->ScriptsWith("Dismount-VHD").size();
  auto [rc, errc] = Boot(work, ctx);
  EXPECT_TRUE(Is(errc, ErrCanceled()));
  EXPECT_EQ(rc.Error, "operation cancelled: context canceled");
  EXPECT_EQ(ps->ScriptsWith("Dismount-VHD").size(), dismounts + 1);  // dismounted before returning

  EXPECT_EQ(Boot("").second.Message().rfind("instantboot: ", 0), 0u);
  EXPECT_EQ(InstantBoot(Context::Background(), host, provider, "s1", {"a/b"}, "", nullptr).second.Message(),
            "instantboot: invalid vmName \"a/b\"");
  EXPECT_EQ(InstantBoot(Context::Background(), host, provider, "", {"a"}, "", nullptr).second.Message(),
            "instantboot: snapshotId is required");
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
        f.sha256 = crypto::HexEncode(crypto::Sha256Of(provider->objects[k]));
        s.files.push_back(f);
      }
      backup::SnapshotFile carried;
      carried.sourcePath = "C:\\Users\\bob\\a.txt";
      carried.backupPath = "k/a";
      carried.size = 1;
      s.carried.push_back(carried);
      provider->Put("snapshots/s1/manifest.json", backup::encodeSnapshotManifest(s));
      provider->Put(key, c.object(provider->objects[key]));

      std::vector<std::string> lines;
      std::mutex mu;
      log::SetSink([&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      });
      std::string work = path::Native::Join(dir, "work");
      auto [r, err] = Boot(work);
      ASSERT_FALSE(err) << err.Message();
      std::string staging = path::Native::Join(work, "sync-staging");
      if (std::string(key) == "k/nt") {
        EXPECT_EQ(r.Status, "degraded");
        EXPECT_EQ(r.Error, "failed to download 1 boot-critical files: [C:\\Windows\\System32\\ntoskrnl.exe]");
        EXPECT_FALSE(fs::Exists(path::Native::Join(dir, "drives", "E", "Windows", "System32", "ntoskrnl.exe")));
      } else {
        EXPECT_EQ(r.Status, "completed");
        ASSERT_TRUE(sync);
        sync(Context::Background());
        EXPECT_FALSE(fs::Exists(path::Native::Join(staging, "Users", "bob", "b.txt")));
        EXPECT_EQ(Read(path::Native::Join(staging, "Users", "bob", "a.txt")), "a");
      }
      log::SetSink(nullptr);
      int content_lines = 0;
      for (const auto& l : lines)
        content_lines += l.find("content does not match the manifest: sha256 ") != std::string::npos;
      EXPECT_EQ(content_lines, 1);
    }
  }
}

}  // namespace
}  // namespace kb::hyperv
