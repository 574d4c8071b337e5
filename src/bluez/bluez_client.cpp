// Temporary stand-in until the D-Bus client lands: every connection attempt fails.
#include "bluez/bluez_client.hpp"

namespace velocanto::bluez {

ble::Connector system_bus_connector(rt::Handle, ClientOptions) {
  return []() -> rt::Task<ble::Result<ble::ClientPtr>> {
    co_return unexpected(ble::Error::internal("D-Bus error not built yet"));
  };
}

}  // namespace velocanto::bluez
