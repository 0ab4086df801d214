/*
 * Checks the exact PowerShell text and the error messages of VM export, checkpoints and state
 * changes without a real Hyper-V. A scripted runner stands in for PowerShell: a test tells it what
 * to print, do or fail for scripts containing a given text, calls the function and compares the
 * recorded scripts with the expected ones. The export tests also need files on disk, so their
 * fixture provides a scratch folder that a fake Export-VM fills.
 */
#include "hyperv/export.h"

#include <gtest/gtest.h>

#include "core/os/fs.h"
#include "core/path.h"
#include "hyperv/errors.h"
#include "hyperv/scripted_ps_test.h"
#include "hyperv/vm_ops.h"

namespace kb::hyperv {
namespace {

// The script that runs `action` on the VM named exactly `vm`.
std::string OnVM(const std::string& vm, const std::string& action) {
  // -ceq knows no wildcards, so "web*" or "db[1]" selects only a VM with literally that name. An
  // empty selection throws, since piping nothing into the action would succeed silently. Quotes
  // are not doubled here, so names passed in must hold no single quote.
  return "$vm = @(Get-VM | Where-Object Name -ceq '" + vm + "'); if (-not $vm) { throw 'no VM is named \"" + vm +
         "\"' }; $vm | " + action;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::MkdirTemp("", "hyperv-export-test-*"); }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  // Export-VM writes a configuration, a disk and a differencing disk into <path>/<name>.
  void ExportWrites() {
    // The literals come in script order: 'web' from the name comparison is the first, the -Path
    // argument the last. With dir_ "/t" the files land below "/t/web".
    ps_.On("Export-VM", [](const std::string& script) -> Result<std::string> {
      auto lits = fakes::ParsePSScript(script).literals;
      std::string vm = path::Native::Join(lits.back(), lits.front());
      testing::WriteTree(path::Native::Join(vm, "Virtual Machines", "A1.vmcx"), "config");
      testing::WriteTree(path::Native::Join(vm, "Virtual Hard Disks", "os.vhdx"), "0123456789");
      testing::WriteTree(path::Native::Join(vm, "Snapshots", "os_1.AVHDX"), "12345");
      return std::string();
    });
  }

  // The command each script runs on the VM it selected.
  std::vector<std::string> Verbs() {
    std::vector<std::string> verbs;
    for (auto& s : ps_.Scripts()) {
      // "$vm | " is six characters long, so at + 6 is where the action starts. The id query has no
      // such part and is taken from its beginning, which yields "(Get-VM".
      size_t at = s.find("$vm | ");
      std::string action = at == std::string::npos ? s : s.substr(at + 6);
      verbs.push_back(action.substr(0, action.find(' ')));
    }
    return verbs;
  }

  std::string dir_;
  testing::ScriptedPS ps_;
};

TEST_F(ExportTest, CrashConsistentSavesExportsAndStarts) {
  ExportWrites();
  ps_.Print(").Id.Guid", "9f1c\r\n");
  auto r = ExportVM(ps_, "web", dir_, "crash");
  ASSERT_TRUE(r) << r.error().Message();
  // The id is read before the VM is saved, so an ambiguous name is refused while the VM is still
  // untouched.
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"(Get-VM", "Save-VM", "Export-VM", "Start-VM"}));
  EXPECT_EQ(r->VMID, "9f1c");
  EXPECT_EQ(r->ExportPath, path::Native::Join(dir_, "web"));
  // 6 bytes of "config", 10 of os.vhdx and 5 of os_1.AVHDX make 21; the last two files are the
  // disks counted below, whatever the case of their extension.
  EXPECT_EQ(r->SizeBytes, 21);
  EXPECT_EQ(r->VHDCount, 2);
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(ps_.ScriptsWith("Export-VM")[0], OnVM("web", "Export-VM -Path '" + dir_ + "'"));
}

// Consistency values other than "crash", here empty and "application", leave the VM's state alone.
TEST_F(ExportTest, OtherConsistencyOnlyExports) {
  ExportWrites();
  ASSERT_TRUE(ExportVM(ps_, "web", dir_, ""));
  ASSERT_TRUE(ExportVM(ps_, "web", dir_, "application"));
  EXPECT_TRUE(ps_.ScriptsWith("Save-VM").empty());
  EXPECT_TRUE(ps_.ScriptsWith("Start-VM").empty());
}

TEST_F(ExportTest, FailedCrashExportStartsTheVMAgain) {
  ps_.FailOn("Export-VM", "powershell failed: exit code 1: disk full");
  auto r = ExportVM(ps_, "web", dir_, "crash");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrExportFailed()));
  EXPECT_EQ(r.error().Message(), "hyperv: export operation failed: powershell failed: exit code 1: disk full");
  // Start-VM follows although the export failed: without it a failed backup would leave the VM
  // saved and down.
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"(Get-VM", "Save-VM", "Export-VM", "Start-VM"}));
}

TEST_F(ExportTest, RestartFailureIsAWarning) {
  ExportWrites();
  ps_.FailOn("Start-VM", "powershell failed: exit code 1: no");
  auto r = ExportVM(ps_, "web", dir_, "crash");
  // The export is already complete when the restart fails, so the call succeeds and the failure
  // travels in Warnings.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"failed to restart VM \"web\" after export: powershell failed: exit code 1: no"});
  EXPECT_NE(json::Encode(*r).find(R"("warnings":["failed to restart VM \"web\")"), std::string::npos);
}

TEST_F(ExportTest, RefusalsBeforeAnythingRuns) {
  // "../x" is relative too but must be refused as traversal, which fixes the order of the two
  // checks.
  struct Case {
    std::string vm, path, want;
  } cases[] = {
      {"", dir_, "hyperv: export operation failed: vmName is required"},
      {"web", "", "hyperv: export operation failed: exportPath is required"},
      {"web", "relative/dir", "hyperv: export operation failed: backup path must be absolute: relative/dir"},
      {"web", "../x", "hyperv: export operation failed: path traversal not allowed: ../x"},
      {"../up", dir_, "hyperv: export operation failed: VM name \"../up\" is not a folder name"},
  };
  for (const auto& c : cases) {
    auto r = ExportVM(ps_, c.vm, c.path, "crash");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(ps_.Scripts().empty());
}

TEST_F(ExportTest, AmbiguousNameOrEmptyExportFails) {
  // Hyper-V lets VMs share a name; two ids in the output mean that happened, and the export must
  // stop before Save-VM touches either.
  ps_.Print(").Id.Guid", "id-1\r\nid-2\r\n");
  auto r = ExportVM(ps_, "web", dir_, "crash");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hyperv: export operation failed: more than one VM is named \"web\"");
  EXPECT_TRUE(ps_.ScriptsWith("Save-VM").empty());

  testing::ScriptedPS quiet;  // Export-VM succeeds but writes nothing
  auto empty = ExportVM(quiet, "web", dir_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "hyperv: export operation failed: export wrote no files to " + path::Native::Join(dir_, "web"));
}

TEST(Checkpoint, ActionsAndRefusals) {
  // An empty want_error marks a case that must succeed. "old*" must match literally, and "it's"
  // must become 'it''s' to stay inside its PowerShell literal. "rename" appears twice because a
  // missing name is reported before the unsupported action.
  struct Case {
    std::string action, name, want_script, want_error;
  } cases[] = {
      {"create", "before update", OnVM("db[1]", "Checkpoint-VM -SnapshotName 'before update'"), ""},
      {"delete", "old*",
       "$cp = @(Get-VM | Where-Object Name -ceq 'db[1]' | Get-VMSnapshot | Where-Object Name -ceq 'old*'); "
       "if (-not $cp) { throw 'no checkpoint named \"old*\" on VM \"db[1]\"' }; $cp | Remove-VMSnapshot",
       ""},
      {"apply", "it's",
       "$cp = @(Get-VM | Where-Object Name -ceq 'db[1]' | Get-VMSnapshot | Where-Object Name -ceq 'it''s'); "
       "if (-not $cp) { throw 'no checkpoint named \"it''s\" on VM \"db[1]\"' }; $cp | Restore-VMSnapshot "
       "-Confirm:$false",
       ""},
      {"delete", "", "", "hyperv: checkpoint operation failed: checkpointName is required for delete"},
      {"rename", "", "", "hyperv: checkpoint operation failed: checkpointName is required for rename"},
      {"rename", "x", "",
       "hyperv: checkpoint operation failed: unsupported action \"rename\" (must be create, delete, or apply)"},
  };
  for (const auto& c : cases) {
    testing::ScriptedPS ps;
    auto [r, err] = ManageCheckpoint(ps, "db[1]", c.action, c.name);
    if (!c.want_error.empty()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(err.Message(), c.want_error);
      EXPECT_TRUE(ps.Scripts().empty());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ps.Scripts(), std::vector<std::string>{c.want_script});
    EXPECT_EQ(r->Status, "completed");
    EXPECT_EQ(r->CheckpointID, c.name);
  }
  // With an empty name, create makes one up: "kavrin-", seven characters, then a number, which
  // substr(7) isolates. The caller learns it from CheckpointID, so that must be the name the
  // script used.
  testing::ScriptedPS ps;
  auto [made, err] = ManageCheckpoint(ps, "vm", "create", "");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(made->CheckpointID.rfind("kavrin-", 0), 0u);
  EXPECT_GT(std::stoll(made->CheckpointID.substr(7)), 1700000000);
  EXPECT_EQ(ps.Scripts()[0], OnVM("vm", "Checkpoint-VM -SnapshotName '" + made->CheckpointID + "'"));

  // The returned error wraps ErrCheckpointFailed, while the record keeps the runner's message
  // without that prefix.
  ps.FailOn("Remove-VMSnapshot", "powershell failed: exit code 1: not found");
  auto [failed, ferr] = ManageCheckpoint(ps, "vm", "delete", "x");
  EXPECT_TRUE(Is(ferr, ErrCheckpointFailed()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::Encode(*failed), R"({"action":"delete","checkpointId":"x","vmName":"vm","status":"failed",)"
                                   R"("error":"powershell failed: exit code 1: not found"})");
}

TEST(VMState, ScriptsAndRefusals) {
  testing::ScriptedPS ps;
  for (auto [state, script] : std::vector<std::pair<std::string, std::string>>{
           {"start", OnVM("web*", "Start-VM")},
           {"stop", OnVM("web*", "Stop-VM -Force:$false")},
           {"force_stop", OnVM("web*", "Stop-VM -Force -TurnOff")},
           {"pause", OnVM("web*", "Suspend-VM")},
           {"resume", OnVM("web*", "Resume-VM")},
           {"save", OnVM("web*", "Save-VM")},
       }) {
    auto [r, err] = ChangeVMState(ps, "web*", state);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ps.Scripts().back(), script);
    EXPECT_EQ(json::Encode(*r), R"({"vmName":"web*","state":")" + state + R"(","status":"completed"})");
  }
  // State names are case-sensitive: "Start" is not "start".
  auto [r, err] = ChangeVMState(ps, "web", "Start");
  EXPECT_FALSE(r);
  EXPECT_EQ(err.Message(), "unsupported target state: Start");
  EXPECT_EQ(ChangeVMState(ps, "", "start").error.Message(), "vmName is required");
  // The failure is scripted only now because the loop above needed Save-VM to work on this runner.
  // Unlike checkpoints, state changes pass the runner's message on with no prefix.
  ps.FailOn("Save-VM", "powershell failed: exit code 1: off");
  auto [failed, ferr] = ChangeVMState(ps, "web", "save");
  EXPECT_EQ(ferr.Message(), "powershell failed: exit code 1: off");
  EXPECT_EQ(failed->Status, "failed");
}

}  // namespace
}  // namespace kb::hyperv
