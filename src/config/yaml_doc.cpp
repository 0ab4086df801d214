/*
 * Parses YAML text into a tree of yaml-cpp nodes, edits its keys without regard to letter case,
 * and writes the tree out again. A scalar's tag carries its form through all this: parsing sets
 * it, ValueNode puts the same tags on new values, and Emit reads it to decide on quotes. Nodes are
 * handles to shared data, so changing a section taken from a mapping changes the document it
 * belongs to.
 */
#include "config/yaml_doc.h"

#include <optional>

#include "core/os/fs.h"
#include "core/text/strings.h"

namespace kb::config {
namespace {

constexpr std::string_view kPlainTag = "?";   // a plain scalar: its type comes from its text
constexpr std::string_view kQuotedTag = "!";  // a quoted or block scalar: always a text
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

void Emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      // Without this case a quoted "30" from the file would be written plain and read back as a
      // number.
      if (tag == kQuotedTag || tag == kStrTag) {
        out << YAML::DoubleQuoted << n.Scalar();
      } else if (tag.empty() || tag == kPlainTag) {
        // The encoder quotes what would not read back as plain text, which
        // keeps the same text; plain text it keeps plain.
        out << n.Scalar();
      } else {
        // Any other tag is written out in full, so a value with an explicit type keeps it.
        out << YAML::VerbatimTag(tag) << n.Scalar();
      }
      return;
    }
    case YAML::NodeType::Sequence:
      // A list written in brackets stays in brackets; other lists come out in block form.
      out << (n.Style() == YAML::EmitterStyle::Flow ? YAML::Flow : YAML::Block) << YAML::BeginSeq;
      for (const auto& item : n) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      out << (n.Style() == YAML::EmitterStyle::Flow ? YAML::Flow : YAML::Block) << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        // Keys take the same path as values, so a quoted key stays quoted.
        Emit(out, kv.first);
        out << YAML::Value;
        Emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

YAML::Node Scalar(const std::string& text, std::string_view tag) {
  YAML::Node n(text);
  n.SetTag(std::string(tag));
  return n;
}

}  // namespace

YAML::Node ValueNode(const Value& v) {
  // The tags make the difference on output: the integer 30 is written as 30, the text 30 as "30".
  if (const bool* b = std::get_if<bool>(&v)) return Scalar(*b ? "true" : "false", kPlainTag);
  if (const int64_t* i = std::get_if<int64_t>(&v)) return Scalar(std::to_string(*i), kPlainTag);
  return Scalar(std::get<std::string>(v), kQuotedTag);
}

Result<YAML::Node> ParseYAMLMapping(const std::string& text, const std::string& name) {
  try {
    YAML::Node root = YAML::Load(text);
    // Empty text loads as a null node. A new mapping is returned in its place so that keys can be
    // set on it.
    if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) return Fail("parse " + name + ": the top level is not a mapping of keys");
    return root;
  } catch (const YAML::Exception& e) {
    return Fail("parse " + name + ": " + e.what());
  }
}

Result<YAML::Node> ReadYAMLMapping(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  return ParseYAMLMapping(*data, path);
}

Result<std::string> EncodeYAML(const YAML::Node& doc) {
  YAML::Emitter out;
  Emit(out, doc);
  // The emitter records errors instead of throwing them, so its state must be checked before the
  // text is used.
  if (!out.good()) return Fail(out.GetLastError());
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::vector<YAML::Node> FindKeys(const YAML::Node& map, std::string_view key) {
  std::vector<YAML::Node> keys;
  if (!map.IsMap()) return keys;
  for (const auto& kv : map)
    if (kv.first.IsScalar() && str::ToLower(kv.first.Scalar()) == str::ToLower(key)) keys.push_back(kv.first);
  return keys;
}

void RemoveKey(YAML::Node& map, std::string_view key) {
  // FindKeys returns a finished list, so the mapping is not changed while it is being iterated.
  for (const auto& k : FindKeys(map, key)) map.remove(k);
}

// yaml-cpp's Node assignment rebinds the node it refers to, not the variable,
// so nodes here are held in optionals and emplaced, never reassigned.
void SetKey(YAML::Node& map, std::string_view key, const YAML::Node& value) {
  // "Log.Level" gives the head "log" and passes "Level" on to the call below, which lower-cases it
  // in turn. Without a dot, substr takes the whole key.
  auto dot = key.find('.');
  std::string head = str::ToLower(key.substr(0, dot));
  // A key already written in lower case keeps its place; other spellings go.
  std::optional<YAML::Node> exact, section;
  for (const auto& k : FindKeys(map, head)) {
    // The mapping is picked up before its key may be removed, so the other settings under "Log:"
    // survive the move to "log:". The first mapping found wins.
    if (dot != std::string_view::npos && !section && map[k].IsMap()) section.emplace(map[k]);
    if (k.Scalar() == head && !exact)
      exact.emplace(k);
    else
      map.remove(k);
  }
  if (dot != std::string_view::npos) {
    // A scalar where a section is needed is replaced by this new mapping.
    if (!section) section.emplace(YAML::NodeType::Map);
    SetKey(*section, key.substr(dot + 1), value);
  }
  const YAML::Node& target = section ? *section : value;
  if (exact)
    map[*exact] = target;
  else
    map[head] = target;
}

// An undefined node counts as empty as well; an empty list or mapping does not.
bool IsEmptyValue(const YAML::Node& n) { return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Scalar().empty()); }

}  // namespace kb::config
