// Reading records from JSON values: null counts as an empty object; an object is read in ascending key order,
// the first value that does not fit failing at once and missing required fields (first in field order) after; an
// array is read positionally; anything else is the wrong type. Failure texts carry no position.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/describe.hpp"
#include "runtime/expected.hpp"

namespace velocanto::json {

// Field readers by type.
Expected<std::string, std::string> read_text(const Json& value);
Expected<bool, std::string> read_bool(const Json& value);
// Null is none; otherwise a sequence of texts.
Expected<std::optional<std::vector<std::string>>, std::string> read_optional_texts(const Json& value);
// A sequence of integers from 0 to 255.
Expected<std::vector<std::uint8_t>, std::string> read_bytes(const Json& value);

template <class T>
struct FieldSpec {
  std::string_view key;
  bool required;
  // Reads `value` into its field of `record`; the failure text, or none.
  std::optional<std::string> (*read)(const Json& value, T& record);
};

template <class T>
struct RecordSpec {
  std::string_view description;  // "struct DeviceArgs"
  std::string_view positional;   // "struct DeviceArgs with 1 element"; unused when no field is required
  std::span<const FieldSpec<T>> fields;
};

// Moves a field reader's value into `field`.
template <class V>
std::optional<std::string> store(Expected<V, std::string> read, V& field) {
  if (!read) return std::move(read).error();
  field = std::move(read).value();
  return std::nullopt;
}

template <class T>
Expected<T, std::string> read_record(const Json& value, const RecordSpec<T>& spec) {
  T record{};
  const auto fields = spec.fields;
  if (value.is_null() || value.is_object()) {
    std::vector<bool> given(fields.size(), false);
    if (value.is_object()) {
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key != key) continue;
          if (auto failure = fields[i].read(member, record)) return unexpected(std::move(*failure));
          given[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !given[i]) return unexpected(missing_field(fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements.size()) {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].required) return unexpected(invalid_length(elements.size(), spec.positional));
        }
        break;  // trailing optional fields left out
      }
      if (auto failure = fields[i].read(elements[i], record)) return unexpected(std::move(*failure));
    }
    if (elements.size() > fields.size()) return unexpected(invalid_length(elements.size(), kExpectFewer));
    return record;
  }
  return unexpected(invalid_type(describe(value), spec.description));
}

}  // namespace velocanto::json
