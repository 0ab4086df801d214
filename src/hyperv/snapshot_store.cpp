/*
 * Keeps whole VM exports in backup storage and brings them back. A backup exports the VM into a
 * staging folder, uploads the files found there and publishes a manifest after them. A restore
 * goes the other way: it fetches the manifest, rebuilds the files in a new staging folder, finds
 * the export's root in it and imports from there. Paths read from a manifest are checked before
 * they are used on disk. Both staging folders are held by scoped paths, which remove them on every
 * way out.
 */
#include "hyperv/snapshot_store.h"

#include <filesystem>

#include "backup/artifact_snapshot.h"
#include "backup/manifest_fetch.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "hyperv/files.h"
#include "hyperv/volume_path.h"

namespace kb::hyperv {

Result<HypervSnapshotManifest> DownloadHypervSnapshotManifest(const Context& ctx, storage::BackupProvider& provider,
                                                              const std::string& snapshot_id) {
  if (snapshot_id.empty()) return Fail("snapshotId is required");
  auto text = backup::FetchManifestText(ctx, provider, snapshot_id);
  if (!text) return Fail(text.error());
  HypervSnapshotManifest m;
  // The backup ends the manifest with a newline, which is trimmed before decoding.
  if (auto e = json::Decode(str::TrimSpace(*text), m); !e.ok()) return Fail(e);
  // A manifest without an id takes the one it was fetched by.
  if (m.ID.empty()) m.ID = snapshot_id;
  return m;
}

// Writes the files one by one and stops at the first error. Files already written stay in `dir`,
// so the caller has to remove it.
Error RestoreHypervSnapshotFiles(const Context& ctx, storage::BackupProvider& provider,
                                 const HypervSnapshotManifest& manifest, const std::string& dir) {
  const std::string root = path::Native::Clean(dir);
  for (const auto& f : manifest.Files) {
    auto elems = SafeElements(f.sourcePath);
    // Without elements the target would be the root folder itself, so an empty path is refused as
    // well.
    if (!elems || elems->empty()) return Error::New("invalid export path " + str::Quote(f.sourcePath));
    // The parts are views into root and elems, so neither may change before the Join.
    std::vector<std::string_view> parts{root};
    for (const auto& e : *elems) parts.push_back(e);
    std::string target = path::Native::Join(parts);
    // Checks the joined path once more, before any directory is made for it.
    if (!path::Native::Contains(root, target)) return Error::New("invalid export path " + str::Quote(f.sourcePath));
    std::error_code ec;
    std::filesystem::create_directories(fs::FsPath(path::Native::Dir(target)), ec);
    if (ec) return Error::New("mkdir " + path::Native::Dir(target) + ": " + ec.message());
    // The export's recorded size bounds the object's expansion: VM disks pass 2 GiB.
    if (auto e = storage::DownloadFile(ctx, provider, f.backupPath, f.size, target); !e.ok()) return e;
  }
  return Error();
}

// Takes the recorded export root, less outer slashes, or else the first folder of the first file:
// "vm1\Virtual Machines\a.vmcx" gives "vm1". With neither it fails.
Result<std::string> HypervImportRoot(const HypervSnapshotManifest& manifest, const std::string& dir) {
  std::string_view name = str::TrimSpace(manifest.ExportRoot);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string root(name);
  if (root.empty() && !manifest.Files.empty()) {
    std::string first = str::ReplaceAll(manifest.Files[0].sourcePath, "\\", "/");
    root = first.substr(0, first.find('/'));
  }
  if (root.empty()) return Fail("manifest export root is missing");
  // One plain folder name: the import must read from inside the staging directory.
  auto elems = SafeElements(root);
  // A root such as "a/b" has two elements and is refused; the comparison also refuses a name that
  // SafeElements would alter.
  if (!elems || elems->size() != 1 || (*elems)[0] != root) return Fail("invalid export root " + str::Quote(root));
  std::string p = path::Native::Join(dir, root);
  // The listing is thrown away; it is read only to fail here, and not in the import, when the
  // folder is missing or unreadable.
  if (auto listed = fs::ReadDir(p); !listed) return Fail(listed.error());
  return p;
}

Result<HypervBackupOutcome> BackupVMToStorage(const Context& ctx, PSRunner& ps, storage::BackupProvider& provider,
                                              const std::string& staging_dir, const std::string& vm_name,
                                              const std::string& consistency) {
  auto made = fs::MkdirTemp(staging_dir, "kavrin-hyperv-*");
  if (!made) return Fail(Error::Wrap("failed to create staging dir", made.error()));
  fs::ScopedPath staging(*made);

  auto exported = ExportVM(ps, vm_name, staging.Path(), consistency);
  if (!exported) return Fail(exported.error());

  HypervBackupOutcome out;
  out.exported = std::move(*exported);
  // A reference into the outcome, so filling it fills what is returned.
  HypervSnapshotManifest& m = out.manifest;
  backup::ArtifactSnapshotWriter writer(provider, backup::NewArtifactSnapshotId("hyperv", {vm_name}, "vm"));
  m.ID = writer.Id();
  m.VMName = vm_name;
  m.ConsistencyType = consistency;
  Error walk_err = WalkFiles(
      staging.Path(), [&](const std::string& p, const std::string& rel, const Result<fs::FileInfo>& info) -> Error {
        // A failed stat does not end the backup: the file is still handed to the writer, with an
        // empty FileInfo.
        if (!info) {
          log::Warn("failed to stat file during backup upload, size will be approximate", "path", p, "error",
                    info.error());
        }
        auto f = writer.Add(ctx, p, rel, info ? *info : fs::FileInfo{});
        if (!f) return f.error();
        // Must come before the entry is moved on the next line.
        m.Size += f->size;
        m.Files.push_back(std::move(*f));
        return Error();
      });
  if (!walk_err.ok()) return Fail(Error::Wrap("failed to upload Hyper-V export", walk_err));
  m.Timestamp = Time::Now();
  // Only the folder's name is kept, because the staging path is gone by the time of a restore.
  // HypervImportRoot joins the name to the new staging folder.
  m.ExportRoot = path::Native::Base(out.exported.ExportPath);
  // Reached only when every upload succeeded, so a failed backup publishes no manifest.
  if (auto e = writer.Publish(ctx, json::Encode(m) + "\n"); !e.ok())
    return Fail(Error::Wrap("failed to upload Hyper-V manifest", e));
  return out;
}

Result<RestoreResult> RestoreVMFromStorage(const Context& ctx, PSRunner& ps, storage::BackupProvider& provider,
                                           const std::string& staging_dir, const std::string& snapshot_id,
                                           const std::string& vm_name, bool generate_new_id) {
  // Fetched before the staging folder is made, so an unknown snapshot creates nothing on disk.
  auto manifest = DownloadHypervSnapshotManifest(ctx, provider, snapshot_id);
  if (!manifest) return Fail(Error::Wrap("failed to download Hyper-V snapshot manifest", manifest.error()));
  auto made = fs::MkdirTemp(staging_dir, "kavrin-hyperv-restore-*");
  if (!made) return Fail(Error::Wrap("failed to create Hyper-V restore staging dir", made.error()));
  fs::ScopedPath staging(*made);
  if (auto e = RestoreHypervSnapshotFiles(ctx, provider, *manifest, staging.Path()); !e.ok())
    return Fail(Error::Wrap("failed to restore Hyper-V snapshot files", e));
  auto root = HypervImportRoot(*manifest, staging.Path());
  if (!root) return Fail(Error::Wrap("failed to locate Hyper-V import root", root.error()));
  // The import finishes before `staging` goes out of scope, so its files are there for as long as
  // it runs.
  return ImportVM(ps, *root, vm_name, generate_new_id);
}

}  // namespace kb::hyperv
