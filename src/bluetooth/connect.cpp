// Connecting a discovered device and walking its GATT services and characteristics.
// g++ 12 takes the class-specific operator new/delete pair of Asio's coroutine frames in the two large coroutines
// below for a mismatched pair; the frames are allocated and freed by that same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluetooth/commands.hpp"
#include "json/describe.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velocanto::bluetooth {

namespace {

// The names are literals, so the views that property_names copies into a CharacteristicInfo stay
// valid for the whole run.
struct PropertyName {
  ble::CharacteristicFlag flag;
  std::string_view name;
};

// The order in which props are listed.
constexpr std::array kPropertyNames{
    PropertyName{ble::CharacteristicFlag::Read, "read"},
    PropertyName{ble::CharacteristicFlag::Write, "write"},
    PropertyName{ble::CharacteristicFlag::WriteWithoutResponse, "writeWithoutResponse"},
    PropertyName{ble::CharacteristicFlag::Notify, "notify"},
    PropertyName{ble::CharacteristicFlag::Indicate, "indicate"},
    PropertyName{ble::CharacteristicFlag::Broadcast, "broadcast"},
    PropertyName{ble::CharacteristicFlag::AuthenticatedSignedWrites, "authenticatedSignedWrites"},
};

// Walks the table rather than the flags, so the result follows the table's order: Notify and Read
// together give "read", "notify". A flag outside the table is left out.
std::vector<std::string_view> property_names(const ble::CharacteristicFlags& flags) {
  std::vector<std::string_view> props;
  for (const auto& entry : kPropertyNames) {
    if (flags.has(entry.flag)) props.push_back(entry.name);
  }
  return props;
}

using ConnectedNode = std::unordered_map<std::string, ConnectedDevice>::node_type;

struct ListedCharacteristic {
  ble::CharacteristicPtr handle;
  ble::Uuid uuid;
};

// One attempt of a service's characteristic listing: the list, then the UUID of each characteristic in it. A UUID
// that cannot be read fails the attempt like the list itself.
rt::Task<ble::Result<std::vector<ListedCharacteristic>>> list_characteristics(ble::ServicePtr service) {
  auto listing = co_await service->characteristics();
  if (!listing) co_return unexpected(std::move(listing).error());
  std::vector<ListedCharacteristic> listed;
  for (ble::CharacteristicPtr& characteristic : *listing) {
    if (!characteristic) continue;
    auto uuid = co_await characteristic->uuid();
    if (!uuid) co_return unexpected(std::move(uuid).error());
    listed.push_back(ListedCharacteristic{std::move(characteristic), *uuid});
  }
  co_return listed;
}

std::string services_failure(const ble::Error& error) { return fmt::format("Failed to get services: {}", error.text()); }

// Finds or creates the mutex of this id. The map's lock covers the lookup alone; the shared
// pointer keeps the mutex alive while the caller waits for it. The slot stays in the map, so later
// connects of the id meet on the same mutex.
std::shared_ptr<rt::AsyncMutex> connect_lock_of(AppState& state, const std::string& device_id) {
  std::lock_guard lock(state.connect_locks.mutex);
  auto& slot = state.connect_locks.value[device_id];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

// A copy of what connect needs from a stored entry, so that the link can be queried with co_await
// after the devices lock is released.
struct StoredLink {
  DeviceInfo info;
  ble::PeripheralPtr device;
  bool same_filter = false;
};

std::optional<StoredLink> stored_link(AppState& state, const std::string& device_id,
                                      const std::optional<UuidSet>& filter) {
  std::lock_guard lock(state.devices.mutex);
  auto found = state.devices.value.connected.find(device_id);
  if (found == state.devices.value.connected.end()) return std::nullopt;
  const ConnectedDevice& entry = found->second;
  // The filters are compared as sets, so the order and repeats of the requested UUIDs do not
  // matter. An absent filter equals only another absent one, not an empty set.
  return StoredLink{entry.info, entry.device, entry.service_filter == filter};
}

// Takes the entry out under the lock; the caller's node destroys it (aborting its forwarders) after the lock.
ConnectedNode take_connected(AppState& state, const std::string& device_id) {
  std::lock_guard lock(state.devices.mutex);
  return state.devices.value.connected.extract(device_id);
}

// Copies the record out, so the caller can use it across its waits without holding the lock.
std::optional<DiscoveredDevice> discovered_device(AppState& state, const std::string& device_id) {
  std::lock_guard lock(state.devices.mutex);
  auto found = state.devices.value.discovered.find(device_id);
  if (found == state.devices.value.discovered.end()) return std::nullopt;
  return found->second;
}

// Stores the new entry; the one it replaces is handed back so that it is destroyed after the lock.
ConnectedNode store_connected(AppState& state, const std::string& device_id, ConnectedDevice entry) {
  std::lock_guard lock(state.devices.mutex);
  auto& table = state.devices.value.connected;
  // An unknown id gives an empty node. The extraction must come before emplace, which inserts
  // nothing when the key already exists.
  ConnectedNode replaced = table.extract(device_id);
  table.emplace(device_id, std::move(entry));
  return replaced;
}

}  // namespace

std::string name_diagnostic(const std::optional<std::string>& name) {
  if (!name) return "None";
  return "Some(" + json::debug_quote(*name) + ")";
}

// Reuses a live link that was made with the same filter; otherwise it drops the stored entry,
// takes the address from the scan record, connects, runs discover_gatt and stores the result with
// a watcher. Every failure comes back as text.
rt::Task<Expected<DeviceInfo, std::string>> connect(AppStatePtr state, std::string device_id,
                                                    FilterTexts filter_uuids) {
  std::optional<UuidSet> filter;
  // Without a parsed list the filter stays absent and discover_gatt keeps everything; a present
  // but empty set would keep nothing.
  if (auto uuids = parse_filter_uuids(filter_uuids)) filter.emplace(uuids->begin(), uuids->end());

  // Connects of one id run one after another; the lock is held across every wait below.
  auto device_lock = connect_lock_of(*state, device_id);
  // The guard lives until the coroutine ends, so a second connect of the id waits and can then
  // reuse the entry the first one stored. device_lock is declared earlier and therefore outlives
  // the guard.
  auto guard = co_await device_lock->lock();

  if (auto stored = stored_link(*state, device_id, filter)) {
    if (stored->same_filter) {
      // A failed query counts as a lost link and leads to a fresh connect.
      auto linked = co_await stored->device->is_connected();
      if (linked && *linked) {
        log::info(log::kTargetBluetooth, "Device {} is already connected", device_id);
        // The reply is the record from the time of discovery; characteristic values are not read
        // again.
        co_return std::move(stored->info);
      }
    }
    // Not reusable: dropped without a disconnect; its forwarders are aborted with it.
    take_connected(*state, device_id);
  }

  auto discovered = discovered_device(*state, device_id);
  if (!discovered) co_return unexpected(std::string("Device not found: scan first"));

  auto adapter = co_await get_adapter(state);
  if (!adapter) co_return unexpected(std::move(adapter).error());

  auto handle = co_await (*adapter)->device(discovered->address);
  if (!handle) co_return unexpected(fmt::format("Device not found: {}", handle.error().text()));
  ble::PeripheralPtr device = std::move(*handle);
  // A successful result can still carry a null handle, which has to be caught before connect() is
  // called on it.
  if (!device) co_return unexpected(fmt::format("Device not found: {}", ble::Error().text()));

  auto linked = co_await device->connect();
  if (!linked) co_return unexpected(fmt::format("Failed to connect: {}", linked.error().text()));

  auto discovery = co_await discover_gatt(discovered->name, state, device, device_id, filter);
  if (!discovery) {
    log::warn(log::kTargetBluetooth, "Connect failed for {}, releasing link: {}", device_id, discovery.error());
    // The link is already up at this point, so it is released before the error is returned. The
    // id's lock is still held, which keeps another connect of the same device out until the
    // disconnect has ended or timed out.
    co_await disconnect_with_timeout(*adapter, device, state->timings.disconnect_limit);
    co_return unexpected(std::move(discovery).error());
  }

  ConnectedDevice entry = std::move(*discovery);
  // Copied because the entry is moved into the table below while the reply still needs its info.
  DeviceInfo info = entry.info;
  log::info(log::kTargetBluetooth, "Connected to {}", name_diagnostic(info.deviceName));
  // Relaxed order is enough: only the uniqueness of the number matters, and no other data is
  // published through it.
  const std::uint64_t link_id = state->next_link_id.fetch_add(1, std::memory_order_relaxed);
  entry.link_id = link_id;
  // A replaced entry comes back as a temporary and is destroyed at the end of this statement,
  // outside the devices lock.
  store_connected(*state, device_id, std::move(entry));
  // Started only after the entry is stored, because the watcher ends silently when it finds no
  // entry with its link_id.
  state->runtime.spawn(watch_dropout(state, device_id, link_id));
  co_return info;
}

rt::Task<Expected<ConnectedDevice, std::string>> discover_gatt(std::optional<std::string> name, AppStatePtr state,
                                                               ble::PeripheralPtr device, std::string device_id,
                                                               std::optional<UuidSet> filter) {
  auto resolved = co_await device->discover_services();
  if (!resolved) co_return unexpected(resolved.error().text());

  auto services = co_await device->services();
  if (!services) co_return unexpected(services_failure(services.error()));

  // Dropping the record on any failure below aborts the forwarders started so far.
  ConnectedDevice record;
  record.device = device;
  record.info.deviceId = device_id;
  record.info.deviceName = std::move(name);
  record.service_filter = filter;

  const int attempts = std::max(1, state->timings.characteristics_attempts);
  for (const ble::ServicePtr& service : *services) {
    if (!service) continue;
    // A UUID that cannot be read fails the service listing, as the listing's own failure does.
    auto service_uuid = co_await service->uuid();
    if (!service_uuid) co_return unexpected(services_failure(service_uuid.error()));
    if (filter && !filter->contains(*service_uuid)) continue;
    const std::string service_text = service_uuid->to_string();

    auto listing = co_await list_characteristics(service);
    for (int attempt = 1; !listing; ++attempt) {
      log::warn(log::kTargetBluetooth, "Failed to get characteristics (attempt {}/{}): {}", attempt, attempts,
                listing.error().text());
      if (attempt >= attempts)
        co_return unexpected(fmt::format("Failed to get characteristics: {}", listing.error().text()));
      co_await rt::sleep(state->timings.characteristics_retry_pause);
      listing = co_await list_characteristics(service);
    }

    CharacteristicMap characteristics;
    for (const ListedCharacteristic& listed : *listing) {
      const ble::CharacteristicPtr& characteristic = listed.handle;
      if (filter && !filter->contains(listed.uuid)) continue;
      std::string uuid_text = listed.uuid.to_string();

      auto flags = co_await characteristic->flags();
      if (!flags) co_return unexpected(fmt::format("Failed to get properties: {}", flags.error().text()));

      std::optional<ble::Bytes> value;
      if (flags->has(ble::CharacteristicFlag::Read)) {
        auto read = co_await characteristic->read();
        if (read) value = std::move(*read);
      }

      if (flags->has(ble::CharacteristicFlag::Notify) || flags->has(ble::CharacteristicFlag::Indicate)) {
        record.tasks.push_back(state->runtime.spawn(
            forward_notifications(state->emitter, device_id, service_text, uuid_text, characteristic)));
      }

      CharacteristicInfo characteristic_info{property_names(*flags), std::move(value)};
      characteristics.insert_or_assign(std::move(uuid_text), std::move(characteristic_info));
      record.characteristics.insert_or_assign(CharacteristicKey{*service_uuid, listed.uuid}, characteristic);
    }
    if (!characteristics.empty()) record.info.services.insert_or_assign(service_text, std::move(characteristics));
  }
  co_return std::move(record);
}

}  // namespace velocanto::bluetooth
