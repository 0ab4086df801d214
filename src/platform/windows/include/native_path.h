// The path rules of this platform (Windows): picked by the build, which puts
// this folder on the include path of core.
#pragma once

namespace kb::path {
struct WindowsRules;
using NativeRules = WindowsRules;
}  // namespace kb::path
