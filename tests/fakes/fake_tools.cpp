/*
 * Sets up the folder a test's fake tools run from and talks to them only through files there.
 * AddRule rewrites the rule list that each tool reads when it starts, and Calls parses the log the
 * tools append to.
 */
#include "fake_tools.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "core/os/fs.h"
#include "core/os/system.h"

namespace kb::testing {
namespace {

#ifdef _WIN32
constexpr char kPathSep = ';';
constexpr const char* kExeSuffix = ".exe";
#else
constexpr char kPathSep = ':';
constexpr const char* kExeSuffix = "";
#endif

std::string Join(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

}  // namespace

std::string FakeToolExecutable() {
  std::string path = KB_FAKE_TOOL_EXE;
#ifdef _WIN32
  // Built on the Linux side of a cross build: reach it through Wine's Z: drive.
  if (!path.empty() && path[0] == '/') {
    // For example "/build/fake" becomes "Z:\build\fake".
    for (auto& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
#endif
  return path;
}

FakeTools::FakeTools(const std::vector<std::string>& names) {
  auto dir = fs::MkdirTemp("", "kb-fake-tools-*");
  if (!dir) throw std::runtime_error("fake tools: " + dir.error().Message());
  dir_ = *dir;
  for (std::string name : names) {
    // Callers may write "tool" or "tool.exe"; both end up as "tool" plus the platform's suffix.
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    std::error_code ec;
    std::filesystem::copy_file(fs::FsPath(FakeToolExecutable()), fs::FsPath(PathOf(name + kExeSuffix)), ec);
    if (ec) throw std::runtime_error("fake tools: copy " + FakeToolExecutable() + ": " + ec.message());
  }
  if (auto e = fs::WriteFileAtomic(PathOf("rules.json"), "[]"); !e.ok()) throw std::runtime_error(e.Message());
  saved_path_ = sys::GetEnv("PATH");
  // PATH is changed last, because the destructor does not run when a constructor throws and so
  // could not restore it.
  setenv("PATH", (dir_ + kPathSep + saved_path_).c_str(), 1);
}

FakeTools::~FakeTools() {
  // Puts back the value found at construction, so sets whose lifetimes overlap must be destroyed
  // in reverse order.
  setenv("PATH", saved_path_.c_str(), 1);
  static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
}

std::string FakeTools::PathOf(const std::string& name) const { return Join(dir_, name); }

void FakeTools::AddRule(const nlohmann::json& rule) {
  // Rules are only appended, so each keeps its index and with it the "times" turns already used.
  rules_.push_back(rule);
  if (auto e = fs::WriteFileAtomic(PathOf("rules.json"), rules_.dump(2)); !e.ok())
    throw std::runtime_error(e.Message());
}

std::vector<ToolCall> FakeTools::Calls() const {
  std::vector<ToolCall> calls;
  auto data = fs::ReadFile(PathOf("calls.jsonl"));
  // No log yet means no tool was called, which is not an error.
  if (!data) return calls;
  std::istringstream lines(*data);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one cut off, is skipped and the rest still count.
    if (j.is_discarded()) continue;
    ToolCall c;
    c.tool = j.value("tool", "");
    c.args = j.value("args", std::vector<std::string>{});
    c.stdin_data = j.value("stdin", "");
    c.cmdline = j.value("cmdline", "");
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<ToolCall> FakeTools::CallsOf(const std::string& tool) const {
  std::vector<ToolCall> out;
  for (auto& c : Calls())
    if (c.tool == tool) out.push_back(std::move(c));
  return out;
}

}  // namespace kb::testing
