// Names holding wildcard characters, through the real runner and the fake
// powershell holding a host: every operation must select exactly the named
// VM, switch or checkpoint, whether the cmdlet it feeds reads wildcards or
// takes names literally. Each name comes with a decoy that the name, read as
// a pattern, would also select.
#include <gtest/gtest.h>

#include <functional>

#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "fakes/fake_tools.h"
#include "hyperv/discover.h"
#include "hyperv/export.h"
#include "hyperv/vm_disk.h"
#include "hyperv/vm_ops.h"

namespace kb::hyperv {
namespace {

struct Named {
  std::string name, decoy;
};
const Named kVMs[] = {{"web[1]", "web1"}, {"[db]", "d"}, {"web*", "web-b"}, {"a?c", "abc"}, {"it's [x]", "it's x"}};
const Named kSwitch = {"Ext[1]", "Ext1"};
const Named kCheckpoint = {"cp[1]", "cp1"};

// Windows allows neither * nor ? in file names, so an export folder cannot carry them.
bool FolderName(const std::string& s) { return s.find_first_of("*?") == std::string::npos; }

TEST(ExactNames, EveryOperationSelectsOnlyTheNamedObject) {
  kb::testing::FakeTools tools({"powershell"});
  std::vector<std::string> vms;
  for (const auto& v : kVMs) vms.insert(vms.end(), {v.name, v.decoy});
  tools.AddRule({{"tool", "powershell"},
                 {"handler", "powershell"},
                 {"vms", vms},
                 {"switches", {kSwitch.name, kSwitch.decoy}},
                 {"checkpoints", {kCheckpoint.name, kCheckpoint.decoy, "cp*"}}});
  auto ps = NewPowerShellRunner();
  std::string dir = *fs::MkdirTemp("", "hyperv-names-test-*");
  auto ok = [](const Error& e) { return !e.ok() ? e.Message() : std::string(); };

  struct Op {
    const char* what;
    std::function<std::string(const std::string& vm)> run;  // the error text, empty on success
  } ops[] = {
      {"start", [&](auto& vm) { return ok(ChangeVMState(*ps, vm, "start").error); }},
      {"stop", [&](auto& vm) { return ok(ChangeVMState(*ps, vm, "stop").error); }},
      {"pause", [&](auto& vm) { return ok(ChangeVMState(*ps, vm, "pause").error); }},
      {"save", [&](auto& vm) { return ok(ChangeVMState(*ps, vm, "save").error); }},
      {"checkpoint create", [&](auto& vm) { return ok(ManageCheckpoint(*ps, vm, "create", "new [2]*").error); }},
      {"checkpoint apply", [&](auto& vm) { return ok(ManageCheckpoint(*ps, vm, "apply", kCheckpoint.name).error); }},
      {"checkpoint delete", [&](auto& vm) { return ok(ManageCheckpoint(*ps, vm, "delete", kCheckpoint.name).error); }},
      {"identifier",
       [&](auto& vm) {
         auto id = LookupVMID(*ps, vm);
         return !id ? id.error().Message() : id->empty() ? "no identifier" : "";
       }},
      {"crash-consistent export",
       [&](auto& vm) {
         if (!FolderName(vm)) return std::string();
         auto r = ExportVM(*ps, vm, dir, "crash");
         if (!r) return r.error().Message();
         return str::Join(r->Warnings, "; ");
       }},
      {"disks and checkpoints",
       [&](auto& vm) {
         (void)DiscoverVHDs(*ps, Context::Background(), vm);
         (void)DiscoverCheckpoints(*ps, Context::Background(), vm);
         return std::string();
       }},
      {"named switch",
       [&](auto& vm) {
         auto id = CreateAndConfigureVM(*ps, vm, "C:\\d.vhdx", 512, 1, kSwitch.name);
         return id ? std::string() : id.error().Message();
       }},
  };

  size_t seen = 0;
  for (const auto& vm : kVMs) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.what) + " on " + vm.name);
      EXPECT_EQ(op.run(vm.name), "");
      // Every script the fake ran succeeded and selected exactly the named object.
      auto log = fs::ReadFile(path::Native::Join(tools.Dir(), "powershell.jsonl"));
      ASSERT_TRUE(log);
      auto lines = str::Split(*log, '\n');
      for (size_t i = seen; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        auto line = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(line["exit"], 0) << line["script"];
        for (const auto& s : line["selected"]) {
          std::string kind = s["kind"];
          std::string want = kind == "vm" ? vm.name : kind == "switch" ? kSwitch.name : kCheckpoint.name;
          EXPECT_EQ(s["names"], nlohmann::json::array({want})) << line["script"];
        }
      }
      seen = lines.size() - 1;
    }
  }
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::hyperv
