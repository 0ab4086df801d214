/*
 * Keeps a new disk attached while a run writes to it, with ps_ as the mark of ownership: as long
 * as it is set, this object still has to dismount.
 */
#include "hyperv/mounted_disk.h"

#include <utility>

#include "core/log.h"

namespace kb::hyperv {

Result<MountedDisk> MountedDisk::Mount(const Host& host, const std::string& vhdx, std::string op) {
  auto letters = MountAndPartitionVHDX(*host.ps, vhdx);
  std::string root = letters ? host.driveRoot(letters->windows) : std::string();
  // Turning a letter without a folder into a failed result sends it through the same dismount as a
  // failed mount.
  if (letters && root.empty())
    letters = Fail("no folder for drive " + std::string(1, letters->windows) + ": on this host");
  if (!letters) {
    // Best effort: the layout may have stopped half-way with the disk attached.
    static_cast<void>(DismountVHDX(*host.ps, vhdx));
    return Fail(letters.error());
  }
  return MountedDisk(*host.ps, vhdx, std::move(op), *letters, std::move(root));
}

// Taking ps_ leaves the source null, so its destructor returns at once and does not detach the
// disk under the new owner.
MountedDisk::MountedDisk(MountedDisk&& other) noexcept
    : ps_(std::exchange(other.ps_, nullptr)),
      vhdx_(std::move(other.vhdx_)),
      op_(std::move(other.op_)),
      letters_(other.letters_),
      root_(std::move(other.root_)) {}

MountedDisk::~MountedDisk() {
  if (!ps_) return;
  log::Warn(op_ + ": cleaning up mounted VHDX due to failure");
  if (auto e = DismountVHDX(*ps_, vhdx_); !e.ok()) log::Warn(op_ + ": failed to dismount VHDX", "error", e);
}

Error MountedDisk::Dismount() {
  if (!ps_) return Error();
  Error err = DismountVHDX(*ps_, vhdx_);
  if (err.ok()) ps_ = nullptr;
  return err;
}

}  // namespace kb::hyperv
