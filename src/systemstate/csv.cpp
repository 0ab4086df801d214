/*
 * Turns comma-separated tool output into rows keyed by column name. Lines cuts the text and
 * normalises line ends, ParseRecord builds one record and pulls further lines from the same Lines
 * object while a quoted field is open, and ReadCSVRecords repeats this to the end. AllCSVRows
 * takes the first non-blank record as header and maps the later ones onto it; RowValue and
 * ParseCSVInt then read single values. Bad input raises no error: it yields fewer rows, empty text
 * or 0.
 */
#include "systemstate/csv.h"

#include <charconv>

#include "core/text/strings.h"

namespace kb::systemstate {
namespace {

// The line feed counts as space too, so a line of blanks parses to one empty field, which Blank
// recognises.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits the text into lines that keep their line feed; "\r\n" becomes "\n",
// and a last line without a line feed loses a trailing CR.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    line.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    size_t n = line.size();
    // Only one CR goes: "2\r\r\n" becomes "2\r\n", and the CR left over is trimmed in AllCSVRows.
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n')
      line.erase(n - 2, 1);
    else if (nl == std::string_view::npos && n > 0 && line[n - 1] == '\r')
      line.pop_back();
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

size_t NewlineLength(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// One record from `line` onwards; a quoted field may take further lines.
std::vector<std::string> ParseRecord(std::string line, Lines& lines) {
  std::vector<std::string> fields;
  // A view into the local line, which lines.Next overwrites; it must be set again after each such
  // call.
  std::string_view rest = line;
  for (;;) {
    size_t start = 0;
    while (start < rest.size() && IsSpace(rest[start])) ++start;
    rest.remove_prefix(start);
    if (rest.empty() || rest[0] != '"') {
      size_t comma = rest.find(',');
      if (comma != std::string_view::npos) {
        fields.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
        continue;
      }
      // Also reached with nothing left after a final comma, so ",," gives three empty fields.
      fields.emplace_back(rest.substr(0, rest.size() - NewlineLength(rest)));
      return fields;
    }
    // Quoted field.
    rest.remove_prefix(1);
    std::string field;
    for (;;) {
      size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        if (!rest.empty() && rest[0] == '"') {
          field += '"';
          rest.remove_prefix(1);
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          break;
        } else if (rest.size() == NewlineLength(rest)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          field += '"';  // a lone quote inside the field is kept
        }
      } else if (!rest.empty()) {
        // Saved before Next replaces the line; the line feed is kept as part of the value.
        field.append(rest);
        if (!lines.Next(line)) {
          fields.push_back(std::move(field));
          return fields;
        }
        rest = line;
      } else {
        // The text ended right after the opening quote or a doubled one: "a"" with no closing
        // quote gives a".
        fields.push_back(std::move(field));
        return fields;
      }
    }
    fields.push_back(std::move(field));
  }
}

bool Blank(const std::vector<std::string>& rec) {
  return rec.empty() || (rec.size() == 1 && str::TrimSpace(rec[0]).empty());
}

}  // namespace

std::vector<std::vector<std::string>> ReadCSVRecords(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  Lines lines(text);
  std::string line;
  while (lines.Next(line)) {
    // "\r\r\n" arrives here as "\r\n" and is not skipped; it becomes a record with one empty
    // field.
    if (line.size() == NewlineLength(line)) continue;  // empty line
    out.push_back(ParseRecord(line, lines));
  }
  return out;
}

std::vector<CSVRow> AllCSVRows(std::string_view output) {
  std::vector<CSVRow> rows;
  std::vector<std::string> header;
  bool have_header = false;
  for (auto& rec : ReadCSVRecords(output)) {
    if (Blank(rec)) continue;
    if (!have_header) {
      for (const auto& name : rec) header.emplace_back(str::TrimSpace(name));
      have_header = true;
      continue;
    }
    if (rec.size() != header.size()) continue;
    CSVRow row;
    // With a repeated column name the last value wins.
    for (size_t i = 0; i < rec.size(); ++i) row[header[i]] = std::string(str::TrimSpace(rec[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string RowValue(const CSVRow& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? std::string() : it->second;
}

int64_t ParseCSVInt(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this check "+-1" would be read as -1 once the plus is gone; from_chars itself
    // accepts no plus.
    if (!text.empty() && text[0] == '-') return 0;
  }
  int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "8 cores" gives 0 and not 8.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace kb::systemstate
