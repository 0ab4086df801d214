// Reading the small XML documents object stores answer with (listings, error
// bodies): the texts of elements found by tag name, entities decoded. Not a
// general XML parser: no namespaces, CDATA or nested elements of the same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::xml {

struct Element {
  std::vector<std::pair<std::string, std::string>> attrs;  // values decoded
  std::string text;                                        // inner text, decoded; markup inside is dropped
  std::string Attr(std::string_view name) const;
};

// Every element named `tag`, in document order.
std::vector<Element> FindAll(std::string_view doc, std::string_view tag);
// The text of the first element named `tag`, if any.
std::optional<std::string> FirstText(std::string_view doc, std::string_view tag);
// Decodes the five named entities and numeric character references.
std::string Unescape(std::string_view s);

}  // namespace kb::xml
