// The path rules of this platform (POSIX): picked by the build, which puts
// this folder on the include path of core.
#pragma once

namespace kb::path {
struct PosixRules;
using NativeRules = PosixRules;
}  // namespace kb::path
