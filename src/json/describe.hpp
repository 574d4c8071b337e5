// How reading failures name what they found and what they expected.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velocanto::json {

using Json = nlohmann::json;

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// Shortest form that reads back as the same number, with a fraction part for whole numbers ("2.0").
std::string describe_float(double value);
// "string " and the text in double quotes; quote, backslash, tab, carriage return and line feed escaped.
std::string describe_string(std::string_view text);
// `text` in double quotes for diagnostics: the quote and the backslash escaped, tab, carriage return and line feed as
// \t \r \n, other control bytes and DEL as \u{hex}.
std::string debug_quote(std::string_view text);

// The failure texts of record reading.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// Expected texts shared by the readers.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectByte = "u8";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectFewer = "fewer elements in array";

}  // namespace velocanto::json
