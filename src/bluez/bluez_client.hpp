// The Bluetooth LE client over BlueZ on the D-Bus system bus.
#pragma once

#include <chrono>

#include "bluez/ble.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::bluez {

struct ClientOptions {
  std::chrono::milliseconds reply_timeout{120'000};
  std::chrono::milliseconds add_match_timeout{10'000};
  std::chrono::milliseconds services_resolved_timeout{120'000};
};

// Opens a new private connection to the system bus (on the runtime's blocking pool) for each call.
ble::Connector system_bus_connector(rt::Handle runtime, ClientOptions options = {});

}  // namespace velocanto::bluez
