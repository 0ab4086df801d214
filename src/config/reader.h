// The process-wide configuration reader: where the configuration file was
// found and the settings read from it, with environment overrides applied when
// a value is looked up. Loading and settings persistence share the one reader.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kb::config {

// One setting: its key in lower case (nested keys joined by "."), and its value.
struct Setting {
  std::string key;
  YAML::Node value;

  Setting(std::string k, const YAML::Node& v) : key(std::move(k)), value(v) {}
  // The YAML node has no move of its own; its copy only shares the node's
  // data (and allocates nothing). Declared noexcept so that a growing list
  // moves its settings instead of copying every key.
  Setting(Setting&&) noexcept = default;
  Setting(const Setting&) = default;
  Setting& operator=(const Setting&) = default;
};

// A value looked up in the reader, and where it came from.
struct Lookup {
  YAML::Node value;
  std::string env;  // the environment variable that supplied it; empty for the file
};

class Reader {
 public:
  // Reads the file at `path`; with an empty path, the first regular file named
  // agent.yaml in `search_dirs`. Finding no file is not an error: the reader is
  // then empty and FileUsed() is empty. Previous settings are dropped.
  Error Read(const std::string& path, const std::vector<std::string>& search_dirs);

  // The file found or given; set even when reading it failed.
  const std::string& FileUsed() const { return file_; }
  const std::vector<Setting>& Settings() const { return values_; }
  bool IsSet(std::string_view key) const;
  // True when the file holds a mapping under `key` (settings "key.*").
  bool IsSection(std::string_view key) const;
  // The value of a key present in the file: from KAVRIN_<KEY> (upper case, dots
  // kept) when that variable is set, else from the file. Keys absent from the
  // file give nothing, whatever the environment holds.
  std::optional<Lookup> Get(std::string_view key) const;

  static std::string EnvName(std::string_view key);

 private:
  std::string file_;
  std::vector<Setting> values_;
};

Reader& ProcessReader();

// Reads a YAML file whose top level is a mapping and flattens it into
// settings in file order. Keys are matched without regard to letter case, so
// they are lower-cased; a key given twice is an error. An empty file has none.
Result<std::vector<Setting>> ReadSettingsFile(const std::string& path);

}  // namespace kb::config
