// Adapter acquisition: one client connection and one powered adapter, acquired on first use and kept.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bluetooth/commands.hpp"
#include "runtime/time.hpp"

namespace velocanto::bluetooth {

namespace {

constexpr const char* kAdapterNotFound = "Bluetooth adapter not found";
constexpr const char* kTurnedOff = "Bluetooth is turned off";

// "hci0" wherever it is listed, else the byte-wise smallest name.
std::string choose_adapter(const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), "hci0") != names.end()) return "hci0";
  return *std::min_element(names.begin(), names.end());
}

// Ends once the adapter is powered. Nothing is polled: after one read, only BlueZ's change signals move it on.
rt::Task<ble::Result<void>> wait_until_powered(ble::AdapterPtr adapter) {
  auto powered = co_await adapter->powered();
  if (!powered) co_return unexpected(std::move(powered).error());
  if (*powered) co_return ble::Result<void>{};

  auto changes = co_await adapter->property_changes();
  if (!changes) co_return unexpected(std::move(changes).error());
  for (;;) {
    auto change = co_await (*changes)->next();
    if (!change) co_return unexpected(ble::Error::adapter_stream_closed());
    if (change->property == "Powered" && change->value == true) co_return ble::Result<void>{};
  }
}

}  // namespace

rt::Task<Expected<ble::AdapterPtr, std::string>> init_adapter(AppStatePtr state) {
  if (!state->connector) co_return unexpected(std::string(kAdapterNotFound));
  auto connected = co_await state->connector();
  if (!connected || !*connected) co_return unexpected(std::string(kAdapterNotFound));
  ble::ClientPtr client = std::move(*connected);

  auto names = co_await client->adapter_names();
  if (!names || names->empty()) co_return unexpected(std::string(kAdapterNotFound));

  auto opened = co_await client->open_adapter(choose_adapter(*names));
  if (!opened || !*opened) co_return unexpected(std::string(kAdapterNotFound));
  ble::AdapterPtr adapter = std::move(*opened);

  // The limit covers the wait for power alone; a result that lands with the limit still counts.
  auto waited = co_await rt::with_timeout(state->timings.power_wait, wait_until_powered(adapter));
  if (!waited || !*waited) {
    std::string failure = waited ? waited->error().text() : std::string(kTurnedOff);
    // The attempt keeps nothing: its handles, and with them its connection, go before the failure is reported.
    adapter.reset();
    client.reset();
    co_return unexpected(std::move(failure));
  }
  co_return adapter;
}

rt::Task<Expected<ble::AdapterPtr, std::string>> get_adapter(AppStatePtr state) {
  auto init = [state] { return init_adapter(state); };
  auto cell = co_await state->adapter.get_or_try_init<std::string>(std::move(init));
  if (!cell) co_return unexpected(std::move(cell).error());
  co_return **cell;
}

}  // namespace velocanto::bluetooth
