// The request reader on arbitrary page bodies: it never crashes, and every failure names a position.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/args.hpp"
#include "json/request.hpp"

namespace {

bool digits(std::string_view text, bool allow_zero_first) {
  if (text.empty() || (!allow_zero_first && text.front() == '0' && text.size() == 1)) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<message> at line <n> column <m>", n from 1.
bool ends_with_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos || at == 0) return false;
  const auto rest = text.substr(at + 9);
  const auto column = rest.find(" column ");
  if (column == std::string_view::npos) return false;
  return digits(rest.substr(0, column), false) && digits(rest.substr(column + 8), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = velocanto::json::read_request(body);
  if (!request) {
    if (!ends_with_position(request.error())) __builtin_trap();
    return 0;
  }
  // Whatever the page sent as args, every record reader answers.
  const auto& args = request->args;
  (void)velocanto::json::read_fullscreen_args(args);
  (void)velocanto::json::read_device_args(args);
  (void)velocanto::json::read_connect_args(args);
  (void)velocanto::json::read_characteristic_args(args);
  (void)velocanto::json::read_write_args(args);
  (void)velocanto::json::read_scan_args(args);
  return 0;
}
