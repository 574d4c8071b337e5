// The page's request record, read from the posted text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/expected.hpp"

namespace velocanto::json {

struct Request {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;  // null when absent
};

inline constexpr std::string_view kRequestDescription = "struct Request";
inline constexpr std::string_view kRequestPositional = "struct Request with 3 elements";

// An object {id, cmd, args?} or an array [id, cmd, args?]; the failure text ends with " at line {} column {}".
Expected<Request, std::string> read_request(std::string_view text);

}  // namespace velocanto::json
