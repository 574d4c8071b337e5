// The shared Bluetooth state and the device records it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/page_emitter.hpp"
#include "bluez/ble.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::bluetooth {

using namespace std::chrono_literals;

// Every time constant of the Bluetooth logic; tests may shrink them.
struct Timings {
  std::chrono::steady_clock::duration power_wait = 3s;
  std::chrono::steady_clock::duration scan_limit = 30s;
  std::chrono::steady_clock::duration characteristics_retry_pause = 2s;
  int characteristics_attempts = 10;
  std::chrono::steady_clock::duration dropout_poll = 2s;
  std::chrono::steady_clock::duration disconnect_limit = 5s;
};

// A plain mutex together with what it guards.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

struct DiscoveredDevice {
  std::optional<std::string> name;
  ble::Address address{};
};

struct CharacteristicInfo {
  std::vector<std::string_view> props;  // constant texts, in the fixed order
  std::optional<ble::Bytes> value;
};

using CharacteristicMap = std::unordered_map<std::string, CharacteristicInfo>;

struct DeviceInfo {
  std::string deviceId;
  std::optional<std::string> deviceName;
  std::unordered_map<std::string, CharacteristicMap> services;
};

struct CharacteristicKey {
  ble::Uuid service;
  ble::Uuid characteristic;
  friend bool operator==(const CharacteristicKey&, const CharacteristicKey&) = default;
};
struct CharacteristicKeyHash {
  std::size_t operator()(const CharacteristicKey& key) const noexcept {
    return ble::UuidHash{}(key.service) * 31u ^ ble::UuidHash{}(key.characteristic);
  }
};

using UuidSet = std::unordered_set<ble::Uuid, ble::UuidHash>;

// A connected device. Destroying it aborts its notification forwarders first (without waiting), then releases the
// fields in declared order.
struct ConnectedDevice {
  ble::PeripheralPtr device;
  DeviceInfo info;
  std::optional<UuidSet> service_filter;
  std::unordered_map<CharacteristicKey, ble::CharacteristicPtr, CharacteristicKeyHash> characteristics;
  std::vector<rt::TaskHandle> tasks;
  // Tells one stored entry of an id from a later one (the drop-out watcher removes only the entry it checked).
  std::uint64_t link_id = 0;

  ConnectedDevice() = default;
  ConnectedDevice(ConnectedDevice&&) noexcept = default;
  ConnectedDevice& operator=(ConnectedDevice&& other) noexcept;
  ConnectedDevice(const ConnectedDevice&) = delete;
  ConnectedDevice& operator=(const ConnectedDevice&) = delete;
  ~ConnectedDevice();

  void abort_tasks();
};

struct DeviceRegistry {
  std::unordered_map<std::string, DiscoveredDevice> discovered;
  std::unordered_map<std::string, ConnectedDevice> connected;
};

struct AppState {
  std::shared_ptr<app::PageEmitter> emitter;
  rt::AsyncOnceCell<ble::AdapterPtr> adapter;
  Locked<DeviceRegistry> devices;
  Locked<std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>>> connect_locks;
  Locked<std::optional<rt::TaskHandle>> scan_task;

  // How the state reaches the runtime (for the long-lived tasks) and BlueZ, and how long it waits.
  rt::Handle runtime;
  ble::Connector connector;
  Timings timings;
  std::atomic<std::uint64_t> next_link_id{1};

  static std::shared_ptr<AppState> create(std::shared_ptr<app::PageEmitter> emitter, rt::Handle runtime,
                                          ble::Connector connector, Timings timings = {});
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace velocanto::bluetooth
