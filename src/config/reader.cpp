#include "config/reader.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory_resource>
#include <set>

#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::config {
namespace {

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// Aliases let a few lines name one nested mapping many times over, and
// every naming becomes settings of its own: past these limits a file is
// refused instead of expanding without bound.
constexpr size_t kMaxSettings = 2000;
constexpr size_t kMaxKeyBytes = 256 << 10;

// Nested mappings become "parent.child" keys; every other value (text, list,
// null, empty mapping) is one setting.
Error Flatten(const YAML::Node& map, const std::string& prefix, std::vector<Setting>& out, size_t& key_bytes) {
  // The keys seen in this mapping, held on the stack while they fit: aliases
  // can make this run a thousand times for one file. Small, as a mapping
  // that names itself recurses some hundreds of levels before the limits.
  std::array<std::byte, 256> buf;
  std::pmr::monotonic_buffer_resource mem(buf.data(), buf.size());
  std::pmr::set<std::pmr::string> seen(&mem);
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) return Error::New(Where(kv.first.Mark()) + "mapping key is not a text");
    auto [it, fresh] = seen.emplace(str::ToLower(kv.first.Scalar()));
    const std::pmr::string& key = *it;
    if (!fresh) return Error::New(Where(kv.first.Mark()) + "mapping key " + str::Quote(key) + " already defined");
    key_bytes += prefix.size() + 1 + key.size();
    if (out.size() >= kMaxSettings || key_bytes > kMaxKeyBytes)
      return Error::New(Where(kv.first.Mark()) + "more than " + std::to_string(kMaxSettings) +
                        " settings or 256 KiB of key names (aliases repeating a mapping?)");
    // Sized once: a nested key would otherwise be copied as it grows.
    std::string full;
    full.reserve(prefix.size() + 1 + key.size());
    if (!prefix.empty()) full.append(prefix).append(1, '.');
    full.append(key);
    if (kv.second.IsMap() && kv.second.size() > 0) {
      if (Error err = Flatten(kv.second, full, out, key_bytes); !err.ok()) return err;
    } else {
      out.emplace_back(std::move(full), kv.second);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Setting>> ReadSettingsFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  std::vector<Setting> out;
  try {
    YAML::Node root = YAML::Load(*data);
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Fail("parse " + path + ": the top level is not a mapping of keys");
    size_t key_bytes = 0;
    if (Error err = Flatten(root, "", out, key_bytes); !err.ok()) return Fail(Error::Wrap("parse " + path, err));
  } catch (const YAML::Exception& e) {
    return Fail("parse " + path + ": " + Where(e.mark) + e.msg);
  }
  return out;
}

Error Reader::Read(const std::string& path, const std::vector<std::string>& search_dirs) {
  file_.clear();
  values_.clear();
  std::string found = path;
  for (size_t i = 0; found.empty() && i < search_dirs.size(); ++i) {
    if (search_dirs[i].empty()) continue;
    std::string candidate = path::Native::Join(search_dirs[i], "agent.yaml");
    std::error_code ec;
    if (std::filesystem::is_regular_file(fs::FsPath(candidate), ec)) found = candidate;
  }
  if (found.empty()) return {};
  file_ = found;
  auto settings = ReadSettingsFile(found);
  if (!settings) return settings.error();
  values_ = std::move(*settings);
  return {};
}

bool Reader::IsSet(std::string_view key) const {
  for (const auto& s : values_)
    if (s.key == key) return true;
  return false;
}

bool Reader::IsSection(std::string_view key) const {
  for (const auto& s : values_)
    if (s.key.size() > key.size() && s.key.starts_with(key) && s.key[key.size()] == '.') return true;
  return false;
}

std::optional<Lookup> Reader::Get(std::string_view key) const {
  for (const auto& s : values_) {
    if (s.key != key) continue;
    std::string env = EnvName(key);
    if (sys::HasEnv(env)) return Lookup{YAML::Node(sys::GetEnv(env)), env};
    return Lookup{s.value, ""};
  }
  return std::nullopt;
}

std::string Reader::EnvName(std::string_view key) { return "KAVRIN_" + str::ToUpper(key); }

Reader& ProcessReader() {
  static Reader* reader = new Reader();
  return *reader;
}

}  // namespace kb::config
