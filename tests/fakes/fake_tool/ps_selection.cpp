/*
 * Works out which Hyper-V objects a PowerShell script would select, without running it.
 * ResolveNames walks the script's literals in step with the '' placeholders in its skeleton, and
 * the text before each placeholder decides, through the two tables, what kind of object is named
 * and how the value is compared. Find then applies that comparison to the host's names. The result
 * gathers the selections in script order and ends early at the first failed lookup or at a guard
 * that throws.
 */
#include "ps_selection.h"

#include <cctype>

namespace kb::fake_tool {
namespace {

// How each name parameter of the Hyper-V module reads its value.
struct NameParam {
  const char* cmdlet;
  const char* param;
  const char* kind;
  const char* how;
};
// "pattern" values go through WildcardMatch, while "literal" ones must equal the whole name,
// ignoring case. A cmdlet and parameter pair that is not listed here makes ResolveNames pass over
// the literal.
constexpr NameParam kNameParams[] = {
    {"Get-VM", "-Name", "vm", "pattern"},
    {"Get-VMHardDiskDrive", "-VMName", "vm", "pattern"},
    {"Get-VMSnapshot", "-VMName", "vm", "pattern"},
    {"Start-VM", "-Name", "vm", "pattern"},
    {"Stop-VM", "-Name", "vm", "pattern"},
    {"Suspend-VM", "-Name", "vm", "pattern"},
    {"Resume-VM", "-Name", "vm", "pattern"},
    {"Save-VM", "-Name", "vm", "literal"},
    {"Export-VM", "-Name", "vm", "literal"},
    {"Checkpoint-VM", "-Name", "vm", "literal"},
    {"Remove-VMSnapshot", "-VMName", "vm", "literal"},
    {"Remove-VMSnapshot", "-Name", "checkpoint", "literal"},
    {"Restore-VMSnapshot", "-VMName", "vm", "literal"},
    {"Restore-VMSnapshot", "-Name", "checkpoint", "literal"},
    {"Connect-VMNetworkAdapter", "-VMName", "vm", "literal"},
    {"Connect-VMNetworkAdapter", "-SwitchName", "switch", "literal"},
};

// What the listing commands in front of "Where-Object Name -ceq" list.
struct Source {
  const char* cmdlet;
  const char* kind;
};
constexpr Source kSources[] = {
    {"Get-VM", "vm"}, {"Get-VMSwitch", "switch"}, {"Get-VMSnapshot", "checkpoint"}, {"Get-VMCheckpoint", "checkpoint"}};

// Compared with ends_with, so the spacing and case in the script must be exactly these, including
// the space before the literal.
constexpr std::string_view kExact = " | Where-Object Name -ceq ";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The command that starts the pipeline stage ending at the end of `before`.
std::string StageCommand(std::string_view before) {
  // For "if ($a) { Stop-VM -Name " the last separator is "{", so the stage is "Stop-VM -Name " and
  // the command "Stop-VM". Without a separator the whole text is the stage.
  size_t start = before.find_last_of("|;({\n");
  std::string_view stage = before.substr(start == std::string_view::npos ? 0 : start + 1);
  while (!stage.empty() && stage.front() == ' ') stage.remove_prefix(1);
  return std::string(stage.substr(0, stage.find(' ')));
}

// The parameter whose value the literal is: the word before it, when it starts with "-".
std::string ParamBefore(std::string_view before) {
  // The literal must follow its parameter after a space: "Stop-VM -Name " gives "-Name", while
  // text ending in "(" gives an empty string, which matches no table entry.
  if (!before.ends_with(' ')) return {};
  before.remove_suffix(1);
  size_t space = before.find_last_of(' ');
  std::string_view word = before.substr(space == std::string_view::npos ? 0 : space + 1);
  return word.starts_with('-') ? std::string(word) : std::string();
}

const std::vector<std::string>& ObjectsOf(const HyperVHost& host, const std::string& kind) {
  if (kind == "vm") return host.vms;
  if (kind == "switch") return host.switches;
  return host.checkpoints;
}

std::string Unescape(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A backtick is dropped and the character after it kept, so "a`[1`]" becomes "a[1]". A lone
    // backtick at the end stays.
    if (pattern[i] == '`' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

std::vector<std::string> Find(const HyperVHost& host, const Selection& s) {
  // With no host described, the named object is taken to exist under the name as written, so this
  // never returns an empty list and no lookup fails.
  if (!host.present) return {s.how == "pattern" ? Unescape(s.literal) : s.literal};
  std::vector<std::string> found;
  for (const auto& name : ObjectsOf(host, s.kind)) {
    // "exact" stands for -ceq and is the one comparison here that respects case.
    bool hit = s.how == "exact"     ? name == s.literal
               : s.how == "literal" ? Lower(name) == Lower(s.literal)
                                    : WildcardMatch(s.literal, name);
    if (hit) found.push_back(name);
  }
  return found;
}

std::string KindText(const std::string& kind) {
  if (kind == "vm") return "a virtual machine";
  if (kind == "switch") return "a virtual switch";
  return "a checkpoint";
}

}  // namespace

HyperVHost HyperVHost::FromRule(const nlohmann::json& rule) {
  HyperVHost host;
  // The "vms" key alone decides this. An empty list still means a host, one without machines, on
  // which lookups can fail; "switches" or "checkpoints" without "vms" do not.
  host.present = rule.contains("vms");
  auto list = [&](const char* key) { return rule.value(key, std::vector<std::string>{}); };
  host.vms = list("vms");
  host.switches = list("switches");
  host.checkpoints = list("checkpoints");
  return host;
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  char p = pattern[0];
  if (p == '*') {
    // The bound includes text.size(), so the star can take nothing or everything that is left:
    // "a*" matches "a" as well as "abc".
    for (size_t i = 0; i <= text.size(); ++i)
      if (WildcardMatch(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  // Every pattern element from here on uses up one character, and the text[0] and substr(1) below
  // rely on there being one.
  if (text.empty()) return false;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  if (p == '?') return WildcardMatch(pattern.substr(1), text.substr(1));
  if (p == '[') {
    size_t close = pattern.find(']', 1);
    if (close == std::string_view::npos) return false;  // PowerShell refuses such a pattern
    std::string_view set = pattern.substr(1, close - 1);
    bool in = false;
    for (size_t i = 0; i < set.size(); ++i) {
      // A range needs a character on both sides of the dash: "a-c" is a range, while in "a-" the
      // dash is compared as itself.
      if (i + 2 < set.size() && set[i + 1] == '-') {
        auto t = std::tolower(static_cast<unsigned char>(text[0]));
        in = in || (t >= std::tolower(static_cast<unsigned char>(set[i])) &&
                    t <= std::tolower(static_cast<unsigned char>(set[i + 2])));
        i += 2;
      } else {
        in = in || same(set[i], text[0]);
      }
    }
    return in && WildcardMatch(pattern.substr(close + 1), text.substr(1));
  }
  // The escaped character is compared as itself, so "`*" matches just a star. A single backtick
  // ending the pattern falls through to the plain comparison.
  if (p == '`' && pattern.size() > 1) {
    return same(pattern[1], text[0]) && WildcardMatch(pattern.substr(2), text.substr(1));
  }
  return same(p, text[0]) && WildcardMatch(pattern.substr(1), text.substr(1));
}

Resolution ResolveNames(const fakes::PSScript& script, const HyperVHost& host) {
  Resolution r;
  bool empty_exact = false;  // since the last guard
  size_t pos = 0;
  for (const auto& literal : script.literals) {
    // Each literal belongs to the next '' in the skeleton. The position moves past it before any
    // continue, so literals that are not selections still use up their placeholder and the later
    // ones stay aligned.
    pos = script.skeleton.find("''", pos);
    if (pos == std::string::npos) break;
    std::string_view before = std::string_view(script.skeleton).substr(0, pos);
    pos += 2;
    Selection s;
    s.literal = literal;
    if (before.ends_with(kExact)) {
      std::string source = StageCommand(before.substr(0, before.size() - kExact.size()));
      for (const auto& src : kSources)
        if (source == src.cmdlet) s.kind = src.kind;
      if (s.kind.empty()) continue;
      s.how = "exact";
    } else if (before.ends_with("throw ")) {
      // if (-not $x) { throw '...' }: the script ends here when its selection was empty.
      if (empty_exact && host.present) {
        r.exit_code = 1;
        r.error = literal + "\n";
        return r;
      }
      empty_exact = false;
      continue;
    } else {
      std::string cmdlet = StageCommand(before), param = ParamBefore(before);
      for (const auto& np : kNameParams)
        if (cmdlet == np.cmdlet && param == np.param) {
          s.kind = np.kind;
          s.how = np.how;
        }
      // A literal that is no known name parameter, such as a path, selects nothing and is passed
      // over.
      if (s.kind.empty()) continue;
    }
    s.names = Find(host, s);
    // A filter that matches nothing is no error in PowerShell, so it is just remembered here, for
    // the next throw guard or the end of the script to act on. A name parameter without a match
    // fails at once.
    if (s.names.empty() && s.how == "exact") empty_exact = true;
    if (s.names.empty() && s.how != "exact") {
      r.exit_code = 1;
      r.error = StageCommand(before) + " : Hyper-V was unable to find " + KindText(s.kind) + " with name \"" + literal +
                "\".\n";
    }
    // Recorded before the error return, so the caller also sees the failed selection, with its
    // empty list of names.
    r.selections.push_back(std::move(s));
    if (r.exit_code) return r;
  }
  // Reached when no lookup failed and no guard threw: a filter came up empty and the script
  // carried on to its end.
  r.nothing = empty_exact && host.present;
  return r;
}

}  // namespace kb::fake_tool
