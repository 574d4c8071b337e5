// The Bluetooth LE client interface that the program's Bluetooth logic talks to. bluez/ implements it over D-Bus;
// unit tests implement it in process.
//
// Handles are shared pointers: copies are cheap and refer to the same object over the same client connection.
// Every operation is an awaitable that honours aborts. An adapter handle keeps its client connection open.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluez/error.hpp"
#include "bluez/uuid.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::ble {

using Address = std::array<std::uint8_t, 6>;  // in the order the device id text shows them
using Bytes = std::vector<std::uint8_t>;

// "00:1A:7D:DA:71:13"
std::string address_text(const Address& address);
// Reads "00:1A:7D:DA:71:13" (either letter case); none for anything else.
std::optional<Address> parse_address(std::string_view text);

// A stream of items. Releasing it ends the subscription behind it; the client stops at BlueZ in the background.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  // The next item, or none once the stream has ended. An aborted wait loses no item.
  virtual rt::Task<std::optional<T>> next() = 0;
};
template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

enum class CharacteristicFlag : std::uint32_t {
  Read = 1u << 0,
  Write = 1u << 1,
  WriteWithoutResponse = 1u << 2,
  Notify = 1u << 3,
  Indicate = 1u << 4,
  Broadcast = 1u << 5,
  AuthenticatedSignedWrites = 1u << 6,
};

struct CharacteristicFlags {
  std::uint32_t bits = 0;
  bool has(CharacteristicFlag flag) const { return (bits & static_cast<std::uint32_t>(flag)) != 0; }
  void set(CharacteristicFlag flag) { bits |= static_cast<std::uint32_t>(flag); }
  friend bool operator==(const CharacteristicFlags&, const CharacteristicFlags&) = default;
};

// BlueZ's flag texts ("read", "write-without-response", ...) to flags; unknown texts are ignored.
CharacteristicFlags parse_flags(const std::vector<std::string>& texts);

enum class WriteType { WithResponse, WithoutResponse };

class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual rt::Task<Result<Uuid>> uuid() = 0;
  virtual rt::Task<Result<CharacteristicFlags>> flags() = 0;
  virtual rt::Task<Result<Bytes>> read() = 0;
  virtual rt::Task<Result<void>> write(Bytes value, WriteType type) = 0;
  // Values of the characteristic's notifications or indications. Subscriptions of one characteristic share one
  // StartNotify; StopNotify follows when the last one is released. A start while a stop is in flight waits for it.
  virtual rt::Task<Result<StreamPtr<Bytes>>> notify() = 0;
};
using CharacteristicPtr = std::shared_ptr<Characteristic>;

class Service {
 public:
  virtual ~Service() = default;
  virtual rt::Task<Result<Uuid>> uuid() = 0;
  virtual rt::Task<Result<std::vector<CharacteristicPtr>>> characteristics() = 0;
};
using ServicePtr = std::shared_ptr<Service>;

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual Address address() const = 0;
  // BlueZ's "Alias".
  virtual rt::Task<Result<std::string>> alias() = 0;
  // The device's "Connected" property.
  virtual rt::Task<Result<bool>> is_connected() = 0;
  virtual rt::Task<Result<void>> connect() = 0;
  virtual rt::Task<Result<void>> disconnect() = 0;
  // Waits for "ServicesResolved" (up to the client's limit), then lists the services.
  virtual rt::Task<Result<std::vector<ServicePtr>>> discover_services() = 0;
  // The services below the device; Error::services_not_resolved() when BlueZ has not resolved them. Right after
  // a discovery, the discovery's own listing (once).
  virtual rt::Task<Result<std::vector<ServicePtr>>> services() = 0;
};
using PeripheralPtr = std::shared_ptr<Peripheral>;

// A change of one adapter property; `value` holds the new value when it is a boolean.
struct AdapterChange {
  std::string property;
  std::optional<bool> value;
};

using ScanItem = Result<PeripheralPtr>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual const std::string& name() const = 0;  // "hci0"
  virtual rt::Task<Result<bool>> powered() = 0;
  // Ends when the adapter's object is removed or the connection stops delivering signals.
  virtual rt::Task<Result<StreamPtr<AdapterChange>>> property_changes() = 0;
  // Known devices first, then added ones; each passed on when its UUIDs share one with `filter` (an empty filter
  // passes every device). Holds the adapter's one discovery until the stream is released.
  virtual rt::Task<Result<StreamPtr<ScanItem>>> scan(std::vector<Uuid> filter) = 0;
  virtual rt::Task<Result<PeripheralPtr>> device(const Address& address) = 0;
};
using AdapterPtr = std::shared_ptr<Adapter>;

// One connection to BlueZ. Released when the last handle opened on it is released.
class Client {
 public:
  virtual ~Client() = default;
  // Names of the objects at "/org/bluez/<name>" that implement org.bluez.Adapter1, in BlueZ's order.
  virtual rt::Task<Result<std::vector<std::string>>> adapter_names() = 0;
  virtual rt::Task<Result<AdapterPtr>> open_adapter(std::string name) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Opens a new client connection.
using Connector = std::function<rt::Task<Result<ClientPtr>>()>;

}  // namespace velocanto::ble
