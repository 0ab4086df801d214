/*
 * Checks the CSV reader with tables of input and expected result, one test per layer: raw records,
 * rows keyed by header, and integers. The raw layer keeps what the row layer later trims or drops,
 * so similar input appears in both with different results.
 */
#include "systemstate/csv.h"

#include <gtest/gtest.h>

namespace kb::systemstate {
namespace {

// Pins the exact fields before any trimming: trailing space stays ("b ") while leading space goes.
TEST(CSVReader, RecordsReadLeniently) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"CR CR LF keeps one CR on the last field", "a,b\r\r\n1,2\r\r\n", {{"a", "b\r"}, {"1", "2\r"}}},
      {"blank lines skipped", "\n\r\na\n\nb", {{"a"}, {"b"}}},
      {"trailing CR at the end dropped", "a,b\r", {{"a", "b"}}},
      {"leading space dropped", "  a,  b ,c", {{"a", "b ", "c"}}},
      {"quote inside an unquoted field", "a\"b,c", {{"a\"b", "c"}}},
      {"quoted with comma and doubled quote", "\"x,y\",\"say \"\"hi\"\"\"", {{"x,y", "say \"hi\""}}},
      {"lone quote inside a quoted field kept", "\"a\"b\",c", {{"a\"b", "c"}}},
      {"quoted field spans lines", "\"a\nb\",c\nd", {{"a\nb", "c"}, {"d"}}},
      {"unterminated quote ends at the end", "\"abc", {{"abc"}}},
      {"empty fields", ",,", {{"", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCSVRecords(c.text), c.want) << c.name;
}

// With a header of three columns, the records of two and four fields vanish and only "1,2,3"
// becomes a row.
TEST(CSVRows, HeaderAndRows) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<CSVRow> want;
  } cases[] = {
      {"tool output with CR CR LF and a blank first line",
       "\r\r\nNode,Name,NumberOfCores\r\r\nHOST,Example CPU,8\r\r\n",
       {{{"Node", "HOST"}, {"Name", "Example CPU"}, {"NumberOfCores", "8"}}}},
      {"values trimmed", "Node,Size\nH, 16 \n", {{{"Node", "H"}, {"Size", "16"}}}},
      {"short and long records skipped", "A,B,C\n1,2\n1,2,3\n1,2,3,4\n", {{{"A", "1"}, {"B", "2"}, {"C", "3"}}}},
      {"a blank record is never the header", "  \n\r\r\nA,B\n1,2", {{{"A", "1"}, {"B", "2"}}}},
      {"header only", "A,B\r\r\n", {}},
      {"nothing", "", {}},
      {"quoted value keeps its comma", "A,B\n\"x,y\",2", {{{"A", "x,y"}, {"B", "2"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllCSVRows(c.text), c.want) << c.name;
}

// The two long values lie on either side of the int64_t limit: the largest is kept, one more
// overflows to 0. A 0 therefore does not tell bad text from a real zero.
TEST(CSVRows, Numbers) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"17179869184", 17179869184},
      {"-5", -5},
      {"+7", 7},
      {"", 0},
      {"8 cores", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"+-1", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCSVInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kb::systemstate
