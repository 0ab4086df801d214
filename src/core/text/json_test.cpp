/*
 * Checks the JSON writer and reader against exact expected text, error messages and decoded
 * values. Records describe themselves through a static Fields() tuple, which Encode and Decode
 * walk, so the structs here double as samples of how a type joins in. The writer tests compare
 * output byte for byte. The reader tests cover typed decoding, then malformed and very deep input,
 * then the pull interface beneath. Dump, near the end, flattens a document through that pull
 * interface, so that reading from a slow source can be compared with reading the whole text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/text/json_read.h"
#include "core/text/json_record.h"
#include "core/text/json_write.h"

namespace kb::json {
namespace {

// Neither field has a flag, so a zero Inner still writes both keys. The defaulted comparison lets
// the tests compare whole records, optionals and vectors of them.
struct Inner {
  std::string name;
  int64_t size = 0;
  static constexpr auto Fields() { return std::make_tuple(F("name", &Inner::name), F("size", &Inner::size)); }
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string zeta;
  int64_t alpha = 0;
  uint32_t count = 0;
  bool on = false;
  double ratio = 0;
  std::string note;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> sizes;
  Inner inner;
  // Without kOmitEmpty an unset optional is written as null, while a set but empty list is written
  // as []. The two states therefore stay distinct in the text.
  std::optional<Inner> maybe;
  std::optional<std::vector<int64_t>> list;
  Time when;
  Duration wait{0};
  RawJson raw;
  // The order of this tuple is the order of keys in the output: zeta comes before alpha in the
  // expected text, so nothing sorts them. Moving an entry changes the encoded bytes. The flag
  // kOmitEmpty drops the key when the value is zero, false or empty.
  static constexpr auto Fields() {
    return std::make_tuple(
        F("zeta", &Outer::zeta), F("alpha", &Outer::alpha, kOmitEmpty), F("count", &Outer::count, kOmitEmpty),
        F("on", &Outer::on, kOmitEmpty), F("ratio", &Outer::ratio, kOmitEmpty), F("note", &Outer::note, kOmitEmpty),
        F("tags", &Outer::tags, kOmitEmpty), F("sizes", &Outer::sizes, kOmitEmpty), F("inner", &Outer::inner),
        F("maybe", &Outer::maybe), F("list", &Outer::list), F("when", &Outer::when),
        F("wait", &Outer::wait, kOmitEmpty), F("raw", &Outer::raw, kOmitEmpty));
  }
};

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not UTF-8
      {"del\x7F", "\"del\x7F\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.in;
    // QuotedLength must predict the encoded size exactly, both quotes included: plain has 5
    // letters and gives 7.
    EXPECT_EQ(QuotedLength(c.in), c.want.size()) << c.in;
  }
}

// The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switch between plain
// digits and an exponent. Negative zero keeps its sign, and NaN turns into null.
TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {NAN, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
  // The smallest int64 is built as a subtraction because its magnitude, 9223372036854775808, does
  // not fit in int64 as a literal before the minus sign is applied.
  EXPECT_EQ(Encode(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Encode(uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(JsonWrite, RecordConventions) {
  Outer empty;
  // Only the fields without kOmitEmpty survive: an empty string, a zero nested record, two nulls
  // and the default time, which is the first instant of year 1.
  EXPECT_EQ(Encode(empty),
            R"({"zeta":"","inner":{"name":"","size":0},"maybe":null,"list":null,"when":"0001-01-01T00:00:00Z"})");

  Outer full;
  full.zeta = "z";
  full.alpha = -3;
  full.count = 7;
  full.on = true;
  full.ratio = 0.25;
  full.note = "n";
  full.tags = {"b", "a"};
  // The keys are given out of order on purpose. std::map orders them by byte value, so M comes out
  // ahead of aa and zz.
  full.sizes = {{"zz", 1}, {"aa", 2}, {"M", 3}};
  full.inner = {"x", 9};
  full.maybe = Inner{"y", 0};
  full.list = std::vector<int64_t>{};
  // The 120000000 nanoseconds come out as .12, with the trailing zeros dropped.
  full.when = Time::FromUnix(1765760523, 120000000);
  full.wait = Duration(1500);
  // The space after the colon and the one after the comma must reach the output, which shows that
  // raw text is copied and not formatted again.
  full.raw.text = R"({"k": [1, 2]})";
  EXPECT_EQ(Encode(full),
            R"({"zeta":"z","alpha":-3,"count":7,"on":true,"ratio":0.25,"note":"n","tags":["b","a"],)"
            R"("sizes":{"M":3,"aa":2,"zz":1},"inner":{"name":"x","size":9},"maybe":{"name":"y","size":0},)"
            R"("list":[],"when":"2025-12-15T01:02:03.12Z","wait":1500,"raw":{"k": [1, 2]}})");
}

// Empty containers, nulls and nested values are mixed so that a comma is due after each kind of
// sibling, but not after an opening bracket or a key. The empty Raw call accounts for the second
// null in the result.
TEST(JsonWrite, WriterSeparators) {
  Writer w;
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Raw("");
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.Uint(2);
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(w.Str(), R"([{},[],null,null,{"a":[1,2],"b":false}])");
}

// An answer too large for one message: its item lists go (the writer notes
// it), everything else stays; a capped writer stops growing.
TEST(JsonWrite, ItemListsLeftOutAndCap) {
  // The field failed has both flags, so its key vanishes when the list is empty even in a normal
  // encoding, while files is then written as [].
  struct Listing {
    std::string id;
    std::vector<Inner> files;
    std::vector<std::string> failed;
    int64_t count = 0;
    static constexpr auto Fields() {
      return std::make_tuple(F("id", &Listing::id), F("files", &Listing::files, kItemList),
                             F("failed", &Listing::failed, kOmitEmpty | kItemList), F("count", &Listing::count));
    }
  };
  std::vector<Listing> v = {{"a", {{"x", 1}, {"y", 2}}, {"z"}, 3}, {"b", {}, {}, 0}};
  EXPECT_EQ(Encode(v), R"([{"id":"a","files":[{"name":"x","size":1},{"name":"y","size":2}],"failed":["z"],"count":3},)"
                       R"({"id":"b","files":[],"count":0}])");

  Writer lean;
  // The mode has to be set before Write, since it decides what is written as the record is walked.
  lean.LeaveListsOut(true);
  Write(lean, v);
  EXPECT_EQ(lean.Str(), R"([{"id":"a","count":3},{"id":"b","count":0}])");
  EXPECT_TRUE(lean.ListsLeftOut());
  Writer lean_empty;
  lean_empty.LeaveListsOut(true);
  Write(lean_empty, v[1]);
  EXPECT_EQ(lean_empty.Str(), R"({"id":"b","count":0})");
  // The files key is missing here too, but its list was empty, so no item was lost and the writer
  // reports nothing left out.
  EXPECT_FALSE(lean_empty.ListsLeftOut());

  // Each string takes 102 bytes quoted and 103 with its comma or the opening bracket. Nine
  // elements make 927 bytes and ten make 1030, so a cap of 1000 is passed in the tenth.
  std::vector<std::string> many(1000, std::string(100, 'n'));
  Writer capped(1000);
  Write(capped, many);
  EXPECT_TRUE(capped.Full());
  EXPECT_LE(capped.Str().size(), 1000u + 102u);  // stops within one element of the cap
  // A cap equal to the exact size of the text is enough: reaching the limit does not count as
  // full, only going past it.
  Writer roomy(Encode(many).size());
  Write(roomy, many);
  EXPECT_FALSE(roomy.Full());
  EXPECT_EQ(roomy.Str(), Encode(many));
}

TEST(JsonRead, RecordKeys) {
  struct Keys {
    int64_t id = 0;
    int64_t ID = 0;
    std::string name;
    static constexpr auto Fields() {
      return std::make_tuple(F("id", &Keys::id), F("ID", &Keys::ID), F("name", &Keys::name));
    }
  };
  Keys k;
  // An exact key match wins over a case-folded one, so ID and id land in separate fields whatever
  // their order. NAME has no exact match and folds to name. Unknown keys are skipped along with
  // their nested values.
  ASSERT_TRUE(Decode(R"({"ID":1,"id":2,"NAME":"n","extra":{"deep":[1,{"x":null}]},"more":true})", k).ok());
  EXPECT_EQ(k.id, 2);
  EXPECT_EQ(k.ID, 1);
  EXPECT_EQ(k.name, "n");

  Keys folded;
  ASSERT_TRUE(Decode(R"({"Id":5})", folded).ok());  // no exact match: first field that folds
  EXPECT_EQ(folded.id, 5);
  EXPECT_EQ(folded.ID, 0);
}

// The values are picked to strain the trip: angle brackets travel as escapes, 5 nanoseconds need
// nine decimals, and 1e-7 must return as the identical double.
TEST(JsonRead, RoundTripAndNulls) {
  Outer in;
  in.zeta = "<z>";
  in.tags = {"t"};
  in.sizes = {{"k", 4}};
  in.inner = {"i", 2};
  in.maybe = Inner{"m", 3};
  in.list = std::vector<int64_t>{1, -2};
  in.when = Time::FromUnix(1, 5);
  in.wait = Duration(90);
  in.ratio = 1e-7;
  in.raw.text = "[1,2]";
  Outer out;
  ASSERT_TRUE(Decode(Encode(in), out).ok());
  EXPECT_EQ(out.zeta, in.zeta);
  EXPECT_EQ(out.tags, in.tags);
  EXPECT_EQ(out.sizes, in.sizes);
  EXPECT_EQ(out.inner, in.inner);
  EXPECT_EQ(out.maybe, in.maybe);
  EXPECT_EQ(out.list, in.list);
  EXPECT_EQ(out.when, in.when);
  EXPECT_EQ(out.wait, in.wait);
  EXPECT_EQ(out.ratio, in.ratio);
  EXPECT_EQ(out.raw, in.raw);

  // This decodes into the record filled above, so what null does to existing values shows:
  // optionals and the vector are cleared, and raw holds the null itself.
  ASSERT_TRUE(Decode(R"({"maybe":null,"list":null,"tags":null,"zeta":null,"raw":null})", out).ok());
  EXPECT_FALSE(out.maybe);
  EXPECT_FALSE(out.list);
  EXPECT_TRUE(out.tags.empty());
  EXPECT_EQ(out.zeta, "<z>");  // null leaves a plain value as it was
  EXPECT_TRUE(out.raw.IsNull());
}

// A list read one element at a time decodes like a vector of the same
// elements, fails where the vector would, and stops at the consumer's error.
TEST(JsonRead, EachElementHandedOverAsRead) {
  // Each keeps a consumer callback where a vector would keep the elements. The callback must be
  // set before decoding a list with elements in it.
  struct Streamed {
    std::string id;
    Each<Inner> items;
    static constexpr auto Fields() { return std::make_tuple(F("id", &Streamed::id), F("items", &Streamed::items)); }
  };
  std::vector<Inner> got;
  Streamed s;
  s.items.take = [&](Inner&& v) {
    // The sign is read before the element is moved away. The element is stored before the error is
    // returned, so a refused element still counts as handed over.
    const bool negative = v.size < 0;
    got.push_back(std::move(v));
    return negative ? Error::New("negative") : Error();
  };
  // Here id follows the list, which shows that decoding carries on with the next key once the last
  // element has been consumed.
  ASSERT_TRUE(Decode(R"({"items":[{"name":"a","size":1},{"name":"b","size":2}],"id":"x"})", s).ok());
  EXPECT_EQ(got, (std::vector<Inner>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(s.id, "x");

  // The handed count is the number of elements delivered before decoding ended. A name of 3 breaks
  // the second element while it is being read, so only the first arrives, whereas a size of -1 is
  // refused after delivery, which makes two.
  struct Case {
    std::string in, want;
    size_t handed;
  } cases[] = {
      {R"({"items":null})", "", 0},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array", 0},
      {R"({"items":[{"name":"a"},{"name":3}]})", "json: cannot unmarshal number into field name of type string", 1},
      {R"({"items":[{"name":"a"},{"size":-1},{"name":"c"}]})", "negative", 2},
      {R"({"items":[{"name":"a"},)", "", 1},
  };
  for (const auto& c : cases) {
    got.clear();
    Error err = Decode(c.in, s);
    // An empty want normally means success. For the case ending in a comma it means that some
    // error is due, whatever its wording.
    if (c.want.empty() && c.in.ends_with(",")) {
      EXPECT_FALSE(err.ok()) << c.in;  // the text breaks off after a whole element
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.in;
    }
    EXPECT_EQ(got.size(), c.handed) << c.in;
  }
}

TEST(JsonRead, RawSpanKeptByteForByte) {
  struct Env {
    std::string type;
    RawJson payload;
    static constexpr auto Fields() { return std::make_tuple(F("type", &Env::type), F("payload", &Env::payload)); }
  };
  const std::string payload = "{ \"b\" : [ 1 ,2.50e1, \"\\u0041\\n\" ],\n\t\"a\":{} }";
  Env e;
  ASSERT_TRUE(Decode("{\"type\":\"t\", \"payload\":  " + payload + "  }", e).ok());
  EXPECT_EQ(e.payload.text, payload);

  Reader r(" [ \"x\" , {\"k\" : null} ] ");
  // The returned span runs from the opening to the closing bracket, without the blanks outside.
  // Finish then accepts the blank that remains.
  auto v = r.SkipValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "[ \"x\" , {\"k\" : null} ]");
  EXPECT_TRUE(r.Finish().ok());
}

TEST(JsonRead, StringEscapes) {
  // A surrogate pair joins into one character: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
  // U+1F600. A lone half becomes U+FFFD, and an ordinary escape after it is still decoded, hence
  // the A. That A is a separate literal because the compiler would otherwise read it as another
  // hex digit of \xBD.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {"\"\xFFok\"", "\xEF\xBF\xBDok"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::string got;
    auto err = Decode(c.in, got);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// The message quotes the number only when the kind is right but the value does not fit, as with
// 1.5 for an integer or 4294967296, one above the uint32 maximum. A wrong element inside a list is
// reported under the name of the list field, with the element type.
TEST(JsonRead, TypeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"alpha":"5"})", "json: cannot unmarshal string into field alpha of type int64"},
      {R"({"alpha":1.5})", "json: cannot unmarshal number 1.5 into field alpha of type int64"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into field count of type uint32"},
      {R"({"count":4294967296})", "json: cannot unmarshal number 4294967296 into field count of type uint32"},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type array"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto err = Decode(c.in, o);
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // A bad time passes on the time parser's own message, without the json prefix.
  Outer o;
  auto err = Decode(R"({"when":"yesterday"})", o);
  EXPECT_EQ(err.Message(), R"(parsing time "yesterday" as RFC 3339: invalid format)");
}

TEST(JsonRead, MalformedInputs) {
  const char* cases[] = {
      "",          " ",
      "{",         "[1,",
      R"({"a":)",  R"({"a":1,})",
      "[1,]",      R"("abc)",
      "tru",       "nul",
      "falsy",     "{} x",
      "1 2",       "01",
      "1.",        "-",
      "1e",        "+1",
      ".5",        R"("\x")",
      R"("\u12")", R"("\u12G4")",
      "\"a\nb\"",  R"({"a" 1})",
      R"({a:1})",  R"({"a":1 "b":2})",
      "[1 2]",     "]",
      "'s'",       "NaN",
  };
  // Each text goes through the validator, the raw span and a typed record. Outer would refuse a
  // bare scalar by type anyway, so for inputs such as 01 the first two checks are what prove the
  // syntax is rejected.
  for (const char* c : cases) {
    EXPECT_FALSE(Validate(c).ok()) << c;
    RawJson raw;
    EXPECT_FALSE(Decode(c, raw).ok()) << c;
    Outer o;
    EXPECT_FALSE(Decode(c, o).ok()) << c;
  }
  EXPECT_EQ(Validate("{").Message(), "unexpected end of JSON input");
  EXPECT_EQ(Validate("{} x").Message(), "invalid character 'x' after top-level value");
  EXPECT_EQ(Validate(R"("\x")").Message(), "invalid character 'x' in string escape code");
}

TEST(JsonRead, ValidInputs) {
  const char* cases[] = {"0",
                         "-0",
                         "-1.25e+10",
                         "1E-2",
                         "true",
                         "null",
                         R"("")",
                         "[]",
                         "{}",
                         " [ [ ] , { } ] ",
                         R"({"a":[{"b":[null,false,"\u00e9"]}]})"};
  for (const char* c : cases) EXPECT_TRUE(Validate(c).ok()) << c << ": " << Validate(c).Message();
}

TEST(JsonRead, DeepNestingFailsCleanly) {
  // The brackets are never closed, so an error is due in any case. The point is that the call
  // returns one, where recursion without a limit could exhaust the stack at 100000 levels. The
  // entry points are tried separately.
  for (const std::string open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    EXPECT_FALSE(Validate(deep).ok());
    RawJson raw;
    EXPECT_FALSE(Decode(deep, raw).ok());
    Outer o;
    EXPECT_FALSE(Decode("{\"raw\":" + deep, o).ok());
    // This type is only two arrays deep, so the third opening bracket already meets an integer
    // field, and an opening brace fails at the first level.
    std::vector<std::vector<int64_t>> nested;
    EXPECT_FALSE(Decode(deep, nested).ok());
  }
}

TEST(JsonRead, PullParser) {
  // NextKey or NextElement must come before each value. They return true when a value follows and
  // false once the container has ended, and that false also consumes the closing bracket, so there
  // is no separate end call.
  Reader r(R"( {"k": [true, 12.5e3, "s", null]} )");
  std::string key;
  ASSERT_TRUE(r.BeginObject().ok());
  auto more = r.NextKey(key);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(r.BeginArray().ok());
  ASSERT_TRUE(*r.NextElement());
  EXPECT_EQ(*r.ReadBool(), true);
  ASSERT_TRUE(*r.NextElement());
  // Numbers come back as the text in the document, not converted, so 12.5e3 keeps its spelling.
  EXPECT_EQ(*r.ReadNumber(), "12.5e3");
  ASSERT_TRUE(*r.NextElement());
  EXPECT_EQ(r.Peek(), Kind::String);
  EXPECT_EQ(*r.ReadString(), "s");
  ASSERT_TRUE(*r.NextElement());
  EXPECT_TRUE(r.ReadNull().ok());
  EXPECT_FALSE(*r.NextElement());
  EXPECT_FALSE(*r.NextKey(key));
  EXPECT_TRUE(r.Finish().ok());
}

// Every value of the document in reading order, as text; the error that stops it, if any.
std::string Dump(Reader& r) {
  std::string out;
  std::string key;
  // The output gathered so far is kept in front of the error, so comparing two dumps also compares
  // how far each reader got.
  auto fail = [&](const Error& e) { return out + " !" + e.Message(); };
  // This stack stands in for recursion: its top tells whether the next step asks for a key or for
  // an element.
  std::vector<char> open;  // 'o' or 'a'
  for (;;) {
    if (!open.empty()) {
      auto more = open.back() == 'o' ? r.NextKey(key) : r.NextElement();
      if (!more) return fail(more.error());
      if (!*more) {
        out += open.back() == 'o' ? "}" : "]";
        open.pop_back();
        // Closing the outermost container ends the document. Otherwise the loop goes back to ask
        // the parent, because a closed container was itself one of the parent's values.
        if (open.empty()) break;
        continue;
      }
      if (open.back() == 'o') out += "k:" + key + " ";
    }
    switch (r.Peek()) {
      case Kind::Object:
        if (auto e = r.BeginObject(); !e.ok()) return fail(e);
        out += "{";
        open.push_back('o');
        continue;
      case Kind::Array:
        if (auto e = r.BeginArray(); !e.ok()) return fail(e);
        out += "[";
        open.push_back('a');
        continue;
      case Kind::String: {
        auto v = r.ReadString();
        if (!v) return fail(v.error());
        out += "s:" + *v + " ";
        break;
      }
      case Kind::Number: {
        auto v = r.ReadNumber();
        if (!v) return fail(v.error());
        out += "n:" + std::string(*v) + " ";
        break;
      }
      // Booleans and null end up here, and so does whatever else Peek did not class above, in
      // which case SkipValue supplies the error.
      default: {
        auto v = r.SkipValue();
        if (!v) return fail(v.error());
        out += "v:" + std::string(*v) + " ";
      }
    }
    // A scalar at the top level has no container to close, so the document ends after it.
    if (open.empty()) break;
  }
  if (auto e = r.Finish(); !e.ok()) return fail(e);
  return out;
}

// A document read through a source that hands out a few bytes at a time, over
// windows down to one byte, reads exactly as the whole text does: no value is
// cut where a window ends (numbers, escapes, UTF-8), and errors stay the same.
TEST(JsonRead, StreamedReadsAsText) {
  const std::string docs[] = {
      R"( {"id":"snapshot-1","files":[{"p":"a/\u00e9\ud83d\ude00 b","n":1234567890123,"x":-1.5e-7},)"
      R"({"p":"\u65e5\u672c \" \\","n":0,"t":true,"f":false,"z":null,"e":{},"l":[]}],"size":987654321}  )",
      "[\"\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\", 12345678901234567890, [[[]]], {\"k\":[1,2,3]}]",
      R"({"a":[1,2,)",          // cut short
      R"({"a":12.})",           // bad number
      R"({"a":"x"} trailing)",  // junk after the value
  };
  for (const auto& doc : docs) {
    Reader whole(doc);
    const std::string want = Dump(whole);
    for (size_t window : {1, 2, 3, 5, 8, 64}) {
      for (size_t chunk : {1, 2, 7, 4096}) {
        // The position belongs to one reader and starts again at zero for each combination.
        size_t at = 0;
        Reader r(
            [&](char* buf, size_t n) -> Result<size_t> {
              // The copy is limited by the buffer, the chunk size and what is left of the text. At
              // the end k is 0, which tells the reader that the source is finished.
              size_t k = std::min({n, chunk, doc.size() - at});
              std::memcpy(buf, doc.data() + at, k);
              at += k;
              return k;
            },
            window);
        EXPECT_EQ(Dump(r), want) << "window " << window << " chunk " << chunk << " doc " << doc;
      }
    }
  }
}

TEST(JsonRead, StreamedSourceErrorIsReported) {
  bool first = true;
  Reader r([&](char* buf, size_t n) -> Result<size_t> {
    if (!first) return Fail(Error::New("read manifest: disk gone"));
    first = false;
    std::memcpy(buf, "[1,", std::min<size_t>(n, 3));
    return std::min<size_t>(n, 3);
  });
  // The element read before the failure is still delivered, and the source's own message appears
  // instead of a complaint about input ending early. The two blanks are the one after the number
  // and the one before the error mark.
  EXPECT_EQ(Dump(r), "[n:1  !read manifest: disk gone");
}

}  // namespace
}  // namespace kb::json
