// Temporary stand-ins for the Bluetooth command bodies: each fails with "Not available yet". Removed as the
// bodies land.
#include "bluetooth/commands.hpp"

namespace velocanto::bluetooth {

namespace {
// Failures carry std::string errors, so each use wraps this literal in a string.
constexpr const char* kNotYet = "Not available yet";
}

rt::Task<Expected<ble::AdapterPtr, std::string>> get_adapter(AppStatePtr) { co_return unexpected(std::string(kNotYet)); }

// The texts go unread; the result reports no filter rather than an error.
std::optional<std::vector<ble::Uuid>> parse_filter_uuids(const FilterTexts&) { return std::nullopt; }

rt::Task<Expected<void, std::string>> start_scan(AppStatePtr, FilterTexts) { co_return unexpected(std::string(kNotYet)); }

void stop_scan_task(AppState&) {}

rt::Task<Expected<DeviceInfo, std::string>> connect(AppStatePtr, std::string, FilterTexts) {
  co_return unexpected(std::string(kNotYet));
}

// Task<void> has no place for an error, so this completes without one and leaves the device table
// as it is.
rt::Task<void> disconnect(AppStatePtr, std::string) { co_return; }

rt::Task<Expected<ble::Bytes, std::string>> read_value(AppStatePtr, std::string, std::string, std::string) {
  co_return unexpected(std::string(kNotYet));
}

rt::Task<Expected<void, std::string>> write_value(AppStatePtr, std::string, std::string, std::string, ble::Bytes,
                                                  bool) {
  co_return unexpected(std::string(kNotYet));
}

// Unlike the other bodies this one does real work: it copies each entry's info under the device
// lock, so the result stays usable after entries are removed.
std::vector<DeviceInfo> connected_device_infos(AppState& state) {
  std::vector<DeviceInfo> infos;
  std::lock_guard lock(state.devices.mutex);
  infos.reserve(state.devices.value.connected.size());
  for (const auto& [id, entry] : state.devices.value.connected) infos.push_back(entry.info);
  return infos;
}

}  // namespace velocanto::bluetooth
