/*
 * Checks the JSON parser and the functions that put values into words for error messages. Parser
 * tests feed it text and look at either the exact failure with its position or the kind and
 * content of the parsed value. The describe tests start from values instead and compare the
 * wording. The final test joins both halves by parsing the number that describe_float printed and
 * expecting the identical double back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/describe.hpp"
#include "json/text_reader.hpp"

namespace velocanto::json {
namespace {

// Folds both outcomes into one string. The "ok: " prefix makes an unexpected success differ from
// each expected error and shows what was parsed.
std::string failure_of(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? "ok: " + parsed->dump() : parsed.error();
}

TEST(ParseJson, SyntaxErrorsNameWhatAndWhere) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"--1", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1E400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83dx\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\x80\"", "invalid UTF-8 in string at line 1 column 2"},        // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},    // an encoded surrogate
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},        // cut short
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},               // a byte order mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of(c.text), c.failure);
  }
}

TEST(ParseJson, NumbersKeepTheirKind) {
  auto unsigned_max = parse_json("18446744073709551615");
  ASSERT_TRUE(unsigned_max);
  EXPECT_TRUE(unsigned_max->is_number_unsigned());
  EXPECT_EQ(unsigned_max->get<std::uint64_t>(), 18446744073709551615ull);

  // This is 2^64, one more than the unsigned maximum, so it becomes floating point instead of
  // wrapping or failing.
  auto above = parse_json("18446744073709551616");
  ASSERT_TRUE(above);
  EXPECT_TRUE(above->is_number_float());

  auto signed_min = parse_json("-9223372036854775808");
  ASSERT_TRUE(signed_min);
  // is_number_integer is also true for unsigned values, so the second condition is what proves
  // signed storage.
  EXPECT_TRUE(signed_min->is_number_integer() && !signed_min->is_number_unsigned());
  EXPECT_EQ(signed_min->get<std::int64_t>(), INT64_MIN);

  // One below the signed minimum falls back to floating point, as the value above the unsigned
  // maximum does.
  auto below = parse_json("-9223372036854775809");
  ASSERT_TRUE(below);
  EXPECT_TRUE(below->is_number_float());

  auto zero = parse_json("0");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->is_number_unsigned());

  // Integers have no negative zero, so "-0" has to become floating point to keep its sign.
  auto negative_zero = parse_json("-0");
  ASSERT_TRUE(negative_zero);
  ASSERT_TRUE(negative_zero->is_number_float());
  // signbit is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));

  // A fraction or an exponent makes the number floating point even when its value is whole, as in
  // 2.0 or 1e2.
  for (const char* text : {"2.0", "1e2", "1E+2", "5e-1", "-1.25e-3"}) {
    SCOPED_TRACE(text);
    auto number = parse_json(text);
    ASSERT_TRUE(number);
    EXPECT_TRUE(number->is_number_float());
  }
  // Too small for a double, this rounds to zero, unlike 1E400, which is rejected as out of range.
  auto tiny = parse_json("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
  // The exponent itself is too large for a 64-bit integer, yet the result is still a zero that
  // keeps its minus sign.
  auto tiny_fraction = parse_json("-0.0001e-999999999999999999999");
  ASSERT_TRUE(tiny_fraction);
  EXPECT_EQ(tiny_fraction->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(tiny_fraction->get<double>()));
}

TEST(ParseJson, StringsDecodeEscapesAndKeepUtf8) {
  struct Case {
    std::string text;
    std::string value;
  };
  // Raw literals hand the backslashes to the parser, while the plain ones hand it finished bytes.
  // The escaped pair d83d, de00 must join into one four-byte character. The NUL case needs the
  // counted constructor, since a string built from "\0" would be empty. Byte 7f may stand
  // unescaped because the forbidden control range ends at 1F.
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9\"", "\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->get<std::string>(), c.value);
  }
}

TEST(ParseJson, ObjectsKeepTheLastOfARepeatedKeyInByteOrder) {
  auto parsed = parse_json(R"( { "b" : 1, "a" : [true, null], "b" : {"z":2,"Z":3}, "\u00e9": 0 } )");
  ASSERT_TRUE(parsed) << parsed.error();
  // The dump is sorted by byte value: "Z" (5A) precedes "z" (7A), and the accented key, which
  // starts with C3, comes last. The second "b" replaces the first one whole, so the 1 is gone.
  EXPECT_EQ(parsed->dump(), "{\"a\":[true,null],\"b\":{\"Z\":3,\"z\":2},\"\xc3\xa9\":0}");
}

TEST(ParseJson, NestingIsBoundedAt128Levels) {
  // 128 open arrays are the deepest accepted input; one more bracket fails at its own column, 129.
  const std::string deepest_allowed = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(deepest_allowed));

  EXPECT_EQ(failure_of(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded (more than 128 levels) at line 1 column 129");
  std::string objects;
  // The objects are left unclosed because reading stops earlier. Each opening takes 5 characters,
  // so the 129th brace is at 128 * 5 + 1 = 641.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(failure_of(objects), "recursion limit exceeded (more than 128 levels) at line 1 column 641");
  // Far deeper input stops at the bound instead of recursing.
  EXPECT_EQ(failure_of(std::string(1'000'000, '[')),
            "recursion limit exceeded (more than 128 levels) at line 1 column 129");
}

TEST(Describe, NamesEveryKindOfValue) {
  struct Case {
    Json value;
    std::string description;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(std::uint64_t{256}), "integer `256`"},
      {Json(std::int64_t{-1}), "integer `-1`"},
      {Json(5), "integer `5`"},
      {Json(18446744073709551615ull), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(2.0), "floating point `2.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(0.1), "floating point `0.1`"},
      {Json(1e20), "floating point `1.0e+20`"},
      {Json(1.5e-7), "floating point `1.5e-07`"},
      {Json(18446744073709551616.0), "floating point `18446744073709551616.0`"},
      {Json("x"), "string \"x\""},
      {Json(""), "string \"\""},
      {Json("a\"b\\c\td\re\nf"), "string \"a\\\"b\\\\c\\td\\re\\nf\""},
      {Json("\x01\x1f\x7f"), "string \"\\u{1}\\u{1f}\\u{7f}\""},
      {Json("\xc3\xa9"), "string \"\xc3\xa9\""},
      {Json::array(), "sequence"},
      {Json::array({1, 2}), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(describe(c.value), c.description);
  }
}

TEST(Describe, FloatsReadBackAsTheSameNumber) {
  // The list includes the smallest positive double, 5e-324, the largest finite one, and 1/3, which
  // has no finite decimal form, so too few printed digits would show.
  for (const double value : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -2.5}) {
    std::string text = describe_float(value);
    // Cutting the prefix here and the closing backtick below leaves a bare JSON number, for
    // example -2.5.
    text = text.substr(std::string("floating point `").size());
    text.pop_back();
    auto read_back = parse_json(text);
    ASSERT_TRUE(read_back) << text;
    // Exact equality is intended: the printed digits must lead back to the same double, not to a
    // close one.
    EXPECT_EQ(read_back->get<double>(), value) << text;
  }
}

}  // namespace
}  // namespace velocanto::json
