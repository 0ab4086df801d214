// The Hyper-V commands through agent-sim and the real helper, with the fake
// powershell first on the search path: discovery, backup of a VM export,
// listing, import, checkpoints, state changes, a file snapshot restored as a
// VM, instant boot with its background sync, and the estimate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backup/snapshot.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "fakes/fake_tools.h"
#include "hyperv/powershell.h"
#include "hyperv/vm_ops.h"
#include "ipc/messages.h"
#include "sim_run.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kb::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kPowerShell = "powershell";
#ifdef _WIN32
constexpr char kDrive = 'K';  // mapped to a fresh folder by scripts/test-windows.sh
#else
constexpr char kDrive = 'E';
#endif
constexpr const char* kVMId = "5f0c7a7e-9b1d-4c1e-8f3a-2b6d9e0a1c44";

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

class HypervE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("hyperv-e2e-*");
    tmp_ = path::Native::Join(dir_, "tmp");
    std::filesystem::create_directories(fs::FsPath(tmp_));
    old_tmp_ = sys::GetEnv(kTmpVar);
    SetEnv(kTmpVar, tmp_);  // everything the helper stages lands here, so leftovers show
#ifdef _WIN32
    drive_ = std::string(1, kDrive) + ":\\";
    driver_ = "C:\\windows\\system32\\drivers\\vmbus.sys";
#else
    SetEnv("KAVRIN_HYPERV_DRIVES", path::Native::Join(dir_, "drives"));
    drive_ = path::Native::Join(dir_, "drives", std::string(1, kDrive));
    driver_ = path::Native::Join(dir_, "drives", "C", "Windows", "System32", "drivers", "vmbus.sys");
#endif
    WriteFile(driver_, "host driver");
    src_ = path::Native::Join(dir_, "src");
    for (const char* f : {"Windows/System32/config/SYSTEM", "Windows/System32/ntoskrnl.exe", "Users/bob/a.txt"})
      WriteFile(path::Native::Join(src_, f), std::string("content of ") + f);
    for (int i = 0; i < 40; ++i)
      WriteFile(path::Native::Join(src_, "Users", "bob", "many", std::to_string(i) + ".txt"), "x");
    WriteFile(path::Native::Join(dir_, "config", "agent.yaml"), "backup_enabled: true\nbackup_paths: ['" + src_ +
                                                                    "']\nbackup_provider: local\nbackup_local_path: '" +
                                                                    path::Native::Join(dir_, "storage") + "'\n");

    tools_ = std::make_unique<testing::FakeTools>(std::vector<std::string>{kPowerShell});
    auto rule = [](const std::string& regex, Json extra) {
      extra["tool"] = "powershell";
      extra["handler"] = "powershell";
      if (!regex.empty()) extra["regex"] = regex;
      return extra;
    };
    vhds_ = path::Native::Join(dir_, "host disks");
    tools_->AddRule(rule("-Command Get-VM \\| Select-Object",
                         {{"stdout", R"({"Name":"web01","Id":")" + std::string(kVMId) +
                                         R"(","State":2,"Generation":2,"MemoryAssigned":2147483648,"ProcessorCount":2,)"
                                         R"("Notes":null,"ReplicationMode":0})"}}));
    tools_->AddRule(rule("Get-VMHardDiskDrive", {{"stdout", R"({"Path":"D:\\VMs\\web01.vhdx"})"}}));
    tools_->AddRule(rule("Get-VMHost", {{"stdout", vhds_ + "\r\n"}}));
    tools_->AddRule(rule("Mount-VHD", {{"driveLetter", std::string(1, kDrive)}}));
    // The host's VMs: names select them as the real cmdlets would.
    tools_->AddRule(rule("", {{"vms", {"web01", "web*", "web-b"}}}));
  }
  void TearDown() override {
    SetEnv(kTmpVar, old_tmp_);
    static_cast<void>(fs::RemoveAll(driver_));  // best effort: the test's scratch folder
    static_cast<void>(fs::RemoveAll(dir_));     // best effort: the test's scratch folder
#ifdef _WIN32
    std::error_code ec;  // the drive may not be mapped at all
    for (auto& e : std::filesystem::directory_iterator(fs::FsPath(drive_), ec)) std::filesystem::remove_all(e.path());
#endif
  }

  SimRun Run(const std::vector<std::string>& steps) { return RunSim(steps, path::Native::Join(dir_, "config")); }

  static ipc::BackupCommandResult Result(const SimRun& run, size_t i) {
    ipc::BackupCommandResult r;
    EXPECT_LT(i, run.results.size()) << run.stderr_text;
    if (i < run.results.size()) {
      EXPECT_TRUE(json::Decode(run.results[i], r).ok()) << run.results[i];
    }
    return r;
  }
  static nlohmann::json Answer(const SimRun& run, size_t i) {
    auto r = Result(run, i);
    EXPECT_TRUE(r.Success) << r.Stderr;
    return r.Stdout.empty() ? nlohmann::json() : nlohmann::json::parse(r.Stdout);
  }
  // The scripts the fake powershell ran, in order.
  std::vector<std::string> Scripts() {
    std::vector<std::string> out;
    for (const auto& c : tools_->CallsOf("powershell")) out.push_back(c.args.back());
    return out;
  }
  // Names left in the temporary folder by the helper.
  std::vector<std::string> Leftovers(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(fs::FsPath(tmp_)))
      if (fs::FromFsPath(e.path().filename()).starts_with(prefix)) out.push_back(fs::FromFsPath(e.path().filename()));
    return out;
  }

#ifdef _WIN32
  static constexpr const char* kTmpVar = "TMP";
#else
  static constexpr const char* kTmpVar = "TMPDIR";
#endif
  std::string dir_, tmp_, old_tmp_, src_, drive_, driver_, vhds_;
  std::unique_ptr<testing::FakeTools> tools_;
};

TEST_F(HypervE2E, EveryCommandAgainstTheFakeHost) {
  if (!std::filesystem::exists(fs::FsPath(drive_)) && path::Native::kSeparator == '\\')
    GTEST_SKIP() << "drive " << kDrive << ": is not mapped";
  auto first = Run({"hyperv_discover", R"(hyperv_backup={"vmName":"web01","consistencyType":"crash"})", "backup_run",
                    "backup_list"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text << first.stdout_text;
  auto vms = Answer(first, 0);
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0]["memoryMb"], 2048);
  EXPECT_EQ(vms[0]["vhdPaths"][0]["path"], "D:\\VMs\\web01.vhdx");

  auto backup = Answer(first, 1);
  const std::string hv = backup["snapshotId"];
  EXPECT_EQ(backup["filesBackedUp"], 2);
  EXPECT_EQ(backup["metadata"]["exportRoot"], "web01");
  EXPECT_EQ(backup["metadata"]["vmName"], "web01");
  EXPECT_TRUE(Leftovers("kavrin-hyperv-").empty());
  const std::string file_snap = Answer(first, 2)["Snapshot"]["id"];
  std::vector<std::string> listed;
  for (auto& s : Answer(first, 3)) listed.push_back(s["id"]);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), hv), listed.end());  // one key space

  const std::string work = path::Native::Join(dir_, "instant");
  // The new volume holds a system drive's Windows folder at its root, as a restored system drive does.
  WriteFile(path::Native::Join(drive_, "Windows", "win.ini"), "");
  auto second = Run({
      R"(hyperv_restore={"snapshotId":")" + hv + R"(","vmName":"web01-copy","generateNewId":true})",
      "hyperv_checkpoint={\"vmName\":\"web01\",\"action\":\"create\",\"checkpointName\":\"before Bob\xE2\x80\x99s "
      "update\"}",
      R"(hyperv_vm_state={"vmName":"web*","targetState":"force_stop"})",
      R"(vm_restore_estimate={"snapshotId":")" + file_snap + R"("})",
      R"(vm_restore_from_backup={"snapshotId":")" + file_snap + R"(","vmName":"fromfiles","diskSizeGb":1})",
      R"(vm_instant_boot={"snapshotId":")" + file_snap + R"(","vmName":"ib","workDir":")" +
          str::ReplaceAll(work, "\\", "\\\\") + R"("})",
      "@sleep=3000",
  });
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text << second.stdout_text;
  EXPECT_EQ(Answer(second, 0)["newVmId"], kVMId);
  EXPECT_EQ(Answer(second, 1)["status"], "completed");
  EXPECT_EQ(Answer(second, 2)["status"], "completed");
  EXPECT_EQ(Answer(second, 3)["requiredDiskGb"], 50);
  auto restored = Answer(second, 4);
  EXPECT_EQ(restored["status"], "completed");
  EXPECT_EQ(restored["generation"], 2);
  auto boot = Answer(second, 5);
  EXPECT_EQ(boot["status"], "completed");
  EXPECT_EQ(boot["generation"], 2);
  EXPECT_EQ(boot["backgroundSyncActive"], true);
  EXPECT_EQ(boot["baseVhdxPath"], path::Native::Join(work, "ib-base.vhdx"));

  // The fake read each script as PowerShell would: every name stayed one literal.
  auto scripts = Scripts();
  auto has = [&](const std::string& s) { return std::find(scripts.begin(), scripts.end(), s) != scripts.end(); };
  EXPECT_TRUE(
      has("$vm = @(Get-VM | Where-Object Name -ceq 'web*'); if (-not $vm) { throw 'no VM is named \"web*\"' }; "
          "$vm | Stop-VM -Force -TurnOff"));
  EXPECT_TRUE(
      has("$vm = @(Get-VM | Where-Object Name -ceq 'web01'); if (-not $vm) { throw 'no VM is named \"web01\"' "
          "}; $vm | Checkpoint-VM -SnapshotName 'before Bob\xE2\x80\x99\xE2\x80\x99s update'"))
      << str::Join(scripts, "\n");
  EXPECT_TRUE(has(std::string("Get-VM -Id '") + kVMId + "' | Rename-VM -NewName 'web01-copy'"));
  EXPECT_TRUE(has("dism '/Image:" + std::string(1, kDrive) +
                  ":' /Add-Driver '/Driver:C:\\Windows\\System32\\drivers' /ForceUnsigned; exit $LASTEXITCODE"));
  // The snapshot's files are on the new volume, below the source drive's tree.
  std::string rel = path::Native::VolumeName(src_).empty() ? src_.substr(1) : src_.substr(3);
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(drive_, rel, "Users", "bob", "a.txt")), "content of Users/bob/a.txt");
  // The background sync went on after the answer and finished.
  auto listed_sync = fs::ReadFile(path::Native::Join(work, "sync-staging", "sync-manifest.txt"));
  ASSERT_TRUE(listed_sync) << listed_sync.error().Message();
  EXPECT_EQ(std::count(listed_sync->begin(), listed_sync->end(), '\n'), 41);
  EXPECT_TRUE(second.HelperLogged("instantboot: background sync completed"));
  // No staging folder is left behind; the restored VM's disk lives in the host's disk folder, not the temporary one.
  EXPECT_TRUE(Leftovers("kavrin-hyperv").empty());
  EXPECT_TRUE(Leftovers("hyperv-manifest").empty());
  EXPECT_TRUE(Leftovers("vmrestore-manifest").empty());
  EXPECT_TRUE(Leftovers("kavrin-vmrestore-").empty());
  const std::string disk = restored["vhdxPath"];
  EXPECT_EQ(path::Native::Dir(path::Native::Dir(disk)), vhds_);
  EXPECT_TRUE(fs::Exists(disk));
  // The boot files were written from the restored Windows folder to the EFI system partition.
  EXPECT_TRUE(has("bcdboot " + std::string(1, kDrive) + ":\\Windows /s S: /f UEFI; exit $LASTEXITCODE"))
      << str::Join(scripts, "\n");
}

// The real runner and the fake powershell: each hostile name reaches the
// script as exactly one literal holding the name, and nothing else runs.
TEST(HypervQuotingE2E, HostileNamesThroughTheRealRunner) {
  testing::FakeTools tools({kPowerShell});
  tools.AddRule({{"tool", "powershell"}, {"handler", "powershell"}});
  const std::vector<std::string> names = {
      "Bob\xE2\x80\x99s VM",
      "a'; Stop-Computer -Force; '",
      "x\xE2\x80\x98; Remove-Item C:\\ -Recurse; \xE2\x80\x98",
      "\xE2\x80\x9A\xE2\x80\x9B'",
      "''",
      "web*",
      "db[1]",
      "$(Stop-Computer) \"x\" `n",
  };
  auto ps = hyperv::NewPowerShellRunner();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto [state, err] = hyperv::ChangeVMState(*ps, name, "force_stop");
    EXPECT_TRUE(err.ok()) << err.Message();
    auto [cp, cp_err] = hyperv::ManageCheckpoint(*ps, "vm", "create", name);
    EXPECT_TRUE(cp_err.ok()) << cp_err.Message();
  }
  auto lines = fs::ReadFile(path::Native::Join(tools.Dir(), "powershell.jsonl"));
  ASSERT_TRUE(lines);
  std::vector<nlohmann::json> seen;
  for (const auto& l : str::Split(*lines, '\n'))
    if (!l.empty()) seen.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(seen.size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(seen[2 * i]["selected"][0]["literal"], names[i]);  // compared exactly, as it is
    EXPECT_EQ(seen[2 * i + 1]["literals"].back(), names[i]);
  }
}

#ifndef _WIN32
// backup_stop reaches a sync that outlived its command: the sync is held on
// its first file (a pipe) until the stop has been answered. The pipe is opened
// for reading and writing, so the writer does not wait for a sync that the
// stop ended before it reached the file.
TEST_F(HypervE2E, BackupStopCancelsTheBackgroundSync) {
  auto first = Run({"backup_run"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  auto snap = Answer(first, 0)["Snapshot"];
  std::string blocked_key;
  for (auto& f : snap["files"])
    if (f["sourcePath"].get<std::string>().find("Users/bob/a.txt") != std::string::npos) blocked_key = f["backupPath"];
  ASSERT_FALSE(blocked_key.empty());
  std::string object = path::Native::Join(dir_, "storage", blocked_key);
  std::string saved = object + ".saved";
  ASSERT_EQ(std::rename(object.c_str(), saved.c_str()), 0);
  ASSERT_EQ(mkfifo(object.c_str(), 0600), 0);

  const std::string work = path::Native::Join(dir_, "instant");
  auto run = Run({R"(vm_instant_boot={"snapshotId":")" + snap["id"].get<std::string>() +
                      R"(","vmName":"ib","workDir":")" + work + R"("})",
                  "backup_stop", "@exec=timeout 10 sh -c 'exec 3<>" + object + "; cat " + saved + " >&3; sleep 2'",
                  "@sleep=300"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
  EXPECT_EQ(Answer(run, 0)["backgroundSyncActive"], true);
  EXPECT_EQ(Answer(run, 1)["stopped"], true);  // nothing but the sync was running
  EXPECT_TRUE(run.HelperLogged("instantboot: background sync cancelled"));
  EXPECT_FALSE(fs::Exists(path::Native::Join(work, "sync-staging", "sync-manifest.txt")));
}
#endif

}  // namespace
}  // namespace kb::e2e
