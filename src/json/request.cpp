/*
 * Reads the posted text member by member into a Request, without building a JSON tree of the whole
 * first, so a repeated member is noticed and failures carry the reader's position. read_request
 * picks the object or array form by the first token and then requires the text to end. The helpers
 * fail by throwing TextError through the reader; read_request catches it and returns its text.
 */
#include "json/request.hpp"

#include <optional>

#include "json/describe.hpp"
#include "json/text_reader.hpp"

namespace velocanto::json {

namespace {

// Members of the request sit one level below it.
constexpr int kMemberDepth = 2;

std::uint64_t read_id(TextReader& reader) {
  const Json value = reader.read_value(kMemberDepth);
  // The reader stores numbers without a minus sign as unsigned, so a valid id such as 7 returns
  // here.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    // -5 is an integer out of range, hence an invalid value; "5" and 5.0 get the type failure
    // below.
    reader.fail_here(invalid_value(describe(value), kExpectU64));
  }
  reader.fail_here(invalid_type(describe(value), kExpectU64));
}

std::string read_cmd(TextReader& reader) {
  Json value = reader.read_value(kMemberDepth);
  if (!value.is_string()) reader.fail_here(invalid_type(describe(value), kExpectString));
  return std::move(value.get_ref<Json::string_t&>());
}

Request read_object_form(TextReader& reader) {
  std::optional<std::uint64_t> id;
  std::optional<std::string> cmd;
  // A given `args` may be null, so its value cannot show whether it was seen.
  bool has_args = false;
  Request request;
  if (reader.enter('{', 1)) {
    do {
      const std::string key = reader.read_key();
      // Tested before the value is read, so the failure position is the end of the repeated key.
      const bool duplicate = (key == "id" && id) || (key == "cmd" && cmd) || (key == "args" && has_args);
      if (duplicate) reader.fail_here(duplicate_field(key));
      reader.read_colon();
      if (key == "id") {
        id = read_id(reader);
      } else if (key == "cmd") {
        cmd = read_cmd(reader);
      } else if (key == "args") {
        request.args = reader.read_value(kMemberDepth);
        has_args = true;
      } else {
        // Malformed content here still fails the request.
        reader.read_value(kMemberDepth);  // other members are read and dropped
      }
    } while (reader.next_element('}'));
  }
  // Only known once the object is closed; with both missing, id is the one reported.
  if (!id) reader.fail_here(missing_field("id"));
  if (!cmd) reader.fail_here(missing_field("cmd"));
  request.id = *id;
  request.cmd = std::move(*cmd);
  return request;
}

Request read_array_form(TextReader& reader) {
  Request request;
  std::size_t count = 0;
  if (reader.enter('[', 1)) {
    do {
      switch (count) {
        case 0:
          request.id = read_id(reader);
          break;
        case 1:
          request.cmd = read_cmd(reader);
          break;
        case 2:
          request.args = reader.read_value(kMemberDepth);
          break;
        default:
          // [1,"a",null,4,5] counts to 5 and fails with "invalid length 5, expected fewer elements
          // in array".
          reader.read_value(kMemberDepth);  // counted for the failure below
      }
      ++count;
    } while (reader.next_element(']'));
  }
  // [7] fails here, while [7,"x"] passes and leaves args null.
  if (count < 2) reader.fail_here(invalid_length(count, kRequestPositional));
  if (count > 3) reader.fail_here(invalid_length(count, kExpectFewer));
  return request;
}

}  // namespace

Expected<Request, std::string> read_request(std::string_view text) {
  try {
    TextReader reader(text);
    const auto next = reader.peek_token();
    if (!next) reader.fail_eof("EOF while parsing a value");
    Request request;
    if (*next == '{') {
      request = read_object_form(reader);
    } else if (*next == '[') {
      request = read_array_form(reader);
    } else {
      // The value is read in full first, so a syntax error such as `tru` is reported ahead of the
      // wrong type.
      const Json value = reader.read_value(1);
      reader.fail_here(invalid_type(describe(value), kRequestDescription));
    }
    // Only white space may follow a complete request.
    reader.expect_end();
    return request;
  } catch (TextError& error) {
    return unexpected(std::move(error.text));
  }
}

}  // namespace velocanto::json
