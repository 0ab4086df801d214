#include "systemstate/collector.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::systemstate {
namespace {

namespace stdfs = std::filesystem;
constexpr int kSteps = 9;

// A step's folder, made by this call. One that exists already was planted
// (or is a link or junction leading elsewhere): the hives are not written
// through it.
Error MkdirStep(const std::string& dir) {
  std::error_code ec;
  bool made = stdfs::create_directory(fs::FsPath(dir), ec);
  if (!ec && !made) return Error::New("mkdir " + dir + ": it exists already");
  if (!ec) stdfs::permissions(fs::FsPath(dir), stdfs::perms::owner_all, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  return Error();
}

Error WriteFile0600(const std::string& file, const std::string& data) {
  {
    std::ofstream out(fs::FsPath(file), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Error::New("write " + file + ": write failed");
  }
  std::error_code ec;
  stdfs::permissions(fs::FsPath(file), stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
  return Error();
}

std::string RelSlash(const std::string& staging, const std::string& file) {
  auto rel = path::Native::Rel(staging, file);
  return str::ReplaceAll(rel ? *rel : file, "\\", "/");
}

// The steps of one collection: the context, the tools and the staging directory.
class Steps {
 public:
  Steps(const Context& ctx, const ToolOptions& tools, const std::string& staging)
      : ctx_(ctx), tools_(tools), staging_(staging) {}

  using Artifacts = Result<std::vector<Artifact>>;

  // A tool whose standard output becomes the artifact's file.
  Artifacts Output(const std::string& step, const std::string& tool, std::vector<std::string> args,
                   const std::string& file, const std::string& artifact, const std::string& context,
                   const std::string& category, bool console_text = true) const {
    std::string dir = path::Native::Join(staging_, step);
    if (auto e = MkdirStep(dir); !e.ok()) return Fail(e);
    proc::Output out;
    if (auto e = Run({tool, std::move(args), false, console_text, tools_.stepTimeout}, out); !e.ok())
      return Fail(Error::Wrap(context, e));
    std::string full = path::Native::Join(dir, file);
    if (auto e = WriteFile0600(full, out.output); !e.ok()) return Fail(e);
    return std::vector<Artifact>{ArtifactFromFile(artifact, category, full, staging_)};
  }

  // A tool that writes the artifact's file itself, named as its last argument;
  // the error carries the tool's combined output.
  Artifacts Writing(const std::string& step, const std::string& tool, std::vector<std::string> args,
                    const std::string& file, const std::string& artifact, const std::string& context) const {
    std::string dir = path::Native::Join(staging_, step);
    if (auto e = MkdirStep(dir); !e.ok()) return Fail(e);
    std::string full = path::Native::Join(dir, file);
    args.push_back(full);
    proc::Output out;
    if (auto e = Run({tool, std::move(args), true, true, tools_.stepTimeout}, out); !e.ok())
      return Fail(Error::Wrap(context + ": " + proc::OutputExcerpt(out.output), e));
    return std::vector<Artifact>{ArtifactFromFile(artifact, step, full, staging_)};
  }

  Artifacts Registry() const {
    std::string dir = path::Native::Join(staging_, "registry");
    if (auto e = MkdirStep(dir); !e.ok()) return Fail(e);
    std::vector<Artifact> got;
    for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
      if (ctx_.Done()) break;
      std::string file = path::Native::Join(dir, hive);
      proc::Output res;
      if (auto e =
              Run({"reg", {"save", std::string("HKLM\\") + hive, file, "/y"}, true, true, tools_.stepTimeout}, res);
          !e.ok()) {
        log::Warn("systemstate: reg save failed", "hive", hive, "error", e, "output", res.output);
        continue;
      }
      got.push_back(ArtifactFromFile(std::string("registry_") + hive, "registry", file, staging_));
    }
    return got;
  }

  Artifacts Certs() const {
    std::string dir = path::Native::Join(staging_, "certs");
    if (auto e = MkdirStep(dir); !e.ok()) return Fail(e);
    proc::Output out;
    if (auto e = Run({"certutil", {"-backupDB", dir}, true, true, tools_.stepTimeout}, out); !e.ok())
      return Fail(Error::Wrap("certutil backupDB: " + proc::OutputExcerpt(out.output), e));
    return CollectArtifactsInDir("certs", dir, staging_);
  }

  // The IIS tool is run by its full path under WINDIR. A WINDIR that is empty
  // or relative would make that path relative to the current folder, where
  // anyone could have put an appcmd.exe to be run with our rights: IIS then
  // counts as not installed.
  Artifacts IIS() const {
    std::string windir = sys::GetEnv("WINDIR");
    std::string tool = path::Native::Join(windir, "system32", "inetsrv", "appcmd.exe");
    auto info = path::Native::IsAbs(windir) ? fs::Lstat(tool) : Result<fs::FileInfo>(Fail("WINDIR is not absolute"));
    if (!info) {
      log::Info("systemstate: IIS not installed, skipping");
      return std::vector<Artifact>{};
    }
    // Its XML names its own encoding: kept byte for byte.
    return Output("iis", tool, {"list", "config", "/xml"}, "config.xml", "iis_config", "appcmd list config", "config",
                  false);
  }

 private:
  Error Run(const ToolRun& run, proc::Output& out) const { return RunTool(ctx_, tools_, run, out); }

  const Context& ctx_;
  const ToolOptions& tools_;
  const std::string& staging_;
};

}  // namespace

Artifact ArtifactFromFile(const std::string& name, const std::string& category, const std::string& file,
                          const std::string& staging) {
  auto info = fs::Lstat(file);
  return Artifact{name, category, RelSlash(staging, file), info ? info->size : 0};
}

Result<std::vector<Artifact>> CollectArtifactsInDir(const std::string& category, const std::string& dir,
                                                    const std::string& staging) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<Artifact> out;
  for (const auto& e : *entries) {
    std::string full = path::Native::Join(dir, e.name);
    if (e.type == fs::FileType::Directory) {
      if (auto sub = CollectArtifactsInDir(category, full, staging)) out.insert(out.end(), sub->begin(), sub->end());
      continue;
    }
    auto info = fs::Lstat(full);
    if (!info) continue;
    out.push_back(Artifact{e.name, category, RelSlash(staging, full), info->size});
  }
  return out;
}

std::string WindowsVersion(const Context& ctx, const ToolOptions& opts) {
  proc::Output out;
  if (!RunTool(ctx, opts, {"cmd", {"/c", "ver"}, false, true, opts.queryTimeout}, out).ok()) return "windows";
  return std::string(str::TrimSpace(out.output));
}

Result<SystemStateManifest> WindowsCollector::CollectState(const Context& ctx, const std::string& staging) const {
  SystemStateManifest m;
  if (auto host = sys::Hostname()) m.Hostname = *host;
  m.OSVersion = WindowsVersion(ctx, opts_.tools);
  m.CollectedAt = Time::Now();
  m.Platform = "windows";

  Steps s(ctx, opts_.tools, staging);
  const std::vector<std::pair<const char*, std::function<Steps::Artifacts()>>> steps = {
      {"registry", [&] { return s.Registry(); }},
      {"boot", [&] { return s.Writing("boot", "bcdedit", {"/export"}, "bcd_export", "bcd_export", "bcdedit export"); }},
      {"drivers",
       [&] {
         return s.Output("drivers", "driverquery", {"/v", "/fo", "csv"}, "inventory.csv", "driver_inventory",
                         "driverquery", "drivers");
       }},
      {"certs", [&] { return s.Certs(); }},
      {"services",
       [&] {
         return s.Output("services", "sc", {"query", "type=", "service", "state=", "all"}, "services.txt",
                         "service_list", "sc query", "services");
       }},
      {"tasks",
       [&] {
         return s.Output("tasks", "schtasks", {"/query", "/fo", "csv", "/v"}, "tasks.csv", "scheduled_tasks",
                         "schtasks", "tasks");
       }},
      {"firewall",
       [&] {
         return s.Writing("firewall", "netsh", {"advfirewall", "export"}, "rules.wfw", "firewall_rules",
                          "netsh advfirewall export");
       }},
      {"features",
       [&] {
         return s.Output("features", "dism", {"/online", "/get-features", "/format:table"}, "features.txt",
                         "windows_features", "dism get-features", "features");
       }},
      {"iis", [&] { return s.IIS(); }},
  };
  static_assert(kSteps == 9);
  for (const auto& [name, run] : steps) {
    if (auto e = ctx.Err(); !e.ok()) return Fail(e);
    auto got = run();
    if (!got) {
      log::Warn("systemstate: step failed", "step", name, "error", got.error());
      continue;
    }
    m.Artifacts.insert(m.Artifacts.end(), got->begin(), got->end());
  }
  if (auto e = ctx.Err(); !e.ok()) return Fail(e);
  if (m.Artifacts.empty()) {
    return Fail("system state collection produced no artifacts \u2014 all " + std::to_string(kSteps) + " steps failed");
  }
  m.HardwareProfile = CollectHardwareProfile(ctx);
  // A profile cut short by a stop is no description of the machine.
  if (auto e = ctx.Err(); !e.ok()) return Fail(e);
  return m;
}

Result<Collection> WindowsCollector::CollectSystemState(const Context& ctx) {
  // The folder receives the SAM and SECURITY hives and may outlive the
  // command: it is made locked (System, Administrators and this account;
  // owner-only on POSIX), never opened for a moment to the parent's users.
  auto dir = fs::MkdirPrivateTemp(opts_.tempDir, "kavrin-systemstate-*");
  if (!dir) return Fail(Error::Wrap("systemstate: failed to create staging dir", dir.error()));
  auto m = CollectState(ctx, *dir);
  if (!m.ok()) {
    if (auto e = fs::RemoveAll(*dir); !e.ok()) {
      log::Warn("systemstate: failed to clean up staging dir after error", "dir", *dir, "error", e);
    }
    return Fail(Error::Wrap("systemstate: collection failed", m.error()));
  }
  log::Info("systemstate: collection complete", "platform", m->Platform, "artifacts", m->Artifacts.size(), "stagingDir",
            *dir);
  return Collection{std::move(*m), *dir};
}

std::unique_ptr<Collector> NewCollector() { return std::make_unique<WindowsCollector>(); }

}  // namespace kb::systemstate
