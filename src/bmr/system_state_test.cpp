#include "bmr/system_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/os/fs.h"
#include "core/path.h"
#include "fake_tools.h"
#include "memory_provider.h"

namespace kb::bmr {
namespace {

using P = path::Native;

std::string StateManifest(const std::vector<systemstate::Artifact>& artifacts) {
  systemstate::SystemStateManifest m;
  m.Platform = "windows";
  m.Artifacts = artifacts;
  return json::Encode(m);
}

struct SystemState : ::testing::Test {
  // Each tool keeps a copy of the file or folder it is given, as it found it
  // while it ran (the staging folder is gone afterwards).
  void SetUp() override {
    kept = fs::MkdirTemp("", "bmr-state-kept-*").value();
    for (auto [t, arg] : {std::pair{"reg", 2}, {"bcdedit", 1}, {"certutil", 1}, {"netsh", 2}, {"pnputil", 1}})
      tools.AddRule({{"tool", t}, {"exit", 0}, {"keepArg", arg}, {"keepTo", kept}});
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(kept)); }  // best effort: the test's scratch folder
  // Every artifact the collector records, with content.
  void PutCollected() {
    std::vector<systemstate::Artifact> arts = {
        {"registry_SYSTEM", "registry", "registry/SYSTEM", 3},
        {"registry_SAM", "registry", "registry/SAM", 3},
        {"bcd_export", "boot", "boot/bcd_export", 3},
        {"db.edb", "certs", "certs/DataBase/db.edb", 3},
        {"firewall_rules", "firewall", "firewall/rules.wfw", 3},
        {"driver_inventory", "drivers", "drivers/a/x.inf", 3},
    };
    for (const auto& a : arts) objects.Put("snapshots/s1/system-state/" + a.Path, "art:" + a.Name);
    objects.Put("snapshots/s1/system-state/manifest.json", StateManifest(arts));
  }
  std::string StagingOf(const testing::ToolCall& call) const {
    std::string arg = call.args.back();
    size_t at = arg.find("bmr-state-staging-");
    return arg.substr(0, arg.find_first_of("/\\", at));
  }

  testing::FakeTools tools{{"reg", "bcdedit", "certutil", "netsh", "pnputil"}};
  fakes::MemoryProvider objects;
  std::string kept;
};

TEST_F(SystemState, AppliesStagedArtifactsWithTheTools) {
  PutCollected();
  auto st = ApplySystemState(Context::Background(), objects, "s1");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->applied);
  EXPECT_EQ(st->drivers, 1);
  EXPECT_TRUE(st->warnings.empty()) << st->warnings[0];

  auto reg = tools.CallsOf("reg");
  ASSERT_EQ(reg.size(), 4u);
  std::string staging = StagingOf(reg[0]);
  EXPECT_EQ(reg[0].args, (std::vector<std::string>{"restore", "HKLM\\SYSTEM", P::Join(staging, "registry", "SYSTEM")}));
  EXPECT_EQ(reg[2].args[1], "HKLM\\SAM");
  EXPECT_EQ(reg[2].args[2], P::Join(staging, "registry", "SAM"));
  EXPECT_EQ(tools.CallsOf("bcdedit")[0].args,
            (std::vector<std::string>{"/import", P::Join(staging, "boot", "bcd_export")}));
  EXPECT_EQ(tools.CallsOf("certutil")[0].args, (std::vector<std::string>{"-restoreDB", P::Join(staging, "certs")}));
  EXPECT_EQ(tools.CallsOf("netsh")[0].args,
            (std::vector<std::string>{"advfirewall", "import", P::Join(staging, "firewall", "rules.wfw")}));
  EXPECT_EQ(tools.CallsOf("pnputil")[0].args,
            (std::vector<std::string>{"/add-driver", P::Join(staging, "drivers", "*.inf"), "/install", "/subdirs"}));
  EXPECT_FALSE(fs::Exists(staging));  // removed with everything in it

  // Where the tools found their input: one private staging folder in the
  // temporary directory, which holds each artifact at its recorded path.
  EXPECT_EQ(P::Dir(staging), P::Clean(fs::TempDir()));
  EXPECT_TRUE(P::Base(staging).starts_with("bmr-state-staging-")) << staging;
  std::map<std::string, std::string> seen;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fs::FsPath(kept)))
    if (e.is_regular_file())
      seen[P::ToSlash(*P::Rel(kept, fs::FromFsPath(e.path())))] = fs::ReadFile(fs::FromFsPath(e.path())).value_or("");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"reg-SYSTEM", "art:registry_SYSTEM"},
                      {"reg-SAM", "art:registry_SAM"},
                      {"bcdedit-bcd_export", "art:bcd_export"},
                      {"certutil-certs/DataBase/db.edb", "art:db.edb"},
                      {"netsh-rules.wfw", "art:firewall_rules"},
                      {"pnputil-drivers/a/x.inf", "art:driver_inventory"},
                  }));
}

TEST_F(SystemState, StagedFilesArePrivate) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX; Windows gets a protected access list";
#else
  PutCollected();
  namespace stdfs = std::filesystem;
  struct Spy : fakes::MemoryProvider {
    std::vector<std::string> locals;
    std::vector<stdfs::perms> seen;  // file, its folder, the staging folder
    Error Download(const Context& ctx, const std::string& key, const std::string& local) override {
      if (locals.size() == 2) {
        const std::string& f = locals[1];
        for (const std::string& p : {f, P::Dir(f), P::Dir(P::Dir(f))})
          seen.push_back(stdfs::status(p).permissions() & stdfs::perms::all);
      }
      locals.push_back(local);
      return MemoryProvider::Download(ctx, key, local);
    }
  } spy;
  spy.objects = objects.objects;
  ASSERT_TRUE(ApplySystemState(Context::Background(), spy, "s1"));
  using stdfs::perms;
  EXPECT_EQ(spy.seen, (std::vector<perms>{perms::owner_read | perms::owner_write, perms::owner_all, perms::owner_all}));
#endif
}

TEST_F(SystemState, NoManifestIsAWarning) {
  auto st = ApplySystemState(Context::Background(), objects, "s1");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->applied);
  EXPECT_EQ(st->warnings, std::vector<std::string>{"no system state found in snapshot, skipping state restore"});
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(SystemState, UnsafeArtifactPathsAreNotFetched) {
  std::vector<systemstate::Artifact> arts = {
      {"up", "x", "../../x", 1}, {"abs", "x", "/etc/passwd", 1},   {"vol", "x", "C:\\x", 1},
      {"empty", "x", "", 1},     {"back", "x", "a\\..\\..\\b", 1}, {"ok", "registry", "registry/SYSTEM", 1}};
  for (const auto& a : arts) objects.Put("snapshots/s1/system-state/" + a.Path, "data");
  objects.Put("snapshots/s1/system-state/manifest.json", StateManifest(arts));
  // A private temporary folder two levels down, so "../../x" would land in `root`.
  std::string root = *fs::MkdirTemp("", "bmr-unsafe-*");
  std::string tmp = P::Join(root, "a", "b");
  std::filesystem::create_directories(fs::FsPath(tmp));
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto st = ApplySystemState(Context::Background(), objects, "s1");
  if (saved.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->warnings.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(st->warnings[i].starts_with("failed to download " + arts[i].Name + ": "));
  EXPECT_TRUE(st->applied);  // the tools answered 0
  EXPECT_FALSE(fs::Exists(P::Join(root, "x")));
  EXPECT_TRUE(fs::ReadDir(tmp)->empty());  // staging and manifest file removed
  EXPECT_TRUE(fs::RemoveAll(root).ok());

  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"registry/SYSTEM", true},    {"a/./b", true}, {"..", false},  {"a/../..", false},
               {"\\\\srv\\share\\x", false}, {"/x", false},   {"C:x", false}, {".", false}};
  for (const auto& c : cases) EXPECT_EQ(StagedArtifactPath("/stage", c.path).has_value(), c.ok) << c.path;
}

TEST_F(SystemState, AllToolsFailingIsNotApplied) {
  PutCollected();
  testing::FakeTools failing({"reg", "bcdedit", "certutil", "netsh", "pnputil"});
  failing.AddRule({{"exit", 5}, {"stdout", "Access is denied."}});
  auto st = ApplySystemState(Context::Background(), objects, "s1");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->applied);
  EXPECT_EQ(st->drivers, 1);
  ASSERT_EQ(st->warnings.size(), 2u);
  EXPECT_TRUE(st->warnings[0].starts_with("driver injection errors: ")) << st->warnings[0];
  EXPECT_EQ(st->warnings[1], kNothingApplied);
}

TEST_F(SystemState, DriverCount) {
  struct Case {
    std::vector<std::string> files;
    int want;
  } cases[] = {{{"a/x.inf", "a/b/y.inf", "z.inf"}, 1}, {{"z.inf"}, 1}, {{"a/X.INF", "b/y.inf", "b/n.sys"}, 2}, {{}, 0}};
  WindowsRestorer r;
  for (const auto& c : cases) {
    std::string dir = *fs::MkdirTemp("", "bmr-drivers-*");
    for (const auto& f : c.files) {
      std::filesystem::create_directories(fs::FsPath(P::Dir(P::Join(dir, f))));
      ASSERT_TRUE(fs::WriteFileAtomic(P::Join(dir, f), "inf").ok());
    }
    EXPECT_EQ(r.InjectDrivers(dir).value, c.want) << c.files.size();
    EXPECT_TRUE(fs::RemoveAll(dir).ok());
  }
}

TEST_F(SystemState, CancelledBetweenArtifacts) {
  PutCollected();
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Cancelling : fakes::MemoryProvider {
    CancelFunc cancel;
    int n = 0;
    std::string first_local;
    Error Download(const Context& ctx, const std::string& key, const std::string& local) override {
      if (++n == 2) cancel(), first_local = local;  // the first artifact
      return MemoryProvider::Download(ctx, key, local);
    }
  } p;
  p.objects = objects.objects;
  p.cancel = cancel;
  auto st = ApplySystemState(ctx, p, "s1");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->applied);
  EXPECT_EQ(p.n, 2);
  EXPECT_TRUE(tools.Calls().empty());
  EXPECT_FALSE(fs::Exists(P::Dir(P::Dir(p.first_local))));
}

TEST(LocateStagedState, FallsBackToFixedNames) {
  StagedState s = LocateStagedState("/st", {});
  EXPECT_EQ(s.hives["SAM"], P::Join("/st", "registry_SAM"));
  EXPECT_EQ(s.bootStore, P::Join("/st", "boot_bcd"));
  EXPECT_EQ(s.certificatesDir, P::Join("/st", "certificates"));
  EXPECT_EQ(s.firewallPolicy, P::Join("/st", "firewall.wfw"));
}

}  // namespace
}  // namespace kb::bmr
