// How PowerShell reads the single-quoted literals of a script: shared by the
// fake powershell and the quoting tests. A script is split into its literals
// and a skeleton (the script with every literal emptied), so a value that
// breaks out of its quotes shows as a changed skeleton.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kb::fakes {

struct PSScript {
  std::string skeleton;               // literals written as ''
  std::vector<std::string> literals;  // their values, as PowerShell reads them
  std::string error;                  // an unterminated literal
};

// The byte length of a single-quote character at s[i] ("'" or U+2018 to
// U+201B), or 0.
inline size_t PSQuoteLen(std::string_view s, size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B)
    return 3;
  return 0;
}

// Any quote character opens a literal; inside, two quote characters in a row
// stand for the second one, and a single one ends the literal.
inline PSScript ParsePSScript(std::string_view s) {
  PSScript out;
  size_t i = 0;
  while (i < s.size()) {
    size_t q = PSQuoteLen(s, i);
    if (q == 0) {
      out.skeleton += s[i++];
      continue;
    }
    i += q;
    std::string value;
    bool closed = false;
    while (i < s.size()) {
      size_t q1 = PSQuoteLen(s, i);
      if (q1 == 0) {
        value += s[i++];
        continue;
      }
      size_t q2 = i + q1 < s.size() ? PSQuoteLen(s, i + q1) : 0;
      if (q2 == 0) {
        i += q1;
        closed = true;
        break;
      }
      value.append(s.substr(i + q1, q2));
      i += q1 + q2;
    }
    if (!closed) {
      out.error = "unterminated string literal";
      return out;
    }
    out.skeleton += "''";
    out.literals.push_back(std::move(value));
  }
  return out;
}

}  // namespace kb::fakes
