// Scan control and the scan routine: one scan task at a time, one deviceDiscovered event per device and scan.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bluetooth/commands.hpp"
#include "bluetooth/records.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velocanto::bluetooth {

namespace {

// {"deviceId":..,"deviceName":..}
struct DiscoveredPayload {
  const std::string& device_id;
  const std::optional<std::string>& name;

  Expected<void, std::string> write_json(std::string& out) const {
    out += "{\"deviceId\":";
    write_json_string(device_id, out);
    bool has_member = true;
    write_device_name(has_member, name, out);
    out += '}';
    return {};
  }
};

void record_discovered(AppState& state, const std::string& id, std::optional<std::string> name,
                       const ble::Address& address) {
  std::lock_guard lock(state.devices.mutex);
  auto& entry = state.devices.value.discovered[id];
  entry.name = std::move(name);
  entry.address = address;
}

// Stores the new scan's handle. A handle found in the slot belongs to a start_scan that overlapped this one; it is
// aborted, so only the last stored scan stays running and reachable.
void store_scan_task(AppState& state, rt::TaskHandle handle) {
  std::optional<rt::TaskHandle> displaced;
  {
    std::lock_guard lock(state.scan_task.mutex);
    displaced = std::exchange(state.scan_task.value, std::move(handle));
  }
  if (displaced) displaced->abort();
}

std::string filter_text(const std::vector<ble::Uuid>& filter) {
  std::vector<std::string> texts;
  texts.reserve(filter.size());
  for (const auto& uuid : filter) texts.push_back(uuid.to_string());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

std::optional<std::vector<ble::Uuid>> parse_filter_uuids(const FilterTexts& texts) {
  if (!texts) return std::nullopt;
  std::vector<ble::Uuid> uuids;
  uuids.reserve(texts->size());
  for (const auto& text : *texts) {
    auto uuid = parse_uuid(text);
    if (uuid) {
      uuids.push_back(*uuid);
    } else {
      log::warn(log::kTargetBluetooth, "Ignoring filter entry: {}", uuid.error());
    }
  }
  if (uuids.empty()) return std::nullopt;
  return uuids;
}

rt::Task<Expected<void, std::string>> start_scan(AppStatePtr state, FilterTexts filter_uuids) {
  auto filter = parse_filter_uuids(filter_uuids);
  if (!filter) filter.emplace(1, kFitnessMachineService);

  // Without an adapter the running scan is left alone.
  auto adapter = co_await get_adapter(state);
  if (!adapter) co_return unexpected(std::move(adapter).error());

  stop_scan_task(*state);
  auto handle = state->runtime.spawn(run_scan(std::move(*filter), state));
  store_scan_task(*state, std::move(handle));
  co_return Expected<void, std::string>{};
}

void stop_scan_task(AppState& state) {
  std::optional<rt::TaskHandle> handle;
  {
    std::lock_guard lock(state.scan_task.mutex);
    handle = std::exchange(state.scan_task.value, std::nullopt);
  }
  if (handle) handle->abort();
}

rt::Task<void> run_scan(std::vector<ble::Uuid> filter, AppStatePtr state) {
  log::info(log::kTargetBluetooth, "Scanning for {}", filter_text(filter));
  const auto deadline = rt::Clock::now() + state->timings.scan_limit;
  // An abort unwinds out of this wait: nothing is logged for an aborted scan.
  auto outcome = co_await rt::with_deadline(deadline, scan_devices(state, filter));
  if (!outcome) {
    log::info(log::kTargetBluetooth, "Scan timed out");
  } else if (*outcome) {
    log::info(log::kTargetBluetooth, "Scan ended");
  } else {
    log::warn(log::kTargetBluetooth, "Scan failed: {}", outcome->error());
  }
}

rt::Task<Expected<void, std::string>> scan_devices(AppStatePtr state, std::vector<ble::Uuid> filter) {
  auto adapter = co_await get_adapter(state);
  if (!adapter) co_return unexpected(std::move(adapter).error());

  auto started = co_await (*adapter)->scan(std::move(filter));
  if (!started) co_return unexpected(started.error().text());
  ble::StreamPtr<ble::ScanItem> stream = std::move(*started);

  std::unordered_set<std::string> seen;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return Expected<void, std::string>{};
    if (!*item || !**item) continue;  // a device that could not be read is skipped silently
    ble::PeripheralPtr device = std::move(**item);

    const ble::Address address = device->address();
    std::string id = ble::address_text(address);
    if (!seen.insert(id).second) continue;

    auto alias = co_await device->alias();
    std::optional<std::string> name;
    if (alias) name = std::move(*alias);

    // The table entry is complete, and its lock released, before the page hears of the device.
    record_discovered(*state, id, name, address);
    const DiscoveredPayload payload{id, name};
    app::emit(*state->emitter, "deviceDiscovered", payload);
  }
}

}  // namespace velocanto::bluetooth
