/*
 * Runs discovery against a scripted runner that answers with prepared output or failures, chosen
 * by a piece of the script's text, so the tests need no Hyper-V host. The first test follows one
 * VM from PowerShell's JSON to the encoded record, the second breaks the per-VM queries, and the
 * third breaks the VM list itself. Together they pin the difference between an error, a null list
 * and an empty list.
 */
#include "hyperv/discover.h"

#include <gtest/gtest.h>

#include "hyperv/errors.h"
#include "hyperv/scripted_ps_test.h"

namespace kb::hyperv {
namespace {

TEST(Discover, OneVMWithDisksAndCheckpoints) {
  testing::ScriptedPS ps;
  // One VM: ConvertTo-Json prints an object, not an array.
  ps.Print("Get-VM |", R"({"Name":"Bob's web","Id":"1111","State":4,"Generation":2,"MemoryAssigned":4294967296,)"
                       R"("ProcessorCount":4,"Notes":null,"ReplicationMode":1})");
  // Three edge cases at once: an upper-case extension, a folder with a dot in its name that must
  // not count as the extension, and a null path that marks a pass-through disk.
  ps.Print("Get-VMHardDiskDrive",
           R"([{"Path":"D:\\VMs\\os.VHD"},{"Path":"D:\\VMs\\snap.d\\data.avhdx"},{"Path":null}])");
  ps.Print("Get-VMSnapshot",
           R"j({"Id":"c1","Name":"before","CreationTime":"/Date(1700000000000)/","ParentSnapshotId":null})j");
  auto vms = DiscoverVMs(ps, Context::Background());
  ASSERT_TRUE(vms) << vms.error().Message();
  ASSERT_EQ(vms->size(), 1u);
  const HyperVVM& vm = (*vms)[0];
  EXPECT_EQ(vm.State, "Unknown(4)");
  EXPECT_EQ(vm.MemoryMB, 4096);
  EXPECT_TRUE(vm.RCTEnabled);
  EXPECT_TRUE(vm.HasPassthrough);
  ASSERT_TRUE(vm.VHDPaths);
  ASSERT_EQ(vm.VHDPaths->size(), 2u);
  EXPECT_EQ((*vm.VHDPaths)[0].Type, "vhd");
  EXPECT_EQ((*vm.VHDPaths)[1].Type, "vhdx");
  // "parentId" and "notes" are absent because their nulls decoded to empty text, which kOmitEmpty
  // drops.
  const std::string want =
      R"j({"id":"1111","name":"Bob's web","state":"Unknown(4)","generation":2,"memoryMb":4096,"processorCount":4,)j"
      R"("vhdPaths":[{"path":"D:\\VMs\\os.VHD","sizeGb":0,"type":"vhd"},)"
      R"({"path":"D:\\VMs\\snap.d\\data.avhdx","sizeGb":0,"type":"vhdx"}],"rctEnabled":true,)"
      R"j("hasPassthrough":true,"checkpoints":[{"id":"c1","name":"before","createdAt":"/Date(1700000000000)/"}]})j";
  EXPECT_EQ(json::Encode(vm), want);
  // The name selects for the per-VM queries by exact comparison, one literal with its quote doubled.
  EXPECT_EQ(ps.ScriptsWith("Get-VMHardDiskDrive")[0],
            "Get-VM | Where-Object Name -ceq 'Bob''s web' | Get-VMHardDiskDrive | Select-Object Path | "
            "ConvertTo-Json -Compress");
  // One list query plus a drive and a checkpoint query for the single VM: 2 * 1 + 1 = 3.
  EXPECT_EQ(ps.Scripts().size(), 3u);
}

TEST(Discover, PerVMProblemsLeaveListsNull) {
  testing::ScriptedPS ps;
  ps.Print("Get-VM |", R"([{"Name":"a","State":2},{"Name":"b","State":3}])");
  ps.Print("-ceq 'a' | Get-VMHardDiskDrive", R"({"Path":""})");  // only a pass-through disk
  ps.Print("-ceq 'b' | Get-VMHardDiskDrive", "not json");
  // Fails the checkpoint query of both VMs, yet discovery as a whole must still succeed.
  ps.FailOn("Get-VMSnapshot");
  auto vms = DiscoverVMs(ps, Context::Background());
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].State, "Running");
  // The drive query worked and found only a pass-through disk, so the list is present but empty;
  // VM "b" below, with unreadable output, has none.
  ASSERT_TRUE((*vms)[0].VHDPaths);
  EXPECT_TRUE((*vms)[0].VHDPaths->empty());
  EXPECT_TRUE((*vms)[0].HasPassthrough);
  EXPECT_FALSE((*vms)[1].VHDPaths);
  EXPECT_FALSE((*vms)[1].Checkpoints);
  // The closing brace in the expected text also proves that empty notes are left out, while null
  // lists are written.
  EXPECT_NE(
      json::Encode((*vms)[1]).find(R"("vhdPaths":null,"rctEnabled":false,"hasPassthrough":false,"checkpoints":null})"),
      std::string::npos);
}

TEST(Discover, ListFailures) {
  struct Case {
    std::function<void(testing::ScriptedPS&)> setup;
    std::string want;  // empty: success with no VMs
  } cases[] = {
      {[](auto& ps) { ps.Print("Get-VM", "\r\n"); }, ""},
      {[](auto& ps) { ps.FailOn("Get-VM", "powershell failed: exit code 1: Get-VM : not recognized"); },
       "hyperv: powershell command failed: powershell failed: exit code 1: Get-VM : not recognized"},
      {[](auto& ps) { ps.Print("Get-VM", "WARNING: x"); }, "failed to parse Get-VM output: "},
      {[](auto& ps) { ps.Print("Get-VM", R"({"Name":1})"); }, "failed to parse VM list: "},
  };
  for (const auto& c : cases) {
    testing::ScriptedPS ps;
    c.setup(ps);
    auto vms = DiscoverVMs(ps, Context::Background());
    if (c.want.empty()) {
      // Blank output means a host without VMs, not a parse failure, and must encode as [] and not
      // null.
      ASSERT_TRUE(vms);
      EXPECT_TRUE(vms->empty());
      EXPECT_EQ(json::Encode(*vms), "[]");
      continue;
    }
    ASSERT_FALSE(vms);
    // Compares only the start of the message, since the parse failures go on with the JSON
    // reader's own text.
    EXPECT_EQ(vms.error().Message().rfind(c.want, 0), 0u) << vms.error().Message();
  }
  // Checks the cause as well as the text, because callers test it with Is().
  testing::ScriptedPS ps;
  ps.FailOn("Get-VM");
  EXPECT_TRUE(Is(DiscoverVMs(ps, Context::Background()).error(), ErrPowerShellFailed()));
}

}  // namespace
}  // namespace kb::hyperv
