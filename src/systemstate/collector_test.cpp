/*
 * Runs WindowsCollector against a fake runner, so that tool outcomes can be set call by call. The
 * fixture builds a scratch root with a Windows and a temp folder, points WINDIR at the former and
 * captures log lines. Play answers each call: it checks the call's key against hang_, runs
 * on_call_, checks fail_, and otherwise writes files or prints text, often made from the key.
 * Tests set those fields first, then collect through CollectState or CollectSystemState and
 * compare the manifest, recorded calls, log lines and folders left behind.
 */
#include "systemstate/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "systemstate/test_runner.h"

namespace kb::systemstate {
namespace {

namespace stdfs = std::filesystem;
using testing::Call;
using testing::Exit;
using testing::FakeRunner;

// Creates missing parent folders first, since a stream does not. The stream is a temporary that
// closes at the end of the statement, so a size read afterwards covers the whole content.
void WriteFile(const std::string& p, const std::string& content) {
  stdfs::create_directories(fs::FsPath(path::Native::Dir(p)));
  std::ofstream(fs::FsPath(p), std::ios::binary) << content;
}

// Plays every tool of a collection: tools that write a file write it, the
// others answer on standard output; tools named in `fail` end with exit code 1.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::MkdirTemp("", "kb-systemstate-test-*");
    temp_ = path::Native::Join(root_, "tmp");
    stdfs::create_directories(fs::FsPath(temp_));
    // Saved before the override below: the environment belongs to the whole process, and TearDown
    // puts this value back.
    old_windir_ = sys::GetEnv("WINDIR");
    windir_ = path::Native::Join(root_, "Windows");
    // An empty file is enough, because calls to it go to the fake runner; its presence is what
    // makes the IIS step run.
    WriteFile(path::Native::Join(windir_, "system32", "inetsrv", "appcmd.exe"), "");
    setenv("WINDIR", windir_.c_str(), 1);
    log::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    runner_.answer = [this](const Context& ctx, const Call& c, proc::Output& out) { return Play(ctx, c, out); };
    opts_.tools.runner = &runner_;
    opts_.tempDir = temp_;
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    log::SetSink(nullptr);
    setenv("WINDIR", old_windir_.c_str(), 1);
    static_cast<void>(fs::RemoveAll(root_));  // best effort: the test's scratch folder
  }

  Error Play(const Context& ctx, const Call& c, proc::Output& out) {
    // For reg the second argument is the hive, so each hive has a key of its own, such as "reg
    // HKLM\SAM", and can fail alone. Other tools go by their call name.
    std::string key = c.name == "reg" ? "reg " + c.args.at(1) : c.name;
    if (hang_.count(key)) {
      // The wait is far longer than the step timeout of the hang test, so it is the context that
      // ends it, and the context's error is what the tool run reports.
      ctx.WaitFor(std::chrono::seconds(30));
      return ctx.Err();
    }
    // Runs after the hang check and before any output, so a hook can change folders or cancel
    // while the call is in progress; a hung tool does not reach it.
    if (on_call_) on_call_(key);
    // These two queries serve the hardware profile. They fail in every test, which keeps the
    // profile free of values. An exit code is not a failure to start, so wmic's failure does not
    // bring in the PowerShell fallback. A bcdedit call with arguments is the boot export and
    // passes on.
    if (fail_.count(key) || c.name == "wmic" || (c.name == "bcdedit" && c.args.empty()))
      return Exit(out, c.name, 1, "failed: " + key);
    // The target file is the third argument of "reg save" and "netsh advfirewall export" but the
    // second of "bcdedit /export"; the comparison counts as 1 and moves the index from 2 to 1.
    if (c.name == "reg" || c.name == "bcdedit" || c.name == "netsh")
      WriteFile(c.args.at(2 - (c.name == "bcdedit")), key);
    if (c.name == "certutil") {
      // The nested file is written before the top one, so the expected order a.db, sub/x.dat has
      // to come from sorting the paths and not from the order of creation.
      WriteFile(path::Native::Join(c.args.at(1), "sub", "x.dat"), "xx");
      WriteFile(path::Native::Join(c.args.at(1), "a.db"), "a");
    }
    // The line breaks around the text show that the version is trimmed before it enters the
    // manifest.
    if (c.name == "cmd") return Exit(out, "cmd", 0, "\r\nMicrosoft Windows [Version 10.0.19045]\r\n");
    return Exit(out, c.name, 0, "out of " + key);
  }

  // Goes below CollectSystemState, so the test supplies the staging folder and can still look into
  // it after an error.
  Result<SystemStateManifest> Collect(const std::string& staging, const Context& ctx = Context::Background()) {
    return WindowsCollector(opts_).CollectState(ctx, staging);
  }
  std::string Staging() {
    std::string d = path::Native::Join(root_, "staging");
    stdfs::create_directories(fs::FsPath(d));
    return d;
  }
  // Counts log lines that contain the text, not occurrences: a line holding it twice counts once.
  size_t CountLogged(const std::string& text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string root_, temp_, windir_, old_windir_;
  FakeRunner runner_;
  CollectorOptions opts_;
  // Holds keys in the form Play builds them; a bare "reg" would match no call.
  std::set<std::string> fail_, hang_;
  std::function<void(const std::string&)> on_call_;
  // Guards lines_ between the log sink, which appends, and CountLogged, which reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CollectorTest, EveryStepInOrderWithItsArtifacts) {
  std::string staging = Staging();
  auto m = Collect(staging);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  // Sizes follow from what Play writes. A hive file holds its key, so "reg HKLM\SYSTEM" gives 15
  // bytes; captured output has "out of " in front, so driverquery gives 7 + 11 = 18.
  std::vector<Artifact> want = {
      {"registry_SYSTEM", "registry", "registry/SYSTEM", 15},
      {"registry_SOFTWARE", "registry", "registry/SOFTWARE", 17},
      {"registry_SAM", "registry", "registry/SAM", 12},
      {"registry_SECURITY", "registry", "registry/SECURITY", 17},
      {"bcd_export", "boot", "boot/bcd_export", 7},
      {"driver_inventory", "drivers", "drivers/inventory.csv", 18},
      {"a.db", "certs", "certs/a.db", 1},
      {"x.dat", "certs", "certs/sub/x.dat", 2},
      {"service_list", "services", "services/services.txt", 9},
      {"scheduled_tasks", "tasks", "tasks/tasks.csv", 15},
      {"firewall_rules", "firewall", "firewall/rules.wfw", 5},
      {"windows_features", "features", "features/features.txt", 11},
      {"iis_config", "config", "iis/config.xml", 0},
  };
  // The IIS tool is called by its full path, whose length depends on the scratch root, so this
  // size is computed and replaces the 0 in the table.
  want.back().SizeBytes =
      static_cast<int64_t>(("out of " + path::Native::Join(windir_, "system32", "inetsrv", "appcmd.exe")).size());
  EXPECT_EQ(m->Artifacts, want);
  EXPECT_EQ(m->Platform, "windows");
  EXPECT_EQ(m->OSVersion, "Microsoft Windows [Version 10.0.19045]");
  EXPECT_EQ(m->Hostname, *sys::Hostname());
  EXPECT_FALSE(m->CollectedAt.IsZero());
  ASSERT_TRUE(m->HardwareProfile);  // collected (empty: wmic fails here)
  EXPECT_EQ(*fs::ReadFile(path::Native::Join(staging, "services", "services.txt")), "out of sc");

  auto in = [&](std::initializer_list<const char*> parts) {
    std::string p = staging;
    for (const char* part : parts) p = path::Native::Join(p, part);
    return p;
  };
  // Expected calls in order: the version query first, then the tools of the nine steps, with four
  // reg calls for the registry step.
  std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
      {"cmd", {"/c", "ver"}},
      {"reg", {"save", "HKLM\\SYSTEM", in({"registry", "SYSTEM"}), "/y"}},
      {"reg", {"save", "HKLM\\SOFTWARE", in({"registry", "SOFTWARE"}), "/y"}},
      {"reg", {"save", "HKLM\\SAM", in({"registry", "SAM"}), "/y"}},
      {"reg", {"save", "HKLM\\SECURITY", in({"registry", "SECURITY"}), "/y"}},
      {"bcdedit", {"/export", in({"boot", "bcd_export"})}},
      {"driverquery", {"/v", "/fo", "csv"}},
      {"certutil", {"-backupDB", in({"certs"})}},
      {"sc", {"query", "type=", "service", "state=", "all"}},
      {"schtasks", {"/query", "/fo", "csv", "/v"}},
      {"netsh", {"advfirewall", "export", in({"firewall", "rules.wfw"})}},
      {"dism", {"/online", "/get-features", "/format:table"}},
      {path::Native::Join(windir_, "system32", "inetsrv", "appcmd.exe"), {"list", "config", "/xml"}},
  };
  auto got = runner_.Calls();
  // More calls than listed are allowed, because the hardware profile runs its own queries after
  // the steps.
  ASSERT_GE(got.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(got[i].name, calls[i].first) << i;
    EXPECT_EQ(got[i].args, calls[i].second) << i;
    // Tools that write their own file report through combined output.
    bool writes = calls[i].first == "reg" || calls[i].first == "bcdedit" || calls[i].first == "certutil" ||
                  calls[i].first == "netsh";
    EXPECT_EQ(got[i].opts.combine_output, writes) << calls[i].first;
  }
  // Index 12 is appcmd and index 6 is driverquery in the table above; adding a call before them
  // shifts both.
  EXPECT_FALSE(got[12].opts.console_text);  // the IIS XML names its own encoding
  EXPECT_TRUE(got[6].opts.console_text);
#ifndef _WIN32
  auto mode = [](const std::string& p) { return stdfs::status(p).permissions() & stdfs::perms::all; };
  // Owner-only modes are checked on the folder and the file alike, since the output describes the
  // machine.
  EXPECT_EQ(mode(in({"drivers"})), stdfs::perms::owner_all);
  EXPECT_EQ(mode(in({"drivers", "inventory.csv"})), stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
}

TEST_F(CollectorTest, FailedHivesAndStepsAreLoggedAndSkipped) {
  // Two hives fail and two succeed, so the registry step still delivers, while the boot, drivers,
  // certs and firewall steps fail as a whole.
  fail_ = {"reg HKLM\\SAM", "reg HKLM\\SECURITY", "bcdedit", "driverquery", "certutil", "netsh"};
  auto m = Collect(Staging());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_GE(m->Artifacts.size(), 2u);
  EXPECT_EQ(m->Artifacts[0].Path, "registry/SYSTEM");
  EXPECT_EQ(m->Artifacts[1].Path, "registry/SOFTWARE");
  // The next artifact after the hives comes from the services step, because the three steps
  // between them failed.
  EXPECT_EQ(m->Artifacts[2].Name, "service_list");
  EXPECT_EQ(CountLogged("msg=\"systemstate: reg save failed\""), 2u);
  // The logged value is quoted and doubles its backslash, hence four in this literal for one in
  // the hive's path.
  EXPECT_EQ(CountLogged("hive=SAM error=\"reg: exit code 1\" output=\"failed: reg HKLM\\\\SAM\""), 1u);
  // Tools that write their own file run with combined output, and their message carries that text
  // ("failed: bcdedit"). For driverquery the output is the artifact itself, so its message has
  // only the exit code.
  for (const char* text : {
           R"(step=boot error="bcdedit export: failed: bcdedit: bcdedit: exit code 1")",
           R"(step=drivers error="driverquery: driverquery: exit code 1")",
           R"(step=certs error="certutil backupDB: failed: certutil: certutil: exit code 1")",
           R"(step=firewall error="netsh advfirewall export: failed: netsh: netsh: exit code 1")",
       }) {
    EXPECT_EQ(CountLogged(text), 1u) << text;
  }
}

TEST_F(CollectorTest, IISOnlyFromAnAbsoluteWindowsFolder) {
  // An appcmd.exe relative to the current folder must never be run.
  auto old_cwd = stdfs::current_path();
  // From here the relative WINDIR "Windows" leads to an existing appcmd.exe, so only the check for
  // an absolute path can keep it from running.
  stdfs::current_path(fs::FsPath(root_));
  WriteFile(path::Native::Join(root_, "Windows", "system32", "inetsrv", "appcmd.exe"), "");
  struct Case {
    const char* name;
    std::string windir;
  } cases[] = {{"unset", ""}, {"relative", "Windows"}, {"no IIS", path::Native::Join(root_, "nowhere")}};
  for (const auto& c : cases) {
    setenv("WINDIR", c.windir.c_str(), 1);
    std::string staging = path::Native::Join(root_, std::string("staging-") + c.name);
    stdfs::create_directories(fs::FsPath(staging));
    // Log lines pile up over the cases, so each case is measured against the count before it.
    size_t before = CountLogged("systemstate: IIS not installed, skipping");
    auto m = Collect(staging);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    for (const auto& a : m->Artifacts) EXPECT_NE(a.Name, "iis_config") << c.name;
    EXPECT_FALSE(fs::Exists(path::Native::Join(staging, "iis"))) << c.name;
    EXPECT_EQ(CountLogged("systemstate: IIS not installed, skipping"), before + 1) << c.name;
  }
  // The current folder is shared by the process and lies in the scratch root, which TearDown
  // deletes.
  stdfs::current_path(old_cwd);
  // A missing IIS is a skip and must not be logged as a failed step.
  EXPECT_EQ(CountLogged("step=iis"), 0u);
  for (const auto& call : runner_.Calls()) EXPECT_FALSE(str::Contains(call.name, "appcmd")) << call.name;
}

TEST_F(CollectorTest, NothingCollectedFailsAndRemovesTheStagingFolder) {
  // The eleven keys cover eight steps, the four hives being one. The ninth, IIS, is skipped
  // through the empty WINDIR below, and the message still counts it among the nine.
  fail_ = {"reg HKLM\\SYSTEM",
           "reg HKLM\\SOFTWARE",
           "reg HKLM\\SAM",
           "reg HKLM\\SECURITY",
           "bcdedit",
           "driverquery",
           "certutil",
           "sc",
           "schtasks",
           "netsh",
           "dism"};
  setenv("WINDIR", "", 1);
  auto got = WindowsCollector(opts_).CollectSystemState(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "systemstate: collection failed: system state collection produced no artifacts \u2014 all 9 steps failed");
  // The staging folder was made inside temp_, so an empty temp_ proves that the failed collection
  // removed it.
  EXPECT_TRUE(fs::ReadDir(temp_)->empty());
  for (const auto& c : runner_.Calls()) EXPECT_NE(c.name, "wmic");  // no profile without artifacts
}

TEST_F(CollectorTest, CollectionLeavesItsFolderToTheCaller) {
  auto got = WindowsCollector(opts_).CollectSystemState(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(path::Native::Dir(got->stagingDir), temp_);
  EXPECT_TRUE(path::Native::Base(got->stagingDir).starts_with("kavrin-systemstate-"));
  EXPECT_TRUE(fs::Exists(path::Native::Join(got->stagingDir, "registry", "SAM")));
  // Four hives, two certificate files and one artifact from each of the other seven steps make 13.
  EXPECT_EQ(got->manifest.Artifacts.size(), 13u);
  EXPECT_EQ(CountLogged("msg=\"systemstate: collection complete\" platform=windows artifacts=13 stagingDir="), 1u);
#ifndef _WIN32
  EXPECT_EQ(stdfs::status(got->stagingDir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif
}

// The staging folder receives SAM and SECURITY: a step folder that someone
// planted (a folder, or a link to elsewhere) before the step ran is refused.
TEST_F(CollectorTest, PlantedStepFoldersAreRefused) {
  std::string staging = Staging();
  std::string outside = path::Native::Join(root_, "outside");
  stdfs::create_directories(fs::FsPath(outside));
  bool linked = false;
  // Planting during the version query places the folders after the collection has begun but before
  // the first step makes its own.
  on_call_ = [&](const std::string& key) {
    if (key != "cmd") return;  // the version query, before any step
    stdfs::create_directories(fs::FsPath(path::Native::Join(staging, "boot")));
    std::error_code ec;
    stdfs::create_directory_symlink(fs::FsPath(outside), fs::FsPath(path::Native::Join(staging, "registry")), ec);
    // Creating a link can be refused by the platform; the registry checks then drop out and the
    // boot folder alone is tested.
    linked = !ec;
  };
  auto m = Collect(staging);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  for (const auto& a : m->Artifacts) {
    EXPECT_FALSE(a.Path.starts_with("boot/")) << a.Path;
    if (linked) {
      EXPECT_FALSE(a.Path.starts_with("registry/")) << a.Path;
    }
  }
  // Nothing may be written through the link, even if the manifest does not mention it.
  EXPECT_TRUE(fs::ReadDir(outside).value().empty());
  EXPECT_EQ(CountLogged("it exists already"), linked ? 2u : 1u);
}

TEST_F(CollectorTest, HungToolTimesOutAndStopEndsTheCollection) {
  opts_.tools.stepTimeout = std::chrono::milliseconds(30);
  hang_ = {"reg HKLM\\SAM"};
  auto m = Collect(Staging());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Only the SAM artifact is lost from the full 13: a timeout fails one call and not the
  // collection.
  EXPECT_EQ(m->Artifacts.size(), 12u);
  EXPECT_EQ(CountLogged(R"(hive=SAM error="reg: timed out after 30ms")"), 1u);

  // A stop while a tool runs ends it, runs no further tool and removes the folder.
  opts_.tools.stepTimeout = std::chrono::minutes(10);
  // Replacing the set also frees the SAM hive, so the second run gets as far as bcdedit, where the
  // hook cancels.
  hang_ = {"driverquery"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  on_call_ = [&](const std::string& key) {
    if (key == "bcdedit") cancel();
  };
  // The runner still holds the first run's calls, so only the difference belongs to this one.
  size_t calls_before = runner_.Calls().size();
  auto got = WindowsCollector(opts_).CollectSystemState(ctx);
  ASSERT_FALSE(got);
  // The context's error wins although the hives were already saved; a stopped collection returns
  // no partial result.
  EXPECT_EQ(got.error().Message(), "systemstate: collection failed: context canceled");
  EXPECT_EQ(runner_.Calls().size() - calls_before, 6u);  // cmd, four hives, bcdedit
  EXPECT_TRUE(fs::ReadDir(temp_)->empty());
}

}  // namespace
}  // namespace kb::systemstate
