/*
 * Appends device records to a caller's string as compact JSON and turns UUID texts into ble::Uuid
 * values. The writers only add to the string, so nested objects come from calling them in order on
 * the same `out`. Parsing has two stages: accepted() chooses a reading by text length, and only
 * when it yields nothing does rejection() walk the text again to word the error. The two halves
 * share no state.
 */
#include "bluetooth/records.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace velocanto::bluetooth {

void write_json_string(std::string_view text, std::string& out) { app::append_json_quoted(out, text); }

void write_device_name(bool& has_member, const std::optional<std::string>& name, std::string& out) {
  if (has_member) out.push_back(',');
  has_member = true;
  out += "\"deviceName\":";
  if (name) {
    write_json_string(*name, out);
  } else {
    out += "null";
  }
}

namespace {

// An empty value becomes [], which differs from the null that write_characteristic gives for no
// value at all; the bytes 1 and 255 become [1,255].
void write_bytes(const ble::Bytes& bytes, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A byte has at most three decimal digits, so four characters suffice and to_chars cannot
    // fail. It writes no terminator, hence the append up to `end`.
    std::array<char, 4> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), bytes[i]).ptr;
    out.append(digits.data(), end);
  }
  out.push_back(']');
}

void write_characteristic(const CharacteristicInfo& info, std::string& out) {
  out += "{\"props\":[";
  for (std::size_t i = 0; i < info.props.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(info.props[i], out);
  }
  out += "],\"value\":";
  if (info.value) {
    write_bytes(*info.value, out);
  } else {
    out += "null";
  }
  out.push_back('}');
}

}  // namespace

void write_device_json(const DeviceInfo& info, std::string& out) {
  out += "{\"deviceId\":";
  write_json_string(info.deviceId, out);
  bool has_member = true;
  write_device_name(has_member, info.deviceName, out);
  out += ",\"services\":{";
  bool first_service = true;
  for (const auto& [service, characteristics] : info.services) {
    if (!first_service) out.push_back(',');
    first_service = false;
    write_json_string(service, out);
    out += ":{";
    bool first_characteristic = true;
    for (const auto& [characteristic, details] : characteristics) {
      if (!first_characteristic) out.push_back(',');
      first_characteristic = false;
      write_json_string(characteristic, out);
      out.push_back(':');
      write_characteristic(details, out);
    }
    out.push_back('}');
  }
  out += "}}";
}

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenated = 36;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_urn_prefix(std::string_view text) {
  if (text.size() < kUrnPrefix.size()) return false;
  for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUrnPrefix[i]) return false;
  }
  return true;
}

bool in_braces(std::string_view text) { return text.size() >= 2 && text.front() == '{' && text.back() == '}'; }

// Rewrites 32 bare hex digits to the hyphenated form so that one reader serves both. Hyphens go in
// before input digits 8, 12, 16 and 20, which puts them at output positions 8, 13, 18 and 23.
std::optional<ble::Uuid> from_simple(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string hyphenated;
  hyphenated.reserve(kHyphenated);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
    if (!is_hex(text[i])) return std::nullopt;
    hyphenated.push_back(text[i]);
  }
  return ble::Uuid::from_hyphenated(hyphenated);
}

// The lengths are 32 bare digits, 36 hyphenated, 38 in braces and 45 with the URN prefix. The
// wrapped forms take hyphenated text only: 32 digits in braces make 34 characters and fall to the
// default.
std::optional<ble::Uuid> accepted(std::string_view text) {
  switch (text.size()) {
    case 32:
      return from_simple(text);
    case kHyphenated:
      return ble::Uuid::from_hyphenated(text);
    case kHyphenated + 2:
      if (in_braces(text)) return ble::Uuid::from_hyphenated(text.substr(1, kHyphenated));
      return std::nullopt;
    case kHyphenated + 9:
      if (has_urn_prefix(text)) return ble::Uuid::from_hyphenated(text.substr(kUrnPrefix.size()));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The character that starts at `pos`: a whole UTF-8 sequence, or U+FFFD for a byte that starts none.
std::string_view character_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  } else if (lead >= 0x80) {
    return "\xef\xbf\xbd";
  }
  // A sequence cut short by the end of the text counts as broken. This check must come before the
  // loop, which reads up to text[pos + length - 1].
  if (pos + length > text.size()) return "\xef\xbf\xbd";
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xc0) != 0x80) return "\xef\xbf\xbd";
  }
  return text.substr(pos, length);
}

// Why `text` is no UUID.
std::string rejection(std::string_view text) {
  const std::size_t length = text.size();
  if (length == 0 || length > 45) return fmt::format("invalid length: found {}", length);

  // The examined part, the offset of its first byte from the origin of reported positions, and whether it counts
  // as hyphenated.
  std::string_view part = text;
  std::size_t origin_offset = 0;
  bool hyphenated = true;
  if (length == kHyphenated) {
    // the whole text
  } else if (length == kHyphenated + 2 && in_braces(text)) {
    // The offset stays 0 here, so positions count from the first character inside the braces. The
    // braced branch for other lengths counts the brace as well: in "{xyz}" the x is reported at 1.
    part = text.substr(1, kHyphenated);
  } else if (length == kHyphenated + 9 && has_urn_prefix(text)) {
    part = text.substr(kUrnPrefix.size());
  } else if (in_braces(text)) {
    part = text.substr(1, length - 2);
    origin_offset = 1;
  } else if (length > 8 && has_urn_prefix(text)) {
    part = text.substr(kUrnPrefix.size());
    origin_offset = kUrnPrefix.size();
  } else {
    // Bare text counts as hyphenated only once the loop meets a hyphen; hex digits alone can only
    // have the wrong length.
    hyphenated = false;
  }

  // Reached for "{}" and for "urn:uuid:" with nothing after it.
  if (part.empty()) return "invalid group count: expected 5, found 1";

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (is_hex(c)) continue;
    if (c != '-') return fmt::format("invalid character: found `{}` at {}", character_at(part, i), i + origin_offset);
    // Only four positions are stored but the count goes on, so a fifth hyphen is reported as six
    // groups and does not write past the array.
    if (hyphens < hyphen_at.size()) hyphen_at[hyphens] = i;
    ++hyphens;
    hyphenated = true;
  }

  if (!hyphenated) return fmt::format("invalid length: found {}", length);
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::array<std::size_t, 4> kHyphenPlace{8, 13, 18, 23};
  constexpr std::array<std::size_t, 4> kGroupStart{0, 9, 14, 19};
  constexpr std::array<std::size_t, 4> kGroupLength{8, 4, 4, 4};
  // Groups are checked from the left, so the hyphens before the current group are in place and the
  // subtraction cannot go below zero. With hyphens at 8 and 12, group 1 has 12 - 9 = 3 digits
  // where 4 are expected.
  for (std::size_t group = 0; group < 4; ++group) {
    if (hyphen_at[group] != kHyphenPlace[group]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", group, kGroupLength[group],
                         hyphen_at[group] - kGroupStart[group]);
    }
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}", length - 24);
}

}  // namespace

Expected<ble::Uuid, std::string> parse_uuid(std::string_view text) {
  if (auto uuid = accepted(text)) return *uuid;
  // For "180d" this gives "Invalid UUID 180d: invalid length: found 4", as short UUIDs are not
  // expanded.
  return unexpected(fmt::format("Invalid UUID {}: {}", text, rejection(text)));
}

}  // namespace velocanto::bluetooth
