// Characteristic values: lookups, reads, writes and the notification forwarders.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bluetooth/commands.hpp"
#include "bluetooth/records.hpp"
#include "logging/log.hpp"

namespace velocanto::bluetooth {

namespace {

// {"deviceId":..,"serviceUuid":..,"characteristicUuid":..,"value":[..]}
struct NotifyPayload {
  // These are references, so a payload must not outlive the strings and bytes it was built from;
  // forward_notifications makes a new one for each value.
  const std::string& device_id;
  const std::string& service_uuid;
  const std::string& characteristic_uuid;
  const ble::Bytes& value;

  Expected<void, std::string> write_json(std::string& out) const {
    out += "{\"deviceId\":";
    write_json_string(device_id, out);
    out += ",\"serviceUuid\":";
    write_json_string(service_uuid, out);
    out += ",\"characteristicUuid\":";
    write_json_string(characteristic_uuid, out);
    out += ",\"value\":[";
    // to_string takes the byte as an integer, so 1 and 255 give [1,255]; an empty value gives [].
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(value[i]);
    }
    out += "]}";
    return {};
  }
};

}  // namespace

// Both texts are reduced to UUIDs before the lookup, so a braced text and its plain hyphenated
// form find the same entry. A text that cannot be read fails with parse_uuid's message, the
// service's first; an unknown device and an unknown characteristic share one message.
Expected<ble::CharacteristicPtr, std::string> find_characteristic(AppState& state, const std::string& device_id,
                                                                  const std::string& service_uuid,
                                                                  const std::string& characteristic_uuid) {
  auto service = parse_uuid(service_uuid);
  if (!service) return unexpected(std::move(service).error());
  auto characteristic = parse_uuid(characteristic_uuid);
  if (!characteristic) return unexpected(std::move(characteristic).error());

  // The lock covers only the lookup and ends with this function, so the coroutines that call it do
  // not hold it across a co_await. The returned handle shares ownership and stays valid if the
  // entry is removed meanwhile.
  std::lock_guard lock(state.devices.mutex);
  auto device = state.devices.value.connected.find(device_id);
  if (device != state.devices.value.connected.end()) {
    // The key pairs both UUIDs, so the same characteristic UUID under two services stays two
    // entries.
    auto found = device->second.characteristics.find(CharacteristicKey{*service, *characteristic});
    if (found != device->second.characteristics.end()) return found->second;
  }
  return unexpected(std::string("Characteristic not found"));
}

rt::Task<Expected<ble::Bytes, std::string>> read_value(AppStatePtr state, std::string device_id,
                                                       std::string service_uuid, std::string characteristic_uuid) {
  auto characteristic = find_characteristic(*state, device_id, service_uuid, characteristic_uuid);
  // Lookup errors pass through unprefixed; "Failed to read value" marks only errors from the read
  // itself.
  if (!characteristic) co_return unexpected(std::move(characteristic).error());
  auto value = co_await (*characteristic)->read();
  if (!value) co_return unexpected(fmt::format("Failed to read value: {}", value.error().text()));
  co_return std::move(*value);
}

rt::Task<Expected<void, std::string>> write_value(AppStatePtr state, std::string device_id, std::string service_uuid,
                                                  std::string characteristic_uuid, ble::Bytes value,
                                                  bool with_response) {
  auto characteristic = find_characteristic(*state, device_id, service_uuid, characteristic_uuid);
  if (!characteristic) co_return unexpected(std::move(characteristic).error());
  const auto type = with_response ? ble::WriteType::WithResponse : ble::WriteType::WithoutResponse;
  auto written = co_await (*characteristic)->write(std::move(value), type);
  if (!written) co_return unexpected(fmt::format("Failed to write value: {}", written.error().text()));
  co_return Expected<void, std::string>{};
}

// Strings and handles are taken by value, so the coroutine owns them for as long as it waits. It
// ends when the subscription cannot start, when the stream ends or when it is aborted.
rt::Task<void> forward_notifications(std::shared_ptr<app::PageEmitter> emitter, std::string device_id,
                                     std::string service_uuid, std::string characteristic_uuid,
                                     ble::CharacteristicPtr characteristic) {
  auto started = co_await characteristic->notify();
  if (!started) {
    // A failed start is logged and not retried, so this forwarder emits no events.
    log::warn(log::kTargetBluetooth, "Notifications unavailable for {}", characteristic_uuid);
    co_return;
  }
  // Releasing the stream, at its end or on an abort, lets the client stop the notifications at BlueZ.
  ble::StreamPtr<ble::Bytes> stream = std::move(*started);
  for (;;) {
    auto value = co_await stream->next();
    if (!value) co_return;
    const NotifyPayload payload{device_id, service_uuid, characteristic_uuid, *value};
    app::emit(*emitter, "notifyValue", payload);
  }
}

std::vector<DeviceInfo> connected_device_infos(AppState& state) {
  std::vector<DeviceInfo> infos;
  // The copies are made under one lock, so they show the table at a single moment; their order is
  // the hash table's and carries no meaning.
  std::lock_guard lock(state.devices.mutex);
  infos.reserve(state.devices.value.connected.size());
  for (const auto& [id, entry] : state.devices.value.connected) infos.push_back(entry.info);
  return infos;
}

}  // namespace velocanto::bluetooth
