/*
 * Describes the running process for the rest of the fake tool. The tool's name comes from the
 * executable's own file name, the arguments from the command line, and the home folder from
 * KB_FAKE_TOOL_HOME or, failing that, the executable's folder. CurrentInvocation does not touch
 * standard input, which ReadAllStdin reads separately.
 */
#include "invocation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, which it builds on
#include <shellapi.h>
#endif

namespace kb::fake_tool {
namespace {

#ifdef _WIN32
std::string Narrow(const wchar_t* w) {
  // The length -1 makes the count include the terminating null, so "abc" gives n = 4 and a string
  // of size 3; a failed conversion gives 0 and an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string ExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Narrow(buf.c_str());
}
#else
std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}
#endif

std::string ToolName(std::string path) {
  auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  // Lower-casing comes before the suffix test, so "SqlCmd.EXE" also loses its extension and
  // becomes "sqlcmd".
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  if (path.size() > 4 && path.ends_with(".exe")) path.resize(path.size() - 4);
  return path;
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

Invocation CurrentInvocation(int argc, char** argv) {
  Invocation inv;
  std::string exe = ExecutablePath();
#ifdef _WIN32
  inv.cmdline = Narrow(GetCommandLineW());
  int n = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) inv.args.push_back(Narrow(wargv[i]));
    LocalFree(wargv);
  }
  (void)argc;
  (void)argv;
#else
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
#endif
  inv.tool = ToolName(exe.empty() && argc > 0 ? std::string(argv[0]) : exe);
  const char* home = std::getenv("KB_FAKE_TOOL_HOME");
  // An empty variable counts as unset.
  inv.home = home && *home ? std::string(home) : DirOf(exe.empty() && argc > 0 ? std::string(argv[0]) : exe);
  return inv;
}

std::string ReadAllStdin() {
#ifdef _WIN32
  // Text mode would turn CRLF into LF and change the input.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace kb::fake_tool
