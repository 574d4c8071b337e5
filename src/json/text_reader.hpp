// A recursive-descent reader of JSON text into nlohmann::json values that knows where it is, so that every failure
// can end with " at line {} column {}".
//
// Positions are 1-based lines and byte columns of the last byte read: for a syntax error the offending byte counts
// as read; at the end of the text the last byte is; a failure found after a value (a wrong type, a missing field)
// names the value's last byte. Nesting is bounded at kMaxDepth levels, strings must be valid UTF-8 and \u escapes
// must pair their surrogates.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/expected.hpp"

namespace velocanto::json {

using Json = nlohmann::json;

// A failure of TextReader, its position already appended. Thrown inside the readers only; the public entry points
// return it as a value.
struct TextError {
  std::string text;
};

class TextReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or none at the end of the text.
  std::optional<char> peek_token();
  // The value at the next token. `depth` is the nesting level of an array or object that starts there (1 for the
  // outermost value).
  Json read_value(int depth);

  // Consumes `open` ('[' or '{', the next token) at nesting level `depth`. False when the container is empty (its
  // closing bracket is consumed as well).
  bool enter(char open, int depth);
  // An object's next key: a string token.
  std::string read_key();
  void read_colon();
  // After an element: true after a ',', false after `close` (consumed).
  bool next_element(char close);
  // Only white space may follow.
  void expect_end();

  [[noreturn]] void fail_here(std::string_view message) const;
  [[noreturn]] void fail_next(std::string_view message) const;
  [[noreturn]] void fail_eof(std::string_view message) const;

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws();
  Json read_object(int depth);
  Json read_array(int depth);
  std::string read_string();
  void read_escape(std::string& out);
  unsigned read_hex4();
  Json read_number();
  void read_literal(std::string_view literal);
  [[noreturn]] void fail_through(std::size_t end, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;  // the next byte to read
};

// Exactly one JSON value, optionally surrounded by white space.
Expected<Json, std::string> parse_json(std::string_view text);

}  // namespace velocanto::json
