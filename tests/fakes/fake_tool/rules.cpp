/*
 * Answers one call of a fake tool. Answer loads the rules from the call's home folder, tries them
 * in order, and records and carries out the first one that Matches accepts, filling an Outcome for
 * the caller. The record is written before a rule's delay, file work or handler, so a call shows
 * in the log while it still runs. Separate tool processes share state only through that folder:
 * the rules, the log and the marker files that count "times".
 */
#include "rules.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "invocation.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kb::fake_tool {
namespace fs = std::filesystem;
using nlohmann::json;

// The map is built on first use, so code in other files can register handlers during static
// initialisation, whatever order those files are initialised in.
std::map<std::string, Handler>& Handlers() {
  static std::map<std::string, Handler> handlers;
  return handlers;
}

namespace {

// Goes through char8_t because a path made from a plain std::string is read in the active code
// page on Windows, which would garble names outside ASCII.
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Adds no quoting: the arguments {"a b"} and {"a", "b"} both give "a b", so a "regex" rule cannot
// tell them apart.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Creates `path` only if it does not exist yet; true when this call made it.
// Exclusive creation is what makes "times" count across parallel calls.
bool CreateExclusive(const fs::path& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
#else
  // O_EXCL makes the check and the creation one step. The file stays empty; only its existence
  // counts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#endif
}

// One write per line with the file opened for appending only, so calls made
// in parallel never interleave within a line.
void AppendLine(const fs::path& path, const std::string& line) {
#ifdef _WIN32
  // With append access alone, Windows puts each write at the current end of the file, and the
  // share flags let parallel calls hold it open together.
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // This is the system's function. The WriteFile of this namespace is declared further down; moved
  // above this point it would hide the system's one.
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#endif
}

// A negative index counts from the end: with three arguments, -1 becomes 2, the last one. An index
// out of range, such as 3 or -4, gives an empty string.
std::string ArgAt(const Invocation& inv, const json& index) {
  long i = index.get<long>();
  long n = static_cast<long>(inv.args.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) return {};
  return inv.args[static_cast<size_t>(i)];
}

// Every condition the rule holds must be met; one it leaves out does not restrict. "times" has to
// stay last because it uses up a turn, which a call rejected by another condition must not do.
bool Matches(const Invocation& inv, const json& rule, size_t rule_index) {
  if (rule.contains("tool") && rule["tool"].get<std::string>() != inv.tool) return false;
  if (rule.contains("argsPrefix")) {
    const auto& prefix = rule["argsPrefix"];
    if (prefix.size() > inv.args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (prefix[i].get<std::string>() != inv.args[i]) return false;
  }
  if (rule.contains("contains")) {
    // Each wanted text must equal a whole argument, at any position and in any order.
    for (const auto& want : rule["contains"]) {
      bool found = false;
      for (const auto& a : inv.args) found = found || a == want.get<std::string>();
      if (!found) return false;
    }
  }
  if (rule.contains("regex") && !std::regex_search(Joined(inv.args), std::regex(rule["regex"].get<std::string>())))
    return false;
  if (rule.contains("times")) {
    long times = rule["times"].get<long>();
    fs::path hits = PathOf(inv.home) / "hits";
    std::error_code ec;
    fs::create_directories(hits, ec);
    // For rule 2 with "times" 2, the first call creates "2-0", the second "2-1", and the third
    // finds both taken and falls through to later rules. The names hold the rule's position, so
    // moving rules during a test would hand used turns to other rules.
    for (long n = 0; n < times; ++n)
      if (CreateExclusive(hits / (std::to_string(rule_index) + "-" + std::to_string(n)))) return true;
    return false;
  }
  return true;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// "keepArg": N with "keepTo": a folder. Copies what argument N names, as the
// tool found it while it ran, to "<keepTo>/<tool>-<name>": a file, a folder
// with everything in it, or for a pattern such as "dir\*.inf" the folder it
// searches. Nothing is copied when the path names nothing.
void KeepArg(const Invocation& inv, const json& rule) {
  fs::path given = PathOf(ArgAt(inv, rule["keepArg"]));
  if (given.filename().string().find('*') != std::string::npos) given = given.parent_path();
  std::error_code ec;
  if (given.empty() || !fs::exists(given, ec)) return;
  fs::path to = PathOf(rule["keepTo"].get<std::string>());
  fs::create_directories(to, ec);
  fs::path name = PathOf(inv.tool + "-");
  // Appends to the name without a separator: tool "x" and file "a.inf" give "x-a.inf".
  name += given.filename();
  fs::copy(given, to / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
}

// A missing file means no rules. A broken one also yields none but sets `err`, so the call ends
// with this message followed by the "no rule" one.
json LoadRules(const std::string& home, std::string& err) {
  std::ifstream in(PathOf(home) / "rules.json", std::ios::binary);
  if (!in) return json::array();
  json rules = json::parse(in, nullptr, false);
  if (rules.is_discarded() || !rules.is_array()) {
    err = "fake-tool: rules.json is not a JSON array\n";
    return json::array();
  }
  return rules;
}

}  // namespace

Outcome Answer(Invocation& inv) {
  Outcome o;
  json rules = LoadRules(inv.home, o.err);
  for (size_t i = 0; i < rules.size(); ++i) {
    const json& rule = rules[i];
    if (!Matches(inv, rule, i)) continue;
    bool read_stdin = rule.value("readStdin", false);
    // Standard input is read before Record, which writes it into the log.
    if (read_stdin) inv.stdin_data = ReadAllStdin();
    Record(inv, read_stdin);
    if (rule.contains("sleepMs")) std::this_thread::sleep_for(std::chrono::milliseconds(rule["sleepMs"].get<long>()));
    if (rule.contains("writeArg")) WriteFile(PathOf(ArgAt(inv, rule["writeArg"])), rule.value("content", ""));
    if (rule.contains("keepArg")) KeepArg(inv, rule);
    if (rule.contains("mkdirArg")) {
      fs::path dir = PathOf(ArgAt(inv, rule["mkdirArg"]));
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (rule.contains("files"))
        for (const auto& [name, content] : rule["files"].items())
          WriteFile(dir / PathOf(name), content.get<std::string>());
    }
    o.out = rule.value("stdout", "");
    if (rule.contains("stdoutFile")) o.out += ReadFile(PathOf(rule["stdoutFile"].get<std::string>()));
    o.err += rule.value("stderr", "");
    o.exit_code = rule.value("exit", 0);
    o.flood_bytes = rule.value("floodBytes", 0LL);
    if (rule.contains("handler")) {
      auto name = rule["handler"].get<std::string>();
      auto it = Handlers().find(name);
      if (it == Handlers().end()) {
        o.err += "fake-tool: unknown handler " + name + "\n";
        o.exit_code = 98;
      } else {
        // The handler runs last: it sees the files made above, gets the rule's output texts to
        // extend or replace, and its return value replaces "exit".
        o.exit_code = it->second(inv, rule, o.out, o.err);
      }
    }
    return o;
  }
  Record(inv, false);
  o.err += "fake-tool: no rule for " + inv.tool + (inv.args.empty() ? "" : " " + Joined(inv.args)) + "\n";
  o.exit_code = 99;
  return o;
}

void Record(const Invocation& inv, bool with_stdin) {
  json call = {{"tool", inv.tool}, {"args", inv.args}};
  if (with_stdin) call["stdin"] = inv.stdin_data;
  if (!inv.cmdline.empty()) call["cmdline"] = inv.cmdline;
  // Without indentation dump writes one line and escapes line breaks inside strings, so a call
  // stays one line. Bytes that are not valid UTF-8 are replaced instead of making dump throw.
  AppendLine(PathOf(inv.home) / "calls.jsonl", call.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace kb::fake_tool
