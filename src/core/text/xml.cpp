/*
 * Pulls elements out of an XML text by plain string search, without building a tree. FindAll finds
 * an opening tag, gives the part before ">" to ParseAttrs and the part before the closing tag to
 * TextOf, and both decode entities through Unescape. Malformed input raises no error: the scan
 * stops and whatever was found before that point is returned.
 */
#include "core/text/xml.h"

#include <charconv>

#include "core/text/strings.h"

namespace kb::xml {
namespace {

bool IsNameEnd(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Attributes between a tag's name and its closing ">".
std::vector<std::pair<std::string, std::string>> ParseAttrs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '/')) ++i;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= s.size()) break;
    char q = s[eq + 1];
    if (q != '"' && q != '\'') break;
    // The value ends at the same kind of quote that opened it, so the other kind may stand inside.
    size_t end = s.find(q, eq + 2);
    if (end == std::string_view::npos) break;
    out.emplace_back(std::string(str::TrimSpace(s.substr(i, eq - i))), Unescape(s.substr(eq + 2, end - eq - 2)));
    i = end + 1;
  }
  return out;
}

// The inner text with any markup removed.
std::string TextOf(std::string_view inner) {
  // Tags are removed before entities are decoded. The other way round, "&lt;b&gt;" would turn into
  // a tag and vanish from the text.
  std::string raw;
  size_t i = 0;
  while (i < inner.size()) {
    size_t lt = inner.find('<', i);
    raw.append(inner.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    size_t gt = inner.find('>', lt);
    if (gt == std::string_view::npos) break;
    i = gt + 1;
  }
  return Unescape(raw);
}

}  // namespace

std::string Element::Attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return {};
}

std::vector<Element> FindAll(std::string_view doc, std::string_view tag) {
  std::vector<Element> out;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  for (;;) {
    size_t start = doc.find(open, pos);
    if (start == std::string_view::npos) break;
    size_t after = start + open.size();
    if (after >= doc.size()) break;
    if (!IsNameEnd(doc[after])) {  // a longer tag name that begins the same
      pos = after;
      continue;
    }
    size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    Element e;
    // `gt` is at least `after`, so the byte before it always exists. For "<a/>" the slash is also
    // kept out of the attribute text.
    bool empty = doc[gt - 1] == '/';
    e.attrs = ParseAttrs(doc.substr(after, gt - after - (empty ? 1 : 0)));
    if (empty) {
      out.push_back(std::move(e));
      pos = gt + 1;
      continue;
    }
    // The first closing tag ends the element. Without one, the unfinished element is not added and
    // the search ends.
    size_t end = doc.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    e.text = TextOf(doc.substr(gt + 1, end - gt - 1));
    out.push_back(std::move(e));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> FirstText(std::string_view doc, std::string_view tag) {
  auto all = FindAll(doc, tag);
  if (all.empty()) return std::nullopt;
  return std::move(all.front().text);
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi;
    // A reference counts only when its ";" is at most ten bytes after the "&". The longest plain
    // forms, "&#x10FFFF;" and "&#1114111;", have it at nine.
    if (s[i] != '&' || (semi = s.find(';', i)) == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (ent == name) {
        out += c;
        done = true;
      }
    }
    if (!done && ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digits must be used up completely, so "&#12x;" is not taken as 12.
      if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size() && cp <= 0x10FFFF) {
        str::AppendRune(out, cp);
        done = true;
      }
    }
    if (!done) {
      // An unknown reference stays as written: the "&" is copied here and the rest follows as
      // ordinary text.
      out += s[i];
      continue;
    }
    // Continues behind the ";", so decoded output is not decoded twice: "&amp;lt;" becomes "&lt;",
    // not "<".
    i = semi;
  }
  return out;
}

}  // namespace kb::xml
