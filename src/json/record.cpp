/*
 * Converts single JSON values to the C++ types of record fields, returning a failure text on a
 * mismatch. The readers test the JSON type before calling get, which would otherwise throw for a
 * wrong type. The two sequence readers go element by element and stop at the first one that does
 * not fit, dropping what they have gathered.
 */
#include "json/record.hpp"

namespace velocanto::json {

Expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return unexpected(invalid_type(describe(value), kExpectString));
  return value.get<std::string>();
}

Expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return unexpected(invalid_type(describe(value), kExpectBoolean));
  return value.get<bool>();
}

Expected<std::optional<std::vector<std::string>>, std::string> read_optional_texts(const Json& value) {
  // No value at all, which callers can tell from the empty list that [] gives.
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return unexpected(invalid_type(describe(value), kExpectSequence));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& element : value.get_ref<const Json::array_t&>()) {
    auto text = read_text(element);
    if (!text) return unexpected(std::move(text).error());
    texts.push_back(std::move(text).value());
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

Expected<std::vector<std::uint8_t>, std::string> read_bytes(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(describe(value), kExpectSequence));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& element : value.get_ref<const Json::array_t&>()) {
    // is_number_integer is true for unsigned numbers too, so this test comes first and a number is
    // read in the form it is stored in.
    if (element.is_number_unsigned()) {
      const auto number = element.get<std::uint64_t>();
      if (number > 255) return unexpected(invalid_value(describe(element), kExpectByte));
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else if (element.is_number_integer()) {
      const auto number = element.get<std::int64_t>();
      if (number < 0 || number > 255) return unexpected(invalid_value(describe(element), kExpectByte));
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else {
      // Numbers in floating-point form end here as well, so 1.0 is refused although its value is
      // whole.
      return unexpected(invalid_type(describe(element), kExpectByte));
    }
  }
  return bytes;
}

}  // namespace velocanto::json
