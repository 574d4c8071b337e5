// The JSON reader and the argument record readers on arbitrary values. A value that reads also survives a round
// trip through nlohmann's writer unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/args.hpp"
#include "json/text_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velocanto::json::parse_json(text);
  if (!value) return 0;
  (void)velocanto::json::read_fullscreen_args(*value);
  (void)velocanto::json::read_device_args(*value);
  (void)velocanto::json::read_connect_args(*value);
  (void)velocanto::json::read_characteristic_args(*value);
  (void)velocanto::json::read_write_args(*value);
  (void)velocanto::json::read_scan_args(*value);

  const auto again = velocanto::json::parse_json(value->dump());
  if (!again || *again != *value) __builtin_trap();
  return 0;
}
