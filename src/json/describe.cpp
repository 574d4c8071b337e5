/*
 * Builds the texts that reading failures carry. describe names a JSON value by its stored type,
 * and the functions at the end set such a name, a length or a key into a fixed sentence. Scalars
 * and strings are shown with their content, while arrays and objects are one word, so nested data
 * is not copied into a message. No state is kept between calls.
 */
#include "json/describe.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace velocanto::json {

std::string describe_float(double value) {
  std::array<char, 64> buffer{};
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // whatever the locale.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc{}) return "floating point `?`";
  std::string digits(buffer.data(), end);
  // "inf" and "nan" have no fraction to keep.
  const bool finite = digits.find_first_of("in") == std::string::npos;
  // The fraction goes before an exponent: "2" becomes "2.0" and "1e+30" becomes "1.0e+30".
  if (finite && digits.find('.') == std::string::npos) {
    const auto exponent = digits.find('e');
    digits.insert(exponent == std::string::npos ? digits.size() : exponent, ".0");
  }
  return fmt::format("floating point `{}`", digits);
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 would be negative and pass the `< 0x20` test
    // below; unsigned, they are copied as they are.
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // Other control bytes would break log lines; write them as escapes too.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view text) { return "string " + debug_quote(text); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read as unsigned, since values above the int64 maximum would turn negative otherwise.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return describe_float(value.get<double>());
    case Json::value_t::string:
      return describe_string(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    // Goes on to the final return. With no default case, a compiler can warn when a value type is
    // not handled.
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

// For a wrong JSON type: 5 as a deviceId gives "invalid type: integer `5`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// For the right type out of range: 256 as a byte gives "invalid value: integer `256`, expected
// u8".
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

}  // namespace velocanto::json
