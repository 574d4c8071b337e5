// The bodies of the Bluetooth commands and the long-lived tasks they start.
#pragma once

#include <cstdint>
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
rt::Task<Expected<DeviceInfo, std::string>> connect(AppStatePtr state, std::string device_id, FilterTexts filter_uuids);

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

// The steps and long-lived tasks behind the commands.

// Opens a client connection, chooses the adapter ("hci0", else the byte-wise smallest name) and waits up to
// `timings.power_wait` for it to be powered. A failed attempt keeps nothing open.
rt::Task<Expected<ble::AdapterPtr, std::string>> init_adapter(AppStatePtr state);

// The default scan filter: the Fitness Machine Service.
inline constexpr ble::Uuid kFitnessMachineService = ble::Uuid::from_short(0x1826);

// The scan task: runs `scan_devices` under `timings.scan_limit` and logs how it ended (nothing when aborted).
rt::Task<void> run_scan(std::vector<ble::Uuid> filter, AppStatePtr state);
// One scan: records and reports every matching device once; ends only when the device stream ends or fails.
rt::Task<Expected<void, std::string>> scan_devices(AppStatePtr state, std::vector<ble::Uuid> filter);

// Walks the device's services and characteristics; forwarders of notifying characteristics start on the way and
// are aborted again when discovery fails.
rt::Task<Expected<ConnectedDevice, std::string>> discover_gatt(std::optional<std::string> name, AppStatePtr state,
                                                               ble::PeripheralPtr device, std::string device_id,
                                                               std::optional<UuidSet> filter);

// Polls the link of the entry `link_id` of `device_id` every `timings.dropout_poll`. A lost link removes that
// entry and reports "dropout" once; the watcher ends silently when the entry is gone or has been replaced.
rt::Task<void> watch_dropout(AppStatePtr state, std::string device_id, std::uint64_t link_id);
// Asks BlueZ to disconnect the device, waiting at most `limit`; trouble is logged, never returned.
rt::Task<void> disconnect_with_timeout(ble::AdapterPtr adapter, ble::PeripheralPtr device,
                                       std::chrono::steady_clock::duration limit);

// The handle of a characteristic of a connected device; "Invalid UUID {}: {}" or "Characteristic not found".
Expected<ble::CharacteristicPtr, std::string> find_characteristic(AppState& state, const std::string& device_id,
                                                                  const std::string& service_uuid,
                                                                  const std::string& characteristic_uuid);
// Turns the characteristic's notifications into "notifyValue" events until the stream ends or the task is aborted.
rt::Task<void> forward_notifications(std::shared_ptr<app::PageEmitter> emitter, std::string device_id,
                                     std::string service_uuid, std::string characteristic_uuid,
                                     ble::CharacteristicPtr characteristic);

// The log form of an optional name: Some("name") or None.
std::string name_diagnostic(const std::optional<std::string>& name);

}  // namespace velocanto::bluetooth
