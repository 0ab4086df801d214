// What the Hyper-V engine needs from the host: its PowerShell, the folders
// behind drive letters, and host files named by their Windows paths. Tests
// and the POSIX build (which has no drive letters) map both to folders.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hyperv/powershell.h"

namespace kb::hyperv {

struct Host {
  std::shared_ptr<PSRunner> ps;
  // The local folder of drive `letter` (A to Z): "E:\" on Windows; empty
  // when the host has no such folder.
  std::function<std::string(char letter)> driveRoot;
  // The local path of an absolute Windows path such as
  // "C:\Windows\System32\drivers\vmbus.sys"; empty when there is none.
  std::function<std::string(const std::string& windows_path)> hostPath;
};

// The running host: powershell.exe and the platform's drives. On POSIX the
// variable KAVRIN_HYPERV_DRIVES names a folder whose sub-folder "E" stands
// for drive E: (for development and tests); without it there are no drives.
Host LocalHost();

}  // namespace kb::hyperv
