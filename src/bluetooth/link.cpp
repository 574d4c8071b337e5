// The drop-out watcher and disconnecting.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "bluetooth/commands.hpp"
#include "bluetooth/records.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velocanto::bluetooth {

namespace {

using ConnectedNode = std::unordered_map<std::string, ConnectedDevice>::node_type;

// {"deviceId":..}
struct DropoutPayload {
  const std::string& device_id;

  Expected<void, std::string> write_json(std::string& out) const {
    out += "{\"deviceId\":";
    write_json_string(device_id, out);
    out += '}';
    return {};
  }
};

// The device handle of the entry `link_id` of the id; none when the entry is gone or has been replaced.
ble::PeripheralPtr watched_device(AppState& state, const std::string& device_id, std::uint64_t link_id) {
  std::lock_guard lock(state.devices.mutex);
  auto found = state.devices.value.connected.find(device_id);
  if (found == state.devices.value.connected.end() || found->second.link_id != link_id) return nullptr;
  return found->second.device;
}

// Takes out the entry `link_id` of the id, and only that one.
ConnectedNode take_watched(AppState& state, const std::string& device_id, std::uint64_t link_id) {
  std::lock_guard lock(state.devices.mutex);
  auto& table = state.devices.value.connected;
  auto found = table.find(device_id);
  if (found == table.end() || found->second.link_id != link_id) return {};
  return table.extract(found);
}

ConnectedNode take_connected(AppState& state, const std::string& device_id) {
  std::lock_guard lock(state.devices.mutex);
  return state.devices.value.connected.extract(device_id);
}

}  // namespace

rt::Task<void> watch_dropout(AppStatePtr state, std::string device_id, std::uint64_t link_id) {
  for (;;) {
    co_await rt::sleep(state->timings.dropout_poll);
    ble::PeripheralPtr device = watched_device(*state, device_id, link_id);
    if (!device) co_return;

    auto linked = co_await device->is_connected();
    if (linked && *linked) continue;  // a failed check counts as a lost link

    // Between the check and here a disconnect may have removed the entry or a connect replaced it; only the entry
    // whose link was found lost is removed and reported.
    ConnectedNode lost = take_watched(*state, device_id, link_id);
    if (lost.empty()) co_return;
    lost = {};  // aborts its forwarders

    log::warn(log::kTargetBluetooth, "Device dropout: {}", device_id);
    const DropoutPayload payload{device_id};
    app::emit(*state->emitter, "dropout", payload);
    co_return;
  }
}

rt::Task<void> disconnect_with_timeout(ble::AdapterPtr adapter, ble::PeripheralPtr device,
                                       std::chrono::steady_clock::duration limit) {
  (void)adapter;  // the request concerns the device alone; the adapter's connection carries it
  auto outcome = co_await rt::with_timeout(limit, device->disconnect());
  if (!outcome) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    log::warn(log::kTargetBluetooth, "Disconnect timed out after {}s", seconds);
  } else if (!*outcome) {
    log::warn(log::kTargetBluetooth, "Failed to disconnect: {}", outcome->error().text());
  }
}

rt::Task<void> disconnect(AppStatePtr state, std::string device_id) {
  ConnectedNode entry = take_connected(*state, device_id);
  if (entry.empty()) co_return;

  // The forwarders are aborted before BlueZ is asked.
  ble::PeripheralPtr device = std::move(entry.mapped().device);
  entry = {};

  auto acquired = co_await get_adapter(state);
  ble::AdapterPtr adapter = acquired ? *acquired : nullptr;
  co_await disconnect_with_timeout(std::move(adapter), std::move(device), state->timings.disconnect_limit);
  log::info(log::kTargetBluetooth, "Disconnected from {}", device_id);
}

}  // namespace velocanto::bluetooth
