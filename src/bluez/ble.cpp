/*
 * Converts between BlueZ's texts and the values of the client interface: device addresses in both
 * directions, characteristic flags from text only. The functions keep no state. Addresses are
 * written in upper case but read in either, so parsing a lower-case address and writing it back
 * normalises it.
 */
#include "bluez/ble.hpp"

#include <fmt/format.h>

namespace velocanto::ble {

std::string address_text(const Address& address) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", address[0], address[1], address[2], address[3],
                     address[4], address[5]);
}

std::optional<Address> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Address address{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Each pair takes three characters with its colon, so pair 1 starts at 3; six pairs and five
    // colons make the 17 characters required above.
    const std::size_t at = i * 3;
    const int hi = hex(text[at]);
    const int lo = hex(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // No colon follows the last pair, and text[17] would lie past the end.
    if (i < 5 && text[at + 2] != ':') return std::nullopt;
    address[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return address;
}

CharacteristicFlags parse_flags(const std::vector<std::string>& texts) {
  CharacteristicFlags flags;
  for (const auto& text : texts) {
    if (text == "read") flags.set(CharacteristicFlag::Read);
    else if (text == "write") flags.set(CharacteristicFlag::Write);
    else if (text == "write-without-response") flags.set(CharacteristicFlag::WriteWithoutResponse);
    else if (text == "notify") flags.set(CharacteristicFlag::Notify);
    else if (text == "indicate") flags.set(CharacteristicFlag::Indicate);
    else if (text == "broadcast") flags.set(CharacteristicFlag::Broadcast);
    else if (text == "authenticated-signed-writes") flags.set(CharacteristicFlag::AuthenticatedSignedWrites);
  }
  return flags;
}

}  // namespace velocanto::ble
