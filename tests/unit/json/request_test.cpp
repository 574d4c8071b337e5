/*
 * Drives read_request over request texts and compares the outcome with fixed tables: either the
 * exact error text with its line and column, or the id, the command and the arguments as a compact
 * dump. Both accepted forms are covered, the object with named members and the array with
 * positional ones. The last test builds its bodies instead of listing them, to find the exact
 * nesting level at which reading stops. Since error texts are compared whole, a change in wording
 * or in column counting shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/request.hpp"

namespace velocanto::json {
namespace {

TEST(ReadRequest, MalformedBodiesNameTheFailureAndItsPosition) {
  struct Case {
    std::string body;
    std::string failure;
  };
  // Columns tell how far reading had got. In the duplicate `id` case the error is at column 22,
  // the closing quote of the second key, so its value was not read. A missing field is known only
  // at the closing brace: {"id":1} fails at column 8. Arrays of wrong length are read to their end
  // first, so [1,"x",null,4] reports 4 elements at column 14.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {R"("start_scan")", "invalid type: string \"start_scan\", expected struct Request at line 1 column 12"},
      {"42", "invalid type: integer `42`, expected struct Request at line 1 column 2"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct Request at line 1 column 4"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected struct Request at line 1 column 5"},
      {R"({"cmd":"x"})", "missing field `id` at line 1 column 11"},
      {R"({"id":1})", "missing field `cmd` at line 1 column 8"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"args":{}})", "missing field `id` at line 1 column 11"},
      {"[7]", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
      {R"([1,"x",null,4])", "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {R"([1,"x",null,4,[5]])", "invalid length 5, expected fewer elements in array at line 1 column 18"},
      {R"({"id":1,"cmd":"x","id":2})", "duplicate field `id` at line 1 column 22"},
      {R"({"id":1,"cmd":"x","cmd":"y"})", "duplicate field `cmd` at line 1 column 23"},
      {R"({"id":1,"cmd":"x","args":1,"args":2})", "duplicate field `args` at line 1 column 33"},
      {R"({"id":1,"cmd":"x"} x)", "trailing characters at line 1 column 20"},
      {R"({"id":1,"cmd":"x"}{})", "trailing characters at line 1 column 19"},
      {R"({"id":18446744073709551616,"cmd":"x"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 26"},
      {R"({"id":-1,"cmd":"x"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0,"cmd":"x"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":"1","cmd":"x"})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {R"({"id":null,"cmd":"x"})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":1,"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"id":1,"cmd":["x"]})", "invalid type: sequence, expected a string at line 1 column 19"},
      {R"(["1","x"])", "invalid type: string \"1\", expected u64 at line 1 column 4"},
      {R"([1,{}])", "invalid type: map, expected a string at line 1 column 5"},
      {"{\n  \"id\": 1,\n  \"cmd\": 2\n}", "invalid type: integer `2`, expected a string at line 3 column 10"},
      // The first failure in reading order wins: a bad id before a syntax error, a syntax error before a
      // missing field.
      {R"({"id":-1,"cmd":)", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"cmd":"x","z":[1,]})", "trailing comma at line 1 column 19"},
      {R"({"id":1,"cmd":"x","args":{"a":})", "expected value at line 1 column 31"},
      {R"({"id":1,"cmd":"x",})", "trailing comma at line 1 column 19"},
      {R"({"id":1,"cmd":"x")", "EOF while parsing an object at line 1 column 17"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {"{\"id\":1,\"cmd\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = read_request(c.body);
    // The streamed operands are evaluated only when the assertion fails, that is when a request
    // exists, so the dereference is valid there. ASSERT also leaves the test function, so the
    // remaining cases do not run after such a failure.
    ASSERT_FALSE(request) << "read id " << request->id << " cmd " << request->cmd;
    EXPECT_EQ(request.error(), c.failure);
  }
}

TEST(ReadRequest, ReadsBothForms) {
  struct Case {
    std::string body;
    std::uint64_t id;
    std::string cmd;
    // Absent arguments and an explicit null both give "null" here, so the table cannot tell them
    // apart.
    std::string args;  // compact dump
  };
  // Member names match exactly: "idx", "Id" and "cmd " are skipped like other unknown members and
  // do not count as duplicates. A repeated key inside args keeps its last value, while a repeated
  // top-level field is an error. The ids 0 and 18446744073709551615 are the two ends of the
  // unsigned 64-bit range.
  const std::vector<Case> cases = {
      {R"({"id":5,"cmd":"stop_scan","args":{"x":1}})", 5, "stop_scan", R"({"x":1})"},
      {R"({"args":[1],"cmd":"c","id":0})", 0, "c", "[1]"},
      {R"({"id":1,"cmd":"x"})", 1, "x", "null"},
      {R"({"id":1,"cmd":"x","args":null})", 1, "x", "null"},
      {R"({"id":1,"cmd":"stop_scan","extra":[1,2]})", 1, "stop_scan", "null"},
      {R"({"id":1,"cmd":"x","idx":1,"Id":2,"cmd ":3})", 1, "x", "null"},
      {R"([7,"is_fullscreen"])", 7, "is_fullscreen", "null"},
      {R"([7,"set_fullscreen",[true]])", 7, "set_fullscreen", "[true]"},
      {"\n { \"id\" : 18446744073709551615 , \"cmd\" : \"\" } \r\n", 18446744073709551615ull, "", "null"},
      {R"({"id":2,"cmd":"x","args":{"deviceId":"A","deviceId":"B"}})", 2, "x", R"({"deviceId":"B"})"},
      {R"({"id":3,"cmd":"caf\u00e9\ud83d\ude00"})", 3, "caf\xc3\xa9\xf0\x9f\x98\x80", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = read_request(c.body);
    // Must come before the member checks below, because a failed read has no request to look into.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->cmd, c.cmd);
    EXPECT_EQ(request->args.dump(), c.args);
  }
}

TEST(ReadRequest, ArgumentsNestUpToTheBound) {
  // The request is level 1, its args level 2: 127 nested arrays inside args reach level 128.
  const auto body = [](int levels) {
    return R"({"id":1,"cmd":"x","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // Only success matters here; the failing call below adds a single level to show that 127 is the
  // last depth allowed.
  EXPECT_TRUE(read_request(body(127)));
  auto too_deep = read_request(body(128));
  ASSERT_FALSE(too_deep);
  // The text before the brackets is 25 characters long, so the 128th bracket, which would open
  // level 129, is at 25 + 128 = 153.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded (more than 128 levels) at line 1 column 153");
  // Ignored members are bounded alike.
  auto ignored = read_request(R"({"z":)" + std::string(100'000, '{'));
  ASSERT_FALSE(ignored);
  // Braces alone never reach the depth bound: the second one stands where a key is required, at
  // column 7, and fails there.
  EXPECT_EQ(ignored.error(), "key must be a string at line 1 column 7");
  auto ignored_arrays = read_request(R"({"z":)" + std::string(100'000, '['));
  ASSERT_FALSE(ignored_arrays);
  // Arrays do reach it. Five characters precede them and the enclosing object is level 1, so the
  // 128th bracket fails at 5 + 128 = 133.
  EXPECT_EQ(ignored_arrays.error(), "recursion limit exceeded (more than 128 levels) at line 1 column 133");
}

}  // namespace
}  // namespace velocanto::json
