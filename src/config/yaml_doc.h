// YAML documents read and written whole, for writing settings back into the
// agent's files. The agent reads these files with its own YAML parser, so
// every value is written in a form that reads back as the same type there and
// here: a text stays a text ("30", "true", "" and "yes" are quoted), numbers
// and booleans stay plain, and values taken from a file keep their form.
// Comments and the original layout are not kept.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kb::config {

// A value the helper sets: a boolean, an integer or a text.
using Value = std::variant<bool, int64_t, std::string>;

// A node holding `v` in the form it must be written in.
YAML::Node ValueNode(const Value& v);

// The mapping at the top of the YAML text `text` read from `name`; empty text
// gives an empty mapping. Failure: "parse <name>: ..." for invalid YAML or a
// top level that is not a mapping.
Result<YAML::Node> ParseYAMLMapping(const std::string& text, const std::string& name);
// The mapping at the top of the YAML file at `path`; an empty file gives an
// empty mapping. Failures: the read error as is; "parse <path>: ..." for
// invalid YAML or a top level that is not a mapping.
Result<YAML::Node> ReadYAMLMapping(const std::string& path);

// Block-style YAML for `doc`, ending in a line feed. Failure: the encoder's text.
Result<std::string> EncodeYAML(const YAML::Node& doc);

// The keys of `map` equal to `key` without regard to letter case, in file order.
std::vector<YAML::Node> FindKeys(const YAML::Node& map, std::string_view key);
// Removes every key of `map` equal to `key` without regard to letter case.
void RemoveKey(YAML::Node& map, std::string_view key);
// Sets `key` ("a.b" for `b` under the mapping `a`) to `value`, replacing a key
// of any letter case; the key is written in lower case, and missing or
// non-mapping sections on the way become mappings.
void SetKey(YAML::Node& map, std::string_view key, const YAML::Node& value);
// True for null and for an empty text.
bool IsEmptyValue(const YAML::Node& n);

}  // namespace kb::config
