// The UUID text rule: never crashes; an accepted text reads back from its canonical form; a rejected one says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bluetooth/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uuid = velocanto::bluetooth::parse_uuid(text);
  if (!uuid) {
    if (uuid.error().rfind("Invalid UUID ", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string canonical = uuid->to_string();
  auto again = velocanto::bluetooth::parse_uuid(canonical);
  if (!again || *again != *uuid || canonical.size() != 36) __builtin_trap();
  return 0;
}
