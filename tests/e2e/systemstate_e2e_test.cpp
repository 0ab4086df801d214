// System state through agent-sim and the real helper, with the Windows tools
// played by the fake tool first on PATH (so neither the host's nor Wine's own
// tools answer) and WINDIR pointed at a temporary tree holding a fake appcmd.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#endif

#include "backup/snapshot.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "fake_tools.h"
#include "ipc/messages.h"
#include "sim_run.h"
#include "systemstate/collector.h"

namespace kb::e2e {
namespace {

using Rule = nlohmann::json;
namespace stdfs = std::filesystem;

// What the tool writes, lines ending CR CR LF as it does.
std::string Wmic(const std::string& header, const std::string& row) {
  // The Node column comes first in both lines, so header and row must list their values in the
  // same order: "SMBIOSBIOSVersion" with "1.2.3" gives "Node,SMBIOSBIOSVersion" above
  // "HOST,1.2.3".
  return "\r\r\nNode," + header + "\r\r\nHOST," + row + "\r\r\n";
}

// Gives each test a scratch folder, a false Windows directory and one set of canned tool answers.
// The environment variables it sets are process-wide, so TearDown has to undo them before another
// test runs.
class SystemStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("systemstate-e2e-*");
    // Every copy of the fake, the appcmd under WINDIR included, answers by one set of rules.
    setenv("KB_FAKE_TOOL_HOME", tools_.Dir().c_str(), 1);
    // Saved before WINDIR is overwritten below, for TearDown to put back.
    old_windir_ = sys::GetEnv("WINDIR");
    windir_ = path::Native::Join(dir_, "Windows");
    std::string inetsrv = path::Native::Join(windir_, "system32", "inetsrv");
    stdfs::create_directories(fs::FsPath(inetsrv));
    // This tool is found through WINDIR and not through PATH, so it needs a copy of its own at
    // system32/inetsrv and is absent from the list given to tools_.
    stdfs::copy_file(fs::FsPath(testing::FakeToolExecutable()), fs::FsPath(path::Native::Join(inetsrv, "appcmd.exe")));
    setenv("WINDIR", windir_.c_str(), 1);
    // writeArg and mkdirArg are positions in the argument list, counted from zero without the
    // tool's name: in "reg save KEY FILE" the file is argument 2, in "bcdedit /export FILE" it is
    // argument 1. The contents and outputs here are what the tests later expect in the staging
    // folder, the manifest and kProfile, so a change here has to be matched there.
    for (const Rule& rule : {
             Rule{{"tool", "reg"}, {"argsPrefix", {"save"}}, {"writeArg", 2}, {"content", "regf hive"}},
             Rule{{"tool", "bcdedit"}, {"argsPrefix", {"/export"}}, {"writeArg", 1}, {"content", "bcd store"}},
             Rule{{"tool", "bcdedit"}, {"stdout", "path \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n"}},
             Rule{{"tool", "driverquery"}, {"stdout", "\"Module Name\",\"Display Name\"\r\n\"acpi\",\"ACPI\"\r\n"}},
             Rule{{"tool", "certutil"},
                  {"argsPrefix", {"-backupDB"}},
                  {"mkdirArg", 1},
                  {"files", {{"DataBase/ca.edb", "edb"}, {"ca.log", "log"}}}},
             Rule{{"tool", "sc"}, {"stdout", "SERVICE_NAME: Spooler\r\n"}},
             Rule{{"tool", "schtasks"}, {"stdout", "\"HostName\",\"TaskName\"\r\n"}},
             Rule{{"tool", "netsh"}, {"argsPrefix", {"advfirewall", "export"}}, {"writeArg", 2}, {"content", "wfw"}},
             Rule{{"tool", "dism"}, {"stdout", "Feature Name | State\r\n"}},
             Rule{{"tool", "appcmd"}, {"stdout", "<appcmd><CONFIG/></appcmd>"}},
             Rule{{"tool", "cmd"},
                  {"argsPrefix", {"/c", "ver"}},
                  {"stdout", "\r\nMicrosoft Windows [Version 10.0.19045]\r\n"}},
             Rule{{"tool", "wmic"}, {"argsPrefix", {"cpu"}}, {"stdout", Wmic("Name,NumberOfCores", "Example CPU,8")}},
             Rule{{"tool", "wmic"},
                  {"argsPrefix", {"computersystem"}},
                  {"stdout", Wmic("TotalPhysicalMemory", "17179869184")}},
             Rule{{"tool", "wmic"},
                  {"argsPrefix", {"diskdrive"}},
                  {"stdout", Wmic("Model,Name,Size", "Disk A,\\\\.\\PHYSICALDRIVE0,512110190592")}},
             Rule{{"tool", "wmic"},
                  {"argsPrefix", {"logicaldisk"}},
                  {"stdout", Wmic("FileSystem,FreeSpace,Name,Size,VolumeName", "NTFS,100,C:,1000,System")}},
             Rule{{"tool", "wmic"},
                  {"argsPrefix", {"nic", "where", "\"netconnectionstatus=2\""}},
                  {"stdout", Wmic("MACAddress,Name", "00:11:22:33:44:55,Ethernet")}},
             Rule{{"tool", "wmic"}, {"argsPrefix", {"bios"}}, {"stdout", Wmic("SMBIOSBIOSVersion", "1.2.3")}},
             Rule{{"tool", "wmic"},
                  {"argsPrefix", {"baseboard"}},
                  {"stdout", Wmic("Manufacturer,Product", "Maker,Board")}},
         }) {
      tools_.AddRule(rule);
    }
  }
  void TearDown() override {
    setenv("WINDIR", old_windir_.c_str(), 1);
    unsetenv("KB_FAKE_TOOL_HOME");
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // A missing line fails the test but still returns a default result, so the caller carries on;
  // the helper's log is added to the message because it tells why a command gave no answer.
  static ipc::BackupCommandResult Result(const SimRun& run, size_t i) {
    ipc::BackupCommandResult r;
    EXPECT_LT(i, run.results.size()) << run.stderr_text << str::Join(run.helper_log, "\n");
    if (i < run.results.size()) {
      EXPECT_TRUE(json::Decode(run.results[i], r).ok()) << run.results[i];
    }
    EXPECT_TRUE(r.Success) << r.Stderr;
    return r;
  }

  testing::FakeTools tools_{
      {"reg", "bcdedit", "driverquery", "certutil", "sc", "schtasks", "netsh", "dism", "cmd", "wmic"}};
  std::string dir_, windir_, old_windir_;
};

// The profile that the wmic and bcdedit answers in SetUp must add up to. Total memory is
// 17179869184 / 1048576 = 16384 MB, the used space on C: is 1000 - 100 = 900 bytes, and the
// motherboard is the manufacturer and product joined by a space. The raw string holds JSON
// escapes, so the four backslashes before the dot stand for two in the disk's name.
constexpr const char* kProfile =
    R"({"cpuModel":"Example CPU","cpuCores":8,"totalMemoryMB":16384,"disks":[{"name":"\\\\.\\PHYSICALDRIVE0",)"
    R"("sizeBytes":512110190592,"model":"Disk A"},{"name":"C:","sizeBytes":1000,"partitions":[{"name":"C:",)"
    R"("mountPoint":"C:","fsType":"NTFS","sizeBytes":1000,"usedBytes":900,"label":"System"}]}],)"
    R"("networkAdapters":[{"name":"Ethernet","macAddress":"00:11:22:33:44:55"}],"biosVersion":"1.2.3",)"
    R"("isUefi":true,"motherboard":"Maker Board"})";

// The part of the system_state_collect answer that the test reads; Fields ties the JSON names to
// the members.
struct CollectView {
  int64_t Artifacts = 0;
  systemstate::SystemStateManifest Manifest;
  std::string StagingDir;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("artifacts", &CollectView::Artifacts), json::F("manifest", &CollectView::Manifest),
                           json::F("stagingDir", &CollectView::StagingDir));
  }
};

// Without backup configured, both commands answer.
TEST_F(SystemStateE2E, HardwareProfileAndCollectionWithoutBackupConfigured) {
  // No configuration directory is passed, so RunSim supplies an empty one, which is what leaves
  // backup unconfigured.
  auto run = RunSim({"hardware_profile", "system_state_collect"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
  // Compared as text, so the order of the fields and the absence of extra ones count too.
  EXPECT_EQ(Result(run, 0).Stdout, kProfile);

  CollectView got;
  ASSERT_TRUE(json::Decode(Result(run, 1).Stdout, got).ok());
  // Four registry hives, the boot store, the driver list, two certificate files, and one file each
  // for services, tasks, firewall, features and IIS make 13.
  EXPECT_EQ(got.Artifacts, 13);
  const auto& m = got.Manifest;
  EXPECT_EQ(m.Hostname, *sys::Hostname());
  EXPECT_EQ(m.OSVersion, "Microsoft Windows [Version 10.0.19045]");
  ASSERT_TRUE(m.HardwareProfile);
  EXPECT_EQ(json::Encode(*m.HardwareProfile), kProfile);
  std::vector<std::string> paths;
  for (const auto& a : m.Artifacts) paths.push_back(a.Path);
  // The order is checked as well as the names. Byte order puts "DataBase/ca.edb" before "ca.log",
  // because a capital D (0x44) sorts below a small c (0x63).
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "registry/SYSTEM", "registry/SOFTWARE", "registry/SAM", "registry/SECURITY", "boot/bcd_export",
                       "drivers/inventory.csv", "certs/DataBase/ca.edb", "certs/ca.log", "services/services.txt",
                       "tasks/tasks.csv", "firewall/rules.wfw", "features/features.txt", "iis/config.xml"}))
      << "certificate files in the walk's byte order";
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(got.StagingDir, "registry", "SAM")), "regf hive");
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(got.StagingDir, "iis", "config.xml")), "<appcmd><CONFIG/></appcmd>");

  // The staging folder outlives the command, holding the SAM and SECURITY hives: owner only.
#ifdef _WIN32
  // Wine keeps no access lists on files (scripts/windows/ shows them on a real host).
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  // acl will point into the block that sd owns: only sd is freed, and acl must not be used after
  // that.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = std::filesystem::path(fs::FsPath(got.StagingDir)).wstring();
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  if (!under_wine) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
  // Nothing inherited, and only System and Administrators are let in.
  std::vector<std::string> sids;
  // Each entry's type is checked before the cast, since only an access-allowed entry is known to
  // have the layout read here. SidStart is the first part of the SID stored inside the entry, so
  // its address serves as the SID pointer.
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
    sids.push_back(text);
    LocalFree(text);
  }
  // Sorting and removing repeats makes the check independent of the order of the entries and of
  // how many each account has.
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  if (!under_wine) {
    // S-1-5-18 is the Local System account and S-1-5-32-544 the built-in Administrators group.
    EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  }
  LocalFree(sd);
#else
  // The mask keeps the nine read, write and execute bits, so the folder must be exactly 0700; a
  // set-group-ID bit taken from the parent would not matter.
  EXPECT_EQ(stdfs::status(got.StagingDir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif
  // RunSim deletes only its own scratch folder, so the test has to remove the staging folder
  // itself.
  EXPECT_TRUE(fs::RemoveAll(got.StagingDir).ok());

  // The tools saw their arguments one by one, the quoted WMI filter included.
  auto nic = tools_.CallsOf("wmic");
  ASSERT_EQ(nic.size(), 14u);  // seven queries, twice
  // Index 4 is the fifth query of the first command, after cpu, computersystem, diskdrive and
  // logicaldisk. The inner quotes are part of the argument and have to reach the tool.
  EXPECT_EQ(nic[4].args, (std::vector<std::string>{"nic", "where", "\"netconnectionstatus=2\"", "get",
                                                   "name,macaddress", "/format:csv"}));
  auto sc = tools_.CallsOf("sc");
  // Only the collection lists services; the hardware profile does not call sc.
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0].args, (std::vector<std::string>{"query", "type=", "service", "state=", "all"}));
}

// A backup with system state: the snapshot holds the artifacts and their
// manifest where recovery reads them, and is listed once.
TEST_F(SystemStateE2E, BackupStoresSystemStateWhereRecoveryReadsIt) {
  std::string sample = path::Native::Join(dir_, "sample"), storage = path::Native::Join(dir_, "storage");
  WriteFile(path::Native::Join(sample, "a.txt"), "alpha");
  std::string conf = path::Native::Join(dir_, "config");
  // The paths stand in single quotes because YAML then takes the backslashes of a Windows path
  // literally.
  WriteFile(path::Native::Join(conf, "agent.yaml"), "backup_enabled: true\nbackup_paths: ['" + sample +
                                                        "']\nbackup_provider: local\nbackup_local_path: '" + storage +
                                                        "'\nbackup_system_state_enabled: true\n");
  auto run = RunSim({"backup_run", "backup_list"}, conf);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
  JobView job;
  ASSERT_TRUE(json::Decode(Result(run, 0).Stdout, job).ok());
  ASSERT_TRUE(job.Snapshot);
  EXPECT_EQ(job.FilesBackedUp, 14);  // the file and the 13 artifacts under path_1
  std::vector<backup::Snapshot> listed;
  ASSERT_TRUE(json::Decode(Result(run, 1).Stdout, listed).ok());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, job.Snapshot->id);

  // The local provider keeps a snapshot as plain folders below its storage path, so the test can
  // read the files without going through a restore.
  std::string state = path::Native::Join(storage, "snapshots", job.Snapshot->id, "system-state");
  auto text = fs::ReadFile(path::Native::Join(state, "manifest.json"));
  ASSERT_TRUE(text) << text.error().Message();
  systemstate::SystemStateManifest stored;
  ASSERT_TRUE(json::Decode(*text, stored).ok()) << *text;
  ASSERT_EQ(stored.Artifacts.size(), 13u);
  for (const auto& a : stored.Artifacts) {
    // Manifest paths are written with forward slashes on every platform and are turned into native
    // ones before they are joined.
    auto data = fs::ReadFile(path::Native::Join(state, path::Native::FromSlash(a.Path)));
    ASSERT_TRUE(data) << a.Path;
    EXPECT_EQ(static_cast<int64_t>(data->size()), a.SizeBytes) << a.Path;
  }
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(state, "registry", "SECURITY")), "regf hive");
}

}  // namespace
}  // namespace kb::e2e
