/*
 * Fixes the behaviour of the JSON layer down to the byte: what the writer emits, what the parser
 * accepts, and how syntax errors are worded and placed. Several tests are tables of input and
 * expected text walked by one loop. parse_error reduces a parse to a single string, so accepted
 * and refused input are compared in the same way. The tests share no state.
 */
#include <gtest/gtest.h>

#include "tindrell/json.hpp"

using namespace tindrell;

namespace {

// Success becomes a fixed marker, so error() is read only when there is an error, and text that
// parses unexpectedly shows up as an ordinary mismatch.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("<ok>") : r.error();
}

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

} // namespace

TEST(JsonWriter, EscapesExactly) {
  // The explicit length 3 in the control-character row is needed: built from the literal alone,
  // the string would end at its leading NUL and be empty. The slash, 0x7f and the UTF-8 bytes come
  // out unescaped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto &c : cases) {
    std::string out;
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, PrettyMatchesTwoSpaceLayout) {
  // Passing true selects the indented layout, in which empty arrays and objects still stay on one
  // line.
  json::Writer w(true);
  w.begin_object().key("a").u64(1).key("list").begin_array().i64(-2).string("x").end_array();
  w.key("empty").begin_array().end_array().key("obj").begin_object().end_object().key("n").null().end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"list\": [\n    -2,\n    \"x\"\n  ],\n  \"empty\": [],\n  \"obj\": {},\n"
                     "  \"n\": null\n}");
}

// A parsed file written back keeps every value as it was read: a fraction
// stays a fraction, integers keep their sign, unknown keys their order
// unless sorting is asked for.
TEST(JsonWriteValue, WritesBackWhatWasRead) {
  struct Case {
    const char *text;
    bool sorted;
    const char *written;
  };
  // Sorting reaches nested objects, so the keys under "z" come out as x, y, while array elements
  // keep their places. 2.0 keeps its ".0", without which it would read back as an integer.
  const Case cases[] = {
      {R"({"b":1.5,"a":-3})", false, R"({"b":1.5,"a":-3})"},
      {R"({"b":1.5,"a":-3})", true, R"({"a":-3,"b":1.5})"},
      {R"([2.0,1e300,-0.25,18446744073709551615])", false, R"([2.0,1e+300,-0.25,18446744073709551615])"},
      {R"({"z":{"y":null,"x":[true,{}]},"a":"q\""})", true, R"({"a":"q\"","z":{"x":[true,{}],"y":null}})"},
  };
  for (const Case &c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    json::Writer w;
    json::write_value(w, doc->root, c.sorted);
    EXPECT_EQ(w.str(), c.written) << c.text;
  }
}

TEST(JsonParse, SyntaxErrorsNameCauseAndPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, DepthLimitCountsOutermostAndSkippedValues) {
  EXPECT_EQ(parse_error(nested(127)), "<ok>");
  // The failure is placed at the 128th opening bracket, the first one too deep.
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Inside an object, under a key no reader knows.
  std::string skipped = "{\"unknown\":" + nested(126) + "}";
  EXPECT_EQ(parse_error(skipped), "<ok>");
  skipped = "{\"unknown\":" + nested(127) + "}";
  // The object is one level, so 127 arrays make 128. The text before the first bracket is 11 bytes
  // long, which puts the 127th bracket at column 11 + 127 = 138.
  EXPECT_EQ(parse_error(skipped), "recursion limit exceeded at line 1 column 138");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // Gives the position of the variant alternative that holds the number; 4 is the floating-point
  // one.
  auto kind = [](std::string_view text) { return json::parse(text).value().root.data.index(); };
  // std::get throws if another alternative is held, so this line and the next check the kind
  // together with the value.
  EXPECT_EQ(std::get<std::uint64_t>(json::parse("18446744073709551615").value().root.data), 18446744073709551615ull);
  EXPECT_EQ(std::get<std::int64_t>(json::parse("-9223372036854775808").value().root.data), INT64_MIN);
  EXPECT_EQ(kind("18446744073709551616"), 4u); // beyond 64 bits: a float, as the reference reader does
  // An integer has no negative zero, so only a float can keep the sign.
  EXPECT_EQ(kind("-0"), 4u);
  EXPECT_EQ(kind("5.0"), 4u);
  EXPECT_EQ(kind("5e0"), 4u);
}

TEST(JsonParse, UnicodeEscapes) {
  // The two surrogates join to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  auto s = json::parse(R"("\u00e9\ud83d\ude00\/")").value().root;
  EXPECT_EQ(*s.string(), "\xc3\xa9\xf0\x9f\x98\x80/");
}

TEST(JsonDescribe, NamesValuesAsUsersSeeThem) {
  // Floats are spelled out here without an exponent, unlike the 1e+300 of write_value. 2^64 shows
  // the shortest digits that identify the double, filled up with zeros.
  struct Case {
    const char *text, *described;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"5.0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {"1.5e3", "floating point `1500.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(json::describe(json::parse(c.text).value().root), c.described) << c.text;
}
