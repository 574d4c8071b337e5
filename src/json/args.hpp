// The argument records of the page's commands, read from a request's `args` value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/expected.hpp"

namespace velocanto::json {

using Texts = std::optional<std::vector<std::string>>;

struct FullscreenArgs {
  bool fullscreen = false;
};

struct DeviceArgs {
  std::string deviceId;
};

struct ConnectArgs {
  std::string deviceId;
  Texts filterUuids;
};

struct CharacteristicArgs {
  std::string deviceId;
  std::string serviceUuid;
  std::string characteristicUuid;
};

struct WriteArgs {
  std::string deviceId;
  std::string serviceUuid;
  std::string characteristicUuid;
  std::vector<std::uint8_t> value;
};

struct ScanArgs {
  Texts filterUuids;
};

// Each returns the record or the reading failure ("missing field `deviceId`", ...), without a position.
Expected<FullscreenArgs, std::string> read_fullscreen_args(const nlohmann::json& args);
Expected<DeviceArgs, std::string> read_device_args(const nlohmann::json& args);
Expected<ConnectArgs, std::string> read_connect_args(const nlohmann::json& args);
Expected<CharacteristicArgs, std::string> read_characteristic_args(const nlohmann::json& args);
Expected<WriteArgs, std::string> read_write_args(const nlohmann::json& args);
Expected<ScanArgs, std::string> read_scan_args(const nlohmann::json& args);

}  // namespace velocanto::json
