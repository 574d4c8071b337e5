// Inside the BlueZ client: the per-connection core that sends BlueZ's messages, maps D-Bus failures to ble::Error,
// and the shared start/stop bookkeeping behind discovery and notifications. Only bluez_*.cpp include this.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bluez/ble.hpp"
#include "bluez/bluez_client.hpp"
#include "dbus/async_queue.hpp"
#include "dbus/connection.hpp"
#include "runtime/async_mutex.hpp"

namespace velocanto::bluez::detail {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kGattService = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kAdapterPrefix = "/org/bluez/";

// The one place where D-Bus failures become the client's errors.
ble::Error to_error(const dbus::CallError& error);
// "invalid value", "key {} is missing", ... as the client's internal error.
ble::Error internal(std::string detail);

// "/org/bluez/hci0/dev_C0_FF_EE_00_00_01" for adapter "/org/bluez/hci0" and C0:FF:EE:00:00:01.
std::string device_path(const std::string& adapter_path, const ble::Address& address);
// The address in a device path's last element ("dev_C0_FF_EE_00_00_01"), if it has that form.
std::optional<ble::Address> address_from_path(std::string_view path);
// A UUID text as BlueZ writes it; Error internal("invalid UUID: {}") otherwise.
ble::Result<ble::Uuid> parse_bluez_uuid(const std::string& text);

class SharedActivity;
class ClientCore;

// A device handle over the core's connection (no D-Bus traffic).
ble::PeripheralPtr make_peripheral(std::shared_ptr<ClientCore> core, std::string path, ble::Address address);

// One client connection with what its handles share.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(rt::Handle runtime, ClientOptions options, std::shared_ptr<dbus::Connection> connection)
      : runtime_(std::move(runtime)), options_(options), connection_(std::move(connection)) {}

  const rt::Handle& runtime() const { return runtime_; }
  const ClientOptions& options() const { return options_; }
  const std::shared_ptr<dbus::Connection>& connection() const { return connection_; }

  // A method call to org.bluez, with the client's reply limit; failures as D-Bus reports them.
  rt::Task<dbus::CallResult<dbus::Message>> call_raw(std::string path, std::string interface, std::string member,
                                                     std::vector<dbus::Value> args);
  // The same, with failures as client errors.
  rt::Task<ble::Result<dbus::Message>> call(std::string path, std::string interface, std::string member,
                                            std::vector<dbus::Value> args);
  rt::Task<ble::Result<void>> call_void(std::string path, std::string interface, std::string member,
                                        std::vector<dbus::Value> args);
  // A method call to org.bluez; empty when a name, the path or an argument cannot be written.
  static dbus::Message prepare(std::string_view path, std::string_view interface, std::string_view member,
                               const std::vector<dbus::Value>& args);
  // A call built once by `prepare`, sent as a fresh copy each time: copying costs a fraction of building.
  rt::Task<ble::Result<dbus::Message>> call_copy(dbus::Message prepared);

  // Properties.Get; the value inside the reply's variant.
  rt::Task<dbus::CallResult<dbus::Value>> get_raw(std::string path, std::string interface, std::string name);
  rt::Task<ble::Result<dbus::Value>> get(std::string path, std::string interface, std::string name);
  rt::Task<ble::Result<bool>> get_bool(std::string path, std::string interface, std::string name);
  rt::Task<ble::Result<std::string>> get_string(std::string path, std::string interface, std::string name);
  rt::Task<ble::Result<std::vector<std::string>>> get_strings(std::string path, std::string interface,
                                                              std::string name);

  // GetManagedObjects on "/", in BlueZ's order.
  rt::Task<ble::Result<std::vector<dbus::ManagedObject>>> managed_objects(
      dbus::ObjectDetail detail = dbus::ObjectDetail::Properties);

  // The notification bookkeeping of one characteristic object on this connection.
  std::shared_ptr<SharedActivity> notify_activity(const std::string& path);

 private:
  // Sends a call made by `prepare` (an empty one fails as unbuildable), with the client's reply limit.
  rt::Task<dbus::CallResult<dbus::Message>> send(dbus::Message message);

  rt::Handle runtime_;
  ClientOptions options_;
  std::shared_ptr<dbus::Connection> connection_;
  std::mutex notify_mutex_;
  std::map<std::string, std::weak_ptr<SharedActivity>> notify_;
};

// A BlueZ activity that many holders share: started by the first, stopped in the background after the last has
// gone. A start waits for a stop that is in flight; a stop that has not been sent yet is called off by a new holder.
// The start runs to its end even when the holder that asked for it is aborted; an unclaimed hold is released.
class SharedActivity : public std::enable_shared_from_this<SharedActivity> {
 public:
  struct Step {
    std::string member;
    std::vector<dbus::Value> args;
  };

  class Hold {
   public:
    explicit Hold(std::shared_ptr<SharedActivity> activity) : activity_(std::move(activity)) {}
    ~Hold() { activity_->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<SharedActivity> activity_;
  };
  using HoldPtr = std::unique_ptr<Hold>;

  SharedActivity(std::string path, std::string interface, std::vector<Step> start, Step stop)
      : path_(std::move(path)), interface_(std::move(interface)), start_(std::move(start)), stop_(std::move(stop)) {}

  static rt::Task<ble::Result<HoldPtr>> acquire(std::shared_ptr<SharedActivity> self,
                                                std::shared_ptr<ClientCore> core);

 private:
  HoldPtr try_join();  // under mutex_
  void release();
  static rt::Task<void> run_start(std::shared_ptr<SharedActivity> self, std::shared_ptr<ClientCore> core,
                                  std::shared_ptr<dbus::AsyncQueue<ble::Result<HoldPtr>>> out);
  static rt::Task<void> run_stop(std::shared_ptr<SharedActivity> self);

  const std::string path_;
  const std::string interface_;
  const std::vector<Step> start_;
  const Step stop_;

  rt::AsyncMutex order_;  // held by one start or stop at a time
  std::mutex mutex_;
  std::size_t holders_ = 0;
  bool stop_pending_ = false;            // the last holder left; the stop has not been sent yet
  std::shared_ptr<ClientCore> owner_;    // the connection that started it, kept open until it is stopped
};

}  // namespace velocanto::bluez::detail
