/*
 * Converts 128-bit UUIDs to and from their hyphenated text and hashes them for unordered
 * containers. Parsing accepts either letter case and to_string() writes lower case, so text that
 * parses comes back normalised.
 */
#include "bluez/uuid.hpp"

namespace velocanto::ble {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::from_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  // Each turn consumes one hyphen or two digits. The length check keeps text[i + 1] in bounds: the
  // digit groups have even lengths, so the last pair starts at 34.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return text;
}

std::size_t UuidHash::operator()(const Uuid& uuid) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t hash = 1469598103934665603ull;
  for (auto b : uuid.bytes()) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  // Where size_t has 32 bits, the low half is kept.
  return static_cast<std::size_t>(hash);
}

}  // namespace velocanto::ble
