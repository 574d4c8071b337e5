/*
 * Checks the script text that settles a page's request and its way to the page. reply_script
 * writes a native._resolve call with the request id, a success flag and a value: a success text
 * goes in as it is, a failure text becomes a quoted and escaped string. resolve_request hands such
 * a script to the emitter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge.hpp"
#include "json/text_reader.hpp"

namespace velocanto::ipc {
namespace {

TEST(ReplyScript, SettlesTheRequestWithItsNumber) {
  struct Case {
    std::uint64_t id;
    CommandResult result;
    std::string script;
  };
  const std::vector<Case> cases = {
      {5, CommandResult::success("null"), "native._resolve(5,true,null)"},
      {12, CommandResult::success("false"), "native._resolve(12,true,false)"},
      {0, CommandResult::success("[1,2,3]"), "native._resolve(0,true,[1,2,3])"},
      {18446744073709551615ull, CommandResult::success("{\"a\": 1}"),
       "native._resolve(18446744073709551615,true,{\"a\": 1})"},
      {3, CommandResult::failure(""), "native._resolve(3,false,\"\")"},
      {4, CommandResult::failure("Unknown command: x"), "native._resolve(4,false,\"Unknown command: x\")"},
      {7, CommandResult::failure("a\"b\\c\nd\x01\x7f/\xc3\xa9"),
       "native._resolve(7,false,\"a\\\"b\\\\c\\nd\\u0001\x7f/\xc3\xa9\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(reply_script(c.id, c.result), c.script);
  }
}

TEST(ReplyScript, FailureTextsReadBackUnchanged) {
  std::string every_control;
  // Covers 0x01 to 0x1f, 31 characters; zero is left out.
  for (int byte = 1; byte < 0x20; ++byte) every_control.push_back(static_cast<char>(byte));
  for (const std::string& text : {std::string("quote \" backslash \\ end"), every_control,
                                  std::string("line\nfeed\r\ttab \xe2\x80\xa8 sep"), std::string()}) {
    const std::string script = reply_script(1, CommandResult::failure(text));
    const std::string prefix = "native._resolve(1,false,";
    // An assertion, because the cut below relies on the prefix being there.
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    // Drops the prefix and the closing parenthesis, leaving the string literal; for an empty text
    // that is just two quotes.
    const auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    auto read_back = json::parse_json(literal);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(read_back->get<std::string>(), text);
  }
}

TEST(ResolveRequest, PostsTheReplyToThePage) {
  testing::Bridge bridge;
  // Called on the test's own thread, and the script is recorded before the call returns, so no
  // wait is needed.
  resolve_request(*bridge.state->emitter, 18446744073709551615ull, CommandResult::success("null"));
  resolve_request(*bridge.state->emitter, 0, CommandResult::failure("no"));
  EXPECT_EQ(testing::timeline().entries(),
            (std::vector<std::string>{"script native._resolve(18446744073709551615,true,null)",
                                      "script native._resolve(0,false,\"no\")"}));
}

}  // namespace
}  // namespace velocanto::ipc
