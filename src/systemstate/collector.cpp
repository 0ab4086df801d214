#include "systemstate/collector.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/context.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/system.h"

namespace kb::systemstate {
namespace {

namespace stdfs = std::filesystem;
constexpr int kSteps = 9;

Error Mkdir0700(const std::string& dir) {
  std::error_code ec;
  stdfs::create_directory(fs::FsPath(dir), ec);
  if (!ec) stdfs::permissions(fs::FsPath(dir), stdfs::perms::owner_all, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  return Error();
}

Error WriteFile0600(const std::string& file, const std::string& data) {
  {
    std::ofstream out(fs::FsPath(file), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return Error::New("write " + file + ": write failed");
  }
  std::error_code ec;
  stdfs::permissions(fs::FsPath(file), stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
  return Error();
}

Error RunTool(const std::string& tool, const std::vector<std::string>& args, bool combined, proc::Output& out) {
  proc::Options opts;
  opts.combine_output = combined;
  return proc::Run(Context::Background(), tool, args, opts, out);
}

std::string RelSlash(const std::string& staging, const std::string& file) {
  auto rel = path::Native::Rel(staging, file);
  return str::ReplaceAll(rel ? *rel : file, "\\", "/");
}

}  // namespace

Artifact artifactFromFile(const std::string& name, const std::string& category, const std::string& file,
                          const std::string& staging) {
  auto info = fs::Lstat(file);
  return Artifact{name, category, RelSlash(staging, file), info ? info->size : 0};
}

Result<std::vector<Artifact>> collectArtifactsInDir(const std::string& category, const std::string& dir,
                                                    const std::string& staging) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<Artifact> out;
  for (const auto& e : *entries) {
    std::string full = path::Native::Join(dir, e.name);
    if (e.type == fs::FileType::Directory) {
      if (auto sub = collectArtifactsInDir(category, full, staging)) out.insert(out.end(), sub->begin(), sub->end());
      continue;
    }
    auto info = fs::Lstat(full);
    if (!info) continue;
    out.push_back(Artifact{e.name, category, RelSlash(staging, full), info->size});
  }
  return out;
}

std::string windowsVersion() {
  proc::Output out;
  if (RunTool("cmd", {"/c", "ver"}, false, out)) return "windows";
  return std::string(str::TrimSpace(out.output));
}

namespace {

// One tool run whose standard output becomes the artifact's file.
struct OutputStep {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
  const char* file;
  const char* artifact;
  const char* context;
};

Result<std::vector<Artifact>> RunOutputStep(const OutputStep& s, const std::string& tool, const std::string& dir,
                                            const std::string& staging) {
  if (auto e = Mkdir0700(dir)) return Fail(e);
  proc::Output out;
  if (auto e = RunTool(tool, s.args, false, out)) return Fail(Error::Wrap(s.context, e));
  std::string file = path::Native::Join(dir, s.file);
  if (auto e = WriteFile0600(file, out.output)) return Fail(e);
  return std::vector<Artifact>{artifactFromFile(s.artifact, s.name, file, staging)};
}

// One tool run that writes the artifact's file itself; %s of the error is its output.
Result<std::vector<Artifact>> RunWritingStep(const std::string& step, const std::string& tool,
                                             std::vector<std::string> args, const std::string& file,
                                             const std::string& artifact, const std::string& context,
                                             const std::string& staging) {
  if (auto e = Mkdir0700(path::Native::Dir(file))) return Fail(e);
  args.push_back(file);
  proc::Output out;
  if (auto e = RunTool(tool, args, true, out)) return Fail(Error::Wrap(context + ": " + out.output, e));
  return std::vector<Artifact>{artifactFromFile(artifact, step, file, staging)};
}

Result<std::vector<Artifact>> RegistryStep(const std::string& staging) {
  std::string dir = path::Native::Join(staging, "registry");
  if (auto e = Mkdir0700(dir)) return Fail(e);
  std::vector<Artifact> out;
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    std::string file = path::Native::Join(dir, hive);
    proc::Output res;
    if (auto e = RunTool("reg", {"save", std::string("HKLM\\") + hive, file, "/y"}, true, res)) {
      log::Warn("systemstate: reg save failed", "hive", hive, "error", e, "output", res.output);
      continue;
    }
    out.push_back(artifactFromFile(std::string("registry_") + hive, "registry", file, staging));
  }
  return out;
}

Result<std::vector<Artifact>> CertsStep(const std::string& staging) {
  std::string dir = path::Native::Join(staging, "certs");
  if (auto e = Mkdir0700(dir)) return Fail(e);
  proc::Output out;
  if (auto e = RunTool("certutil", {"-backupDB", dir}, true, out))
    return Fail(Error::Wrap("certutil backupDB: " + out.output, e));
  return collectArtifactsInDir("certs", dir, staging);
}

Result<std::vector<Artifact>> IISStep(const std::string& staging) {
  std::string tool = path::Native::Join(sys::GetEnv("WINDIR"), "system32", "inetsrv", "appcmd.exe");
  auto info = fs::Lstat(tool);
  if (!info) {
    log::Info("systemstate: IIS not installed, skipping");
    return std::vector<Artifact>{};
  }
  OutputStep s{"iis", "", {"list", "config", "/xml"}, "config.xml", "iis_config", "appcmd list config"};
  auto res = RunOutputStep(s, tool, path::Native::Join(staging, "iis"), staging);
  if (res) {
    for (auto& a : *res) a.Category = "config";
  }
  return res;
}

Result<SystemStateManifest> CollectState(const std::string& staging) {
  SystemStateManifest m;
  m.Hostname = sys::GetEnv("COMPUTERNAME");
  m.OSVersion = windowsVersion();
  m.CollectedAt = Time::Now();
  m.Platform = "windows";

  auto output_step = [&](OutputStep s) {
    return [s, &staging] { return RunOutputStep(s, s.tool, path::Native::Join(staging, s.name), staging); };
  };
  auto writing_step = [&](std::string step, std::string tool, std::vector<std::string> args, std::string file,
                          std::string artifact, std::string context) {
    return [=, &staging] {
      return RunWritingStep(step, tool, args, path::Native::Join(staging, step, file), artifact, context, staging);
    };
  };
  std::vector<std::pair<const char*, std::function<Result<std::vector<Artifact>>()>>> steps = {
      {"registry", [&] { return RegistryStep(staging); }},
      {"boot", writing_step("boot", "bcdedit", {"/export"}, "bcd_export", "bcd_export", "bcdedit export")},
      {"drivers", output_step({"drivers", "driverquery", {"/v", "/fo", "csv"}, "inventory.csv", "driver_inventory",
                               "driverquery"})},
      {"certs", [&] { return CertsStep(staging); }},
      {"services", output_step({"services", "sc", {"query", "type=", "service", "state=", "all"}, "services.txt",
                                "service_list", "sc query"})},
      {"tasks", output_step({"tasks", "schtasks", {"/query", "/fo", "csv", "/v"}, "tasks.csv", "scheduled_tasks",
                             "schtasks"})},
      {"firewall", writing_step("firewall", "netsh", {"advfirewall", "export"}, "rules.wfw", "firewall_rules",
                                "netsh advfirewall export")},
      {"features", output_step({"features", "dism", {"/online", "/get-features", "/format:table"}, "features.txt",
                                "windows_features", "dism get-features"})},
      {"iis", [&] { return IISStep(staging); }},
  };
  for (auto& [name, run] : steps) {
    auto got = run();
    if (!got) {
      log::Warn("systemstate: step failed", "step", name, "error", got.error());
      continue;
    }
    m.Artifacts.insert(m.Artifacts.end(), got->begin(), got->end());
  }
  // The hardware profile joins the manifest when its collector lands.
  if (m.Artifacts.empty()) {
    return Fail("system state collection produced no artifacts \u2014 all " + std::to_string(kSteps) +
                " steps failed");
  }
  return m;
}

class ToolCollector : public Collector {
 public:
  Result<Collection> CollectSystemState() override {
    auto dir = fs::MkdirTemp("", "kavrin-systemstate-*");
    if (!dir) return Fail(Error::Wrap("systemstate: failed to create staging dir", dir.error()));
    auto m = CollectState(*dir);
    if (!m) {
      if (auto e = fs::RemoveAll(*dir)) {
        log::Warn("systemstate: failed to clean up staging dir after error", "dir", *dir, "error", e);
      }
      return Fail(Error::Wrap("systemstate: collection failed", m.error()));
    }
    log::Info("systemstate: collection complete", "platform", m->Platform, "artifacts", m->Artifacts.size(),
              "stagingDir", *dir);
    return Collection{std::move(*m), *dir};
  }
};

}  // namespace

std::unique_ptr<Collector> NewCollector() { return std::make_unique<ToolCollector>(); }

}  // namespace kb::systemstate
