// A new virtual disk mounted and laid out for files, as restore as a VM and
// instant boot use it: dismounted on every way out unless the run dismounted
// it itself.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "hyperv/host.h"
#include "hyperv/vm_disk.h"

namespace kb::hyperv {

// How a run over a new disk ends when its context does: each check answers
// the context's error (or the one given, the stop a step met) and remembers
// it, so the run's answer can say "operation cancelled".
class StopCheck {
 public:
  explicit StopCheck(const Context& ctx) : ctx_(ctx) {}
  Error operator()(Error err = Error()) {
    if (err.ok()) err = ctx_.Err();
    if (!err.ok()) stopped_ = true;
    return err;
  }
  bool Stopped() const { return stopped_; }

 private:
  const Context& ctx_;
  bool stopped_ = false;
};

class MountedDisk {
 public:
  // Mounts and partitions `vhdx` (MountAndPartitionVHDX) and finds the
  // Windows volume's folder on this host. On failure nothing stays mounted.
  // Errors: MountAndPartitionVHDX's, "no folder for drive <L>: on this host".
  // `op` prefixes the warnings ("vmrestore", "instantboot").
  static Result<MountedDisk> Mount(const Host& host, const std::string& vhdx, std::string op);

  MountedDisk(MountedDisk&& other) noexcept;
  MountedDisk& operator=(MountedDisk&&) = delete;
  MountedDisk(const MountedDisk&) = delete;
  MountedDisk& operator=(const MountedDisk&) = delete;
  // A disk still mounted is dismounted, best effort, with a warning.
  ~MountedDisk();

  const DiskLetters& Letters() const { return letters_; }
  // The Windows volume's folder as this process reaches it.
  const std::string& Root() const { return root_; }
  // Dismounts now; after a failure the owner's end tries once more.
  Error Dismount();

 private:
  MountedDisk(PSRunner& ps, std::string vhdx, std::string op, DiskLetters letters, std::string root)
      : ps_(&ps), vhdx_(std::move(vhdx)), op_(std::move(op)), letters_(letters), root_(std::move(root)) {}

  PSRunner* ps_ = nullptr;  // null once dismounted or moved from
  std::string vhdx_;
  std::string op_;
  DiskLetters letters_;
  std::string root_;
};

}  // namespace kb::hyperv
