// The bodies of the Bluetooth commands and the long-lived tasks they start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bluetooth/app_state.hpp"
#include "runtime/expected.hpp"

namespace velocanto::bluetooth {

using FilterTexts = std::optional<std::vector<std::string>>;

// Adapter acquisition: the handle kept in `state.adapter`, acquired on first use.
rt::Task<Expected<ble::AdapterPtr, std::string>> get_adapter(AppStatePtr state);

// Scan control.
std::optional<std::vector<ble::Uuid>> parse_filter_uuids(const FilterTexts& texts);
rt::Task<Expected<void, std::string>> start_scan(AppStatePtr state, FilterTexts filter_uuids);
void stop_scan_task(AppState& state);

// Connecting; success is the device record for the reply.
rt::Task<Expected<DeviceInfo, std::string>> connect(AppStatePtr state, std::string device_id,
                                                    FilterTexts filter_uuids);

// Disconnect never fails; it replies after the request ended or timed out.
rt::Task<void> disconnect(AppStatePtr state, std::string device_id);

// Characteristic values.
rt::Task<Expected<ble::Bytes, std::string>> read_value(AppStatePtr state, std::string device_id,
                                                       std::string service_uuid, std::string characteristic_uuid);
rt::Task<Expected<void, std::string>> write_value(AppStatePtr state, std::string device_id, std::string service_uuid,
                                                  std::string characteristic_uuid, ble::Bytes value,
                                                  bool with_response);

// Copies of the records of every connected device, taken under the `devices` lock.
std::vector<DeviceInfo> connected_device_infos(AppState& state);

}  // namespace velocanto::bluetooth
