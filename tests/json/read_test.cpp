/*
 * Tests json::read<T> through a sample record whose Schema covers every field kind: string, u64,
 * boolean, optional string and a list of nested records. A record is read either as an object with
 * keys in any order or as an array in the order of the Schema's fields, and every refusal carries
 * an exact message ending in a line and column. error_of runs the reader and turns any refusal
 * into its text, so the tables compare messages directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.hpp"

// A record with one field of every kind, so the reader's rules are tested once here and
// the records built on it only need their own tables.
namespace tarno {
namespace {

// Nested record, read from an object or from a two-element array of label, then n.
struct Item {
  std::string label;
  uint64_t n = 0;
  bool operator==(const Item&) const = default;
};

// Every field is required except note, which may be null or absent; a missing field is reported at
// the record's closing character.
struct Sample {
  std::string s;
  uint64_t n = 0;
  bool b = false;
  std::optional<std::string> note;
  std::vector<Item> items;
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct json::Schema<Item> {
  // expected names the record in type errors, as in "expected struct Sample", and array_text does
  // the same in length errors of the array form.
  static constexpr std::string_view expected = "struct Item";
  static constexpr std::string_view array_text = "struct Item with 2 elements";
  // The order of the fields is the order of the array form: ["b",8] reads as label "b" and n 8.
  static constexpr auto fields = std::make_tuple(field("label", &Item::label), field("n", &Item::n));
};

template <>
struct json::Schema<Sample> {
  static constexpr std::string_view expected = "struct Sample";
  static constexpr std::string_view array_text = "struct Sample with 5 elements";
  // Array order follows this tuple: ["x",1,true,null,[]] fills s, n, b, note and items.
  static constexpr auto fields =
      std::make_tuple(field("s", &Sample::s), field("n", &Sample::n), field("b", &Sample::b),
                      field("note", &Sample::note), field("items", &Sample::items));
};

namespace {

// Returns "accepted" when the text is read, otherwise the error text, and checks along the way
// that every refusal is of the invalid_data kind.
std::string error_of(std::string_view text) {
  auto r = json::read<Sample>(text);
  if (r.ok()) return "accepted";
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
  return r.error().text;
}

// A complete set of fields, 45 characters long, so "{" + kBase + "}" ends at column 47 and the
// positions below can be counted from it.
const std::string kBase = R"("s":"x","n":1,"b":true,"note":null,"items":[])";

// The repeated unknown key "x" shows that only known fields are checked for duplicates, and the
// white-space case leaves out note.
TEST(JsonRead, AcceptsBothFormsAnyKeyOrderAndSkipsUnknownKeys) {
  const Sample want{"x", 1, true, std::nullopt, {}};
  const std::vector<std::string> texts = {
      "{" + kBase + "}",
      R"({"items":[],"note":null,"b":true,"n":1,"s":"x"})",
      R"( 	
{"s" : "x" , "n" : 1 , "b" : true , "items" : [ ] } 
)",  // white space around everything; absent optional
      R"({"extra":{"a":[1,{"b":null}],"c":"\u00e9"},"s":"x","n":1,"b":true,"x":[],"x":2,"items":[]})",
      R"(["x",1,true,null,[]])",
  };
  for (const auto& t : texts) {
    auto r = json::read<Sample>(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().text;
    EXPECT_EQ(*r, want) << t;
  }
}

TEST(JsonRead, NestedRecordsInEitherForm) {
  // The items list mixes both forms.
  auto r = json::read<Sample>(R"({"s":"","n":0,"b":false,"note":"hi","items":[{"n":7,"label":"a"},["b",8]]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->note, "hi");
  EXPECT_EQ(r->items, (std::vector<Item>{{"a", 7}, {"b", 8}}));
}

TEST(JsonRead, StringsAndEscapes) {
  struct Case {
    std::string json;
    std::string value;
  };
  // The escaped NUL is kept inside the string, so its expected value needs the explicit length 3.
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xF0\x9F\x98\x80\x7F"},  // raw UTF-8 and DEL
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Each string sits as s in an otherwise complete record, so any refusal comes from the string
    // itself.
    auto r = json::read<Sample>(R"({"n":1,"b":true,"items":[],"s":)" + c.json + "}");
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text;
    EXPECT_EQ(r->s, c.value) << c.json;
  }
}

TEST(JsonRead, KeysAreMatchedAfterUnescaping) {
  auto r = json::read<Sample>(R"({"\u0073":"x","n":1,"b":true,"items":[]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->s, "x");
  // ... and exactly, case included: "S" is an unknown key, so "s" is missing.
  EXPECT_EQ(error_of(R"({"S":"x","n":1,"b":true,"items":[]})"), "missing field `s` at line 1 column 35");
}

TEST(JsonRead, U64Range) {
  struct Case {
    std::string n;
    std::string result;
  };
  // Only plain non-negative integers up to 18446744073709551615 are u64: one past that is reported
  // as a floating point, as are "-0", "5.0" and "5e0", while "-1" is an integer with the wrong
  // value. "01", "1." and "-" are malformed numbers, and a leading plus does not start any value.
  const std::vector<Case> cases = {
      {"0", "accepted"},
      {"18446744073709551615", "accepted"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid type: floating point `-0`, expected u64"},
      {"5.0", "invalid type: floating point `5.0`, expected u64"},
      {"5e0", "invalid type: floating point `5e0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"[5]", "invalid type: sequence, expected u64"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"-", "invalid number"},
      {"+1", "expected value"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"s":"x","b":true,"items":[],"n":)" + c.n + "}";
    std::string got = error_of(text);
    // Drops the position suffix, which varies with the length of each number.
    got = got.substr(0, got.find(" at line"));
    EXPECT_EQ(got, c.result) << c.n;
  }
  // The largest value also reads back exactly through the array form.
  EXPECT_EQ(json::read<Sample>(R"(["",18446744073709551615,false,null,[]])")->n, UINT64_MAX);
}

// Every refusal with its exact text, position included.
TEST(JsonRead, RefusalsWithExactMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {R"({"s")", "EOF while parsing an object at line 1 column 4"},
      {R"({"s":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"s":"x)", "EOF while parsing a string at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not white space
      {"{} x", "missing field `s` at line 1 column 2"},  // the record is checked before the tail
      {"{" + kBase + "} x", "trailing characters at line 1 column 49"},
      {"{" + kBase + "}{}", "trailing characters at line 1 column 48"},
      {"{" + kBase + ",}", "trailing comma at line 1 column 48"},
      {R"({"s":"x",,})", "key must be a string at line 1 column 10"},
      {R"({"s" "x"})", "expected `:` at line 1 column 6"},
      {R"({"s":"x" "n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"s":"x","n":1,"s":"x"})", "duplicate field `s` at line 1 column 18"},
      {R"({"s":"x","n":1,"b":true})", "missing field `items` at line 1 column 24"},
      {R"({"items":[]})", "missing field `s` at line 1 column 12"},
      {R"(["x",1,true,null])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 17"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["x",1,true,null,[],1])", "trailing characters at line 1 column 21"},
      {R"(["x",1,true,null,[],])", "trailing comma at line 1 column 21"},
      {R"(["x",1,true,null,],[]])", "trailing comma at line 1 column 18"},
      {R"(["x" 1])", "expected `,` or `]` at line 1 column 6"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"s":null,"n":1})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"s":"x","b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"s":"x","b":nul})", "expected value at line 1 column 17"},
      {R"({"s":"x","items":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"s":"x","items":[1]})", "invalid type: integer `1`, expected struct Item at line 1 column 19"},
      {R"({"s":"x","items":[["a"]]})", "invalid length 1, expected struct Item with 2 elements at line 1 column 23"},
      {R"({"s":"x","items":[{"label":"a","n":1},]})", "trailing comma at line 1 column 39"},
      {R"({"s":"x","note":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      // Strings: raw control characters, bad UTF-8, bad escapes, lone surrogates.
      {"{\"s\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"s\":\"a\xC3\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"s\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 7"},          // overlong
      {"{\"s\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},      // raw surrogate
      {"{\"s\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 7"},  // above U+10FFFF
      {R"({"s":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"s":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"s":"\ud83d"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"s":"\ud83dx"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"s":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"s":"\ude00"})", "lone trailing surrogate in hex escape at line 1 column 12"},
      // Skipped values are still checked strictly.
      {R"({"z":[1,],"s":"x"})", "trailing comma at line 1 column 9"},
      {R"({"z":{"a":1,},"s":"x"})", "trailing comma at line 1 column 13"},
      {R"({"z":{"a"},"s":"x"})", "expected `:` at line 1 column 10"},
      {R"({"z":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"z":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"z":[1})", "expected `,` or `]` at line 1 column 8"},
      {R"({"z":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"z":'a'})", "expected value at line 1 column 6"},
      {R"({"z":tru})", "expected value at line 1 column 9"},
      {R"({"z":[[[)", "EOF while parsing a value at line 1 column 8"},
      {R"({"z":[[]])", "EOF while parsing an object at line 1 column 9"},
      {"{\"z\":1 /* c */}", "expected `,` or `}` at line 1 column 8"},
      {"{\n\"s\":\"x\",\n\"n\":-2}", "invalid value: integer `-2`, expected u64 at line 3 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// A repeated key is refused as soon as the key itself has been read, before its colon,
// as the reference reader does.
TEST(JsonRead, DuplicateFieldIsReportedAtTheEndOfItsKey) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"s":"x","s":"x"})", "duplicate field `s` at line 1 column 12"},
      {R"({"s":"x", "s" : "y"})", "duplicate field `s` at line 1 column 13"},
      {"{\"s\":\"x\",\n  \"s\":\"y\"}", "duplicate field `s` at line 2 column 5"},
      {R"({"s":"x","\u0073":"y"})", "duplicate field `s` at line 1 column 17"},
      {R"({"s":"x","n":1,"b":true,"items":[{"label":"a","label":"b","n":1}]})",
       "duplicate field `label` at line 1 column 53"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(JsonRead, DeeplyNestedSkippedValuesNeedNoStack) {
  // 2^20 opening brackets: a reader that recursed once per level would need about a million nested
  // calls.
  const size_t depth = 1 << 20;
  std::string deep = R"({"z":)" + std::string(depth, '[') + std::string(depth, ']') + "," + kBase + "}";
  auto r = json::read<Sample>(deep);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->s, "x");

  // Unclosed, and objects inside arrays: refused, still without recursion.
  std::string open = R"({"z":)";
  // 131072 repetitions of an array holding an object with one key; the text ends right after a
  // colon, so a value is still expected.
  for (size_t i = 0; i < depth / 8; ++i) open += R"([{"k":)";
  // Only the message prefix is compared, since the column runs into the hundreds of thousands.
  EXPECT_EQ(error_of(open).substr(0, 25), "EOF while parsing a value");
  // One closing bracket against 2^20 opening ones leaves the outer lists unfinished.
  EXPECT_EQ(error_of(R"({"z":)" + std::string(depth, '[') + "]").substr(0, 24), "EOF while parsing a list");
}

}  // namespace
}  // namespace tarno
