// A 128-bit Bluetooth UUID, compared by value and written in the 36-character lower-case hyphenated form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velocanto::ble {

class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads exactly the 36-character hyphenated form (either letter case), as BlueZ writes it.
  static std::optional<Uuid> from_hyphenated(std::string_view text);
  // 0000xxxx-0000-1000-8000-00805f9b34fb
  static constexpr Uuid from_short(std::uint16_t value) {
    std::array<std::uint8_t, 16> b{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    b[2] = static_cast<std::uint8_t>(value >> 8);
    b[3] = static_cast<std::uint8_t>(value & 0xff);
    return Uuid(b);
  }

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& uuid) const noexcept;
};

}  // namespace velocanto::ble

template <>
struct std::hash<velocanto::ble::Uuid> : velocanto::ble::UuidHash {};
