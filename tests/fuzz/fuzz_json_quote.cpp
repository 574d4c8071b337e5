// json_quote: for any UTF-8 text the literal reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/page_emitter.hpp"
#include "json/text_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = velocanto::app::json_quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
  auto read_back = velocanto::json::parse_json(quoted);
  // Only invalid UTF-8 in the input may keep the literal from reading back.
  if (!read_back) {
    if (read_back.error().rfind("invalid UTF-8 in string", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!read_back->is_string() || read_back->get_ref<const std::string&>() != text) __builtin_trap();
  return 0;
}
