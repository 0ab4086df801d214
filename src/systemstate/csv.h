// The lenient comma-separated reader for the output of the WMI command-line
// tool, whose lines end in CR CR LF and whose values are never quoted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kb::systemstate {

// Comma-separated records: a double quote may stand inside an unquoted field,
// a lone one inside a quoted field is kept, leading white space of every
// field is dropped, empty lines are skipped and a CR directly before a line
// feed is dropped. Quoted fields may span lines.
std::vector<std::vector<std::string>> ReadCSVRecords(std::string_view text);

using CSVRow = std::map<std::string, std::string>;

// The data rows of the tool's output, each a map from column name to value.
// The first record that holds something is the header; names and values are
// trimmed of surrounding white space (so the CR that CR CR LF leaves behind
// never sticks to the last column). A record without fields, or with one
// blank field, is skipped; so is a record whose field count differs from the
// header's (values are not quoted, so a comma inside one shifts every later
// column).
std::vector<CSVRow> AllCSVRows(std::string_view output);

// The row's value under `name`, or empty text.
std::string RowValue(const CSVRow& row, const std::string& name);
// A signed decimal integer; anything else, an overflow included, gives 0.
int64_t ParseCSVInt(std::string_view text);

}  // namespace kb::systemstate
