/*
 * Runs the hardware collector against scripted tool output and compares the resulting profile, its
 * JSON or the recorded calls. The fixture's runner looks up canned CSV by WMI alias and canned
 * boot text for bcdedit at the moment of each call, so a test can change an answer and collect
 * again. A query without an answer fails to start, and so does the PowerShell fallback, which lets
 * a test set up just the queries it is about.
 */
#include "systemstate/hardware.h"

#include <gtest/gtest.h>

#include <map>

#include "core/text/strings.h"
#include "systemstate/test_runner.h"

namespace kb::systemstate {
namespace {

using testing::Call;
using testing::Exit;
using testing::FakeRunner;

// Answers each WMI alias with canned CSV (lines ending CR CR LF, as the tool
// writes them); aliases without an answer fail like a missing tool.
class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.answer = [this](const Context&, const Call& c, proc::Output& out) {
      // bcdedit has to be handled before the alias lookup: it is called without arguments, and
      // at(0) would throw on its empty list.
      if (c.name == "bcdedit") {
        if (!bcdedit_) return Exit(out, "bcdedit", 1, "access denied");
        return Exit(out, "bcdedit", 0, *bcdedit_);
      }
      // The alias is the first argument, so the nic query is found under "nic" although a where
      // clause follows.
      auto it = answers_.find(c.args.at(0));
      if (c.name != "wmic" || it == answers_.end()) return Error::New("could not start " + c.name + ": not found");
      return Exit(out, "wmic", 0, it->second);
    };
    opts_.runner = &runner_;
  }
  // "Node,<header>" and one "HOST,<row>" per row.
  void Answer(const std::string& alias, const std::string& header, const std::vector<std::string>& rows) {
    std::string text = "\r\r\nNode," + header + "\r\r\n";
    for (const auto& r : rows) text += "HOST," + r + "\r\r\n";
    answers_[alias] = text;
  }
  HardwareProfile Collect() { return CollectHardwareProfile(Context::Background(), opts_); }
  // A machine whose every query has an answer.
  void AnswerEveryQuery() {
    // The expected profile has 8 cores and the first name: the first processor row counts, and the
    // rows are not added up to 12.
    Answer("cpu", "Name,NumberOfCores", {"Example CPU @ 3.0GHz,8", "Second CPU,4"});
    // 17179869184 bytes divided by 1048576 give the expected 16384 MB.
    Answer("computersystem", "TotalPhysicalMemory", {"17179869184"});
    // The columns stand in another order than the query asks for (name, size, model), so values
    // must be found by header name and not by position.
    Answer("diskdrive", "Model,Name,Size", {"Disk A,\\\\.\\PHYSICALDRIVE0,512110190592"});
    // Used space is size minus free space: 1000 - 100 = 900 for C: and 50 - 5 = 45 for D:. The
    // empty last field of D: leaves its label out of the JSON.
    Answer("logicaldisk", "FileSystem,FreeSpace,Name,Size,VolumeName", {"NTFS,100,C:,1000,System", "FAT32,5,D:,50,"});
    Answer("nic", "MACAddress,Name", {"00:11:22:33:44:55,Ethernet"});
    Answer("bios", "SMBIOSBIOSVersion", {"1.2.3"});
    Answer("baseboard", "Manufacturer,Product", {"Maker,Board"});
    bcdedit_ = "path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n";
  }

  FakeRunner runner_;
  ToolOptions opts_;
  std::map<std::string, std::string> answers_;
  std::optional<std::string> bcdedit_;
};

TEST_F(HardwareTest, FullProfileFromEveryQuery) {
  AnswerEveryQuery();

  HardwareProfile hw = Collect();
  // Neither volume name starts with the physical drive's name, so each volume becomes a disk of
  // its own. Comparing the whole text also pins the key order and the keys left out when empty,
  // such as the adapter's driver.
  EXPECT_EQ(json::Encode(hw),
            R"({"cpuModel":"Example CPU @ 3.0GHz","cpuCores":8,"totalMemoryMB":16384,"disks":[)"
            R"({"name":"\\\\.\\PHYSICALDRIVE0","sizeBytes":512110190592,"model":"Disk A"},)"
            R"({"name":"C:","sizeBytes":1000,"partitions":[{"name":"C:","mountPoint":"C:","fsType":"NTFS",)"
            R"("sizeBytes":1000,"usedBytes":900,"label":"System"}]},)"
            R"({"name":"D:","sizeBytes":50,"partitions":[{"name":"D:","mountPoint":"D:","fsType":"FAT32",)"
            R"("sizeBytes":50,"usedBytes":45}]}],)"
            R"("networkAdapters":[{"name":"Ethernet","macAddress":"00:11:22:33:44:55"}],)"
            R"("biosVersion":"1.2.3","isUefi":true,"motherboard":"Maker Board"})");

  // The queries, in order, with their exact arguments.
  std::vector<std::vector<std::string>> want = {
      {"cpu", "get", "name,numberofcores", "/format:csv"},
      {"computersystem", "get", "totalphysicalmemory", "/format:csv"},
      {"diskdrive", "get", "name,size,model", "/format:csv"},
      {"logicaldisk", "get", "name,filesystem,size,freespace,volumename", "/format:csv"},
      {"nic", "where", "\"netconnectionstatus=2\"", "get", "name,macaddress", "/format:csv"},
      {"bios", "get", "smbiosbiosversion", "/format:csv"},
      {},
      {"baseboard", "get", "manufacturer,product", "/format:csv"},
  };
  auto calls = runner_.Calls();
  // Stops the test on a count mismatch, since the loop indexes `want` by call number.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].name, i == 6 ? "bcdedit" : "wmic");
    EXPECT_EQ(calls[i].args, want[i]) << i;
    EXPECT_TRUE(calls[i].opts.console_text);
    // Standard error stays out of the output, so a tool's messages cannot mix with the CSV to be
    // parsed.
    EXPECT_FALSE(calls[i].opts.combine_output);
  }
}

// Where wmic is gone (an optional feature from Windows 11 24H2 on), the same
// classes come from one CIM script, with the same fields.
TEST_F(HardwareTest, WithoutWmicTheSameFieldsComeFromCim) {
  AnswerEveryQuery();
  // The reference profile must be taken before the runner is replaced below.
  std::string from_wmic = json::Encode(Collect());

  // One object per class where PowerShell unwraps a single item, lists elsewhere, nulls as it prints them.
  const std::string cim =
      "\xEF\xBB\xBF{\"cpu\":[{\"Name\":\"Example CPU @ 3.0GHz\",\"NumberOfCores\":8},"
      "{\"Name\":\"Second CPU\",\"NumberOfCores\":4}],"
      "\"computersystem\":{\"TotalPhysicalMemory\":17179869184},"
      "\"diskdrive\":[{\"Name\":\"\\\\\\\\.\\\\PHYSICALDRIVE0\",\"Size\":512110190592,\"Model\":\"Disk A\"}],"
      "\"logicaldisk\":[{\"Name\":\"C:\",\"FileSystem\":\"NTFS\",\"Size\":1000,\"FreeSpace\":100,\"VolumeName\":"
      "\"System\"},"
      "{\"Name\":\"D:\",\"FileSystem\":\"FAT32\",\"Size\":50,\"FreeSpace\":5,\"VolumeName\":null}],"
      "\"nic\":[{\"Name\":\"Ethernet\",\"MACAddress\":\"00:11:22:33:44:55\"}],"
      "\"bios\":[{\"SMBIOSBIOSVersion\":\"1.2.3\"}],\"baseboard\":[{\"Manufacturer\":\"Maker\",\"Product\":\"Board\"}]}"
      "\r\n";
  // wmic now fails to start, which is what sends the collector to PowerShell. The answer begins
  // with a UTF-8 byte order mark and ends in CR LF, and parsing has to cope with both.
  runner_.answer = [&](const Context&, const Call& c, proc::Output& out) {
    if (c.name == "bcdedit") return Exit(out, "bcdedit", 0, *bcdedit_);
    if (c.name == "powershell") return Exit(out, "powershell", 0, cim);
    return Error::New("could not start " + c.name + ": exec: \"" + c.name + "\": executable file not found");
  };
  // Equality also shows that a null VolumeName reads like an empty CSV field, and that the single
  // computersystem object reads like a list of one.
  EXPECT_EQ(json::Encode(Collect()), from_wmic);
  int scripts = 0;
  // The recorded calls cover both collections, but the first had wmic and needed no script.
  for (const auto& c : runner_.Calls()) {
    if (c.name == "powershell") {
      ++scripts;
      EXPECT_NE(c.args.back().find("Get-CimInstance Win32_Processor"), std::string::npos);
    }
  }
  EXPECT_EQ(scripts, 1);  // one script for every class
}

TEST_F(HardwareTest, MissingToolGivesAnEmptyProfile) {
  HardwareProfile hw = Collect();
  // Lists stay null instead of becoming empty arrays, and the zero numbers are still written.
  EXPECT_EQ(json::Encode(hw),
            R"({"cpuModel":"","cpuCores":0,"totalMemoryMB":0,"disks":null,"networkAdapters":null,"isUefi":false})");
  bcdedit_ = "Windows Boot Loader\r\npath \\Windows\\system32\\winload.exe\r\n";
  EXPECT_FALSE(Collect().IsUEFI);
  bcdedit_ = "path \\efi\\microsoft\\boot\\bootmgfw.efi";  // letter case as written only
  EXPECT_FALSE(Collect().IsUEFI);
}

TEST_F(HardwareTest, ValuesAsTheToolWritesThem) {
  // Memory is rounded down to whole units of 1048576 bytes, so one byte less gives 0. 99999999999
  // does not fit an int and twenty nines do not fit an int64_t; both read as 0 and are not clamped
  // to the largest value.
  struct Case {
    const char* name;
    std::string cpu_rows, memory;
    int want_cores;
    int64_t want_mb;
  } cases[] = {
      {"spaces around the number", "X, 16 ", "1048576", 16, 1},
      {"not a number", "X,many", "1048575", 0, 0},
      {"overflowing numbers", "X,99999999999", "99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    Answer("cpu", "Name,NumberOfCores", {c.cpu_rows});
    Answer("computersystem", "TotalPhysicalMemory", {c.memory});
    HardwareProfile hw = Collect();
    EXPECT_EQ(hw.CPUCores, c.want_cores) << c.name;
    EXPECT_EQ(hw.TotalMemoryMB, c.want_mb) << c.name;
  }
}

// Disk "C" is a prefix of "C:" and comes first, so it wins over the empty name, which would match
// too. "D:" does not start with "C" and falls through to the second disk.
TEST_F(HardwareTest, VolumesJoinTheFirstDiskWhoseNameIsTheirPrefix) {
  Answer("diskdrive", "Model,Name,Size", {"M1,C,10", ",,20"});  // the second disk has an empty name
  Answer("logicaldisk", "FileSystem,FreeSpace,Name,Size,VolumeName", {"NTFS,1,C:,5,", "NTFS,1,D:,7,"});
  HardwareProfile hw = Collect();
  ASSERT_TRUE(hw.Disks);
  ASSERT_EQ(hw.Disks->size(), 2u);
  ASSERT_EQ((*hw.Disks)[0].Partitions.size(), 1u);
  EXPECT_EQ((*hw.Disks)[0].Partitions[0].Name, "C:");
  ASSERT_EQ((*hw.Disks)[1].Partitions.size(), 1u);  // "" is a prefix of every name
  EXPECT_EQ((*hw.Disks)[1].Partitions[0].Name, "D:");

  // Volumes that matched nothing become disks that later volumes may match.
  Answer("diskdrive", "Model,Name,Size", {});
  // "C:" finds no disk and becomes one of size 5 with itself as partition. "C:\mnt" starts with
  // that name and joins it as the second partition, without adding its 3 to the disk's size.
  Answer("logicaldisk", "FileSystem,FreeSpace,Name,Size,VolumeName", {"NTFS,1,C:,5,", "NTFS,1,C:\\mnt,3,"});
  hw = Collect();
  ASSERT_EQ(hw.Disks->size(), 1u);
  EXPECT_EQ((*hw.Disks)[0].SizeBytes, 5);
  EXPECT_EQ((*hw.Disks)[0].Partitions.size(), 2u);
}

TEST_F(HardwareTest, EmptyBaseboardIsOneSpace) {
  Answer("baseboard", "Manufacturer,Product", {","});
  // Manufacturer and product are joined by a space without trimming, so the value is not empty and
  // its key stays in the JSON.
  EXPECT_NE(json::Encode(Collect()).find(R"("motherboard":" ")"), std::string::npos);
}

TEST_F(HardwareTest, HungQueryEndsAtItsTimeout) {
  opts_.queryTimeout = std::chrono::milliseconds(20);
  runner_.answer = [](const Context& ctx, const Call&, proc::Output&) {
    // The wait ends with the context, after about 20 ms, and the 30 seconds merely bound a run
    // whose time-out does not work.
    ctx.WaitFor(std::chrono::seconds(30));
    return ctx.Err();
  };
  // Calls the query directly, because the profile would swallow its error.
  Result<std::string> out = WmicCSV(Context::Background(), opts_, "cpu", {"name"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "wmic: timed out after 20ms");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so each wait returns at once, and the error has to come from
  // the context.
  auto hw = CollectHardwareOnly(ctx, opts_);
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().Message(), "systemstate: hardware profile failed: context canceled");
}

}  // namespace
}  // namespace kb::systemstate
