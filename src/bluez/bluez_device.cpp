// Devices, GATT services and characteristics over BlueZ, and the notification streams.
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "bluez/bluez_core.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velocanto::bluez::detail {

namespace {

// Turns BlueZ objects on D-Bus into peripheral, service and characteristic objects that hold an
// object path and a shared ClientCore and ask BlueZ when called. make_peripheral() is the way in:
// discovery waits until the device's services are resolved, filters the managed objects by path
// and interface and wraps the matches, and a service lists its characteristics the same way.
// Reads, writes and property queries go through the core, while notify() returns a stream fed by a
// signal subscription. The static member coroutines take what they need by value, so a pending
// task does not depend on the object that started it.
constexpr std::string_view kTarget = "velocanto::bluez";

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The values of one characteristic's "Value" changes. Ends when the characteristic's object goes away or the
// connection stops delivering. Released: the subscription ends, then the shared hold (StopNotify when last).
class NotifyStream final : public ble::Stream<ble::Bytes> {
 public:
  NotifyStream(std::unique_ptr<dbus::SignalStream> signals, std::string path)
      : signals_(std::move(signals)), path_(std::move(path)) {}

  // Comes after construction because the stream's subscription has to exist before the hold is
  // acquired. Until then the stream owns just its subscription.
  void hold(SharedActivity::HoldPtr hold) { hold_ = std::move(hold); }

  // Skips signals until one carries a readable Value of this characteristic. A value equal to the
  // one before is delivered again, since nothing here compares them.
  rt::Task<std::optional<ble::Bytes>> next() override {
    while (!ended_) {
      auto message = co_await signals_->next();
      if (!message) break;
      if (message->is_signal(kObjectManager, "InterfacesRemoved")) {
        auto removed = dbus::read_interfaces_removed(*message);
        // The signal names the removed object in its body, so the path is compared here. Loss of
        // another object, or of a different interface on this one, leaves the stream running; a
        // match makes the loop condition fail after the continue.
        if (removed && removed->path == path_ && lists(removed->interfaces, kGattCharacteristic)) ended_ = true;
        continue;
      }
      auto change = dbus::read_changed_property(*message, "Value");
      // Passes over changes without a new Value, for instance one that reports just Notifying.
      if (!change || change->interface != kGattCharacteristic || !change->value) continue;
      auto bytes = std::move(*change->value).to_bytes();
      if (!bytes) {
        log::debug(kTarget, "Ignoring a Value of {} with signature {}", path_, change->value->signature());
        continue;
      }
      co_return std::move(*bytes);
    }
    // Also reached by the break above: a later next() then returns none at once instead of
    // awaiting a finished signal stream again.
    ended_ = true;
    co_return std::nullopt;
  }

 private:
  SharedActivity::HoldPtr hold_;
  std::unique_ptr<dbus::SignalStream> signals_;  // declared after hold_: ends first
  std::string path_;
  // Never reset: the end of the stream is final, even if an object with the same path appears
  // later.
  bool ended_ = false;
};

class CharacteristicImpl final : public ble::Characteristic {
 public:
  // Members are initialised in declaration order, so path_ must stay declared before read_call_,
  // which is built from it. The parameter `path` is already moved from by then.
  CharacteristicImpl(std::shared_ptr<ClientCore> core, std::string path)
      : core_(std::move(core)), path_(std::move(path)), read_call_(prepare_read(path_)) {}

  rt::Task<ble::Result<ble::Uuid>> uuid() override { return read_uuid(core_, path_, kGattCharacteristic); }

  rt::Task<ble::Result<ble::CharacteristicFlags>> flags() override { return read_flags(core_, path_); }

  rt::Task<ble::Result<ble::Bytes>> read() override { return read_value(core_, read_call_); }

  // Builds the two arguments of WriteValue in the order BlueZ expects, the bytes and then the
  // options. WithResponse gives type "request"; the other write type gives "command".
  rt::Task<ble::Result<void>> write(ble::Bytes value, ble::WriteType type) override {
    std::vector<std::pair<std::string, dbus::Value>> options;
    options.emplace_back("offset", dbus::Value::uint16(0));
    options.emplace_back("type", dbus::Value::string(type == ble::WriteType::WithResponse ? "request" : "command"));
    options.emplace_back("prepare-authorize", dbus::Value::boolean(false));
    std::vector<dbus::Value> args;
    args.push_back(dbus::Value::bytes(std::move(value)));
    args.push_back(dbus::Value::string_dict(std::move(options)));
    return core_->call_void(path_, kGattCharacteristic, "WriteValue", std::move(args));
  }

  rt::Task<ble::Result<ble::StreamPtr<ble::Bytes>>> notify() override { return start_notify(core_, path_); }

  // Public and given the interface as a parameter because ServiceImpl reads its UUID through it
  // too: the property has the same name on both interfaces. A failed read returns the bus error
  // before any parsing.
  static rt::Task<ble::Result<ble::Uuid>> read_uuid(std::shared_ptr<ClientCore> core, std::string path,
                                                    std::string interface) {
    auto text = co_await core->get_string(std::move(path), std::move(interface), "UUID");
    if (!text) co_return unexpected(std::move(text).error());
    co_return parse_bluez_uuid(*text);
  }

 private:
  static rt::Task<ble::Result<ble::CharacteristicFlags>> read_flags(std::shared_ptr<ClientCore> core,
                                                                    std::string path) {
    auto texts = co_await core->get_strings(std::move(path), kGattCharacteristic, "Flags");
    if (!texts) co_return unexpected(std::move(texts).error());
    co_return ble::parse_flags(*texts);
  }

  // Static, as it runs in the constructor's initialiser list. The options hold just the offset, so
  // one message serves each read() of this characteristic.
  static dbus::Message prepare_read(const std::string& path) {
    std::vector<std::pair<std::string, dbus::Value>> options;
    options.emplace_back("offset", dbus::Value::uint16(0));
    std::vector<dbus::Value> args;
    args.push_back(dbus::Value::string_dict(std::move(options)));
    return ClientCore::prepare(path, kGattCharacteristic, "ReadValue", args);
  }

  // Sends a copy of the prepared call, because a sent message carries a serial and cannot go out
  // again. The first argument of the reply must convert to bytes; a reply with unreadable or no
  // arguments becomes an internal error, not an empty value.
  static rt::Task<ble::Result<ble::Bytes>> read_value(std::shared_ptr<ClientCore> core, dbus::Message call) {
    auto reply = co_await core->call_copy(std::move(call));
    if (!reply) co_return unexpected(std::move(reply).error());
    auto values = reply->args();
    if (!values || values->empty()) co_return unexpected(internal(std::string(dbus::kInvalidValue)));
    auto bytes = std::move(values->front()).to_bytes();
    if (!bytes) co_return unexpected(internal(std::move(bytes).error()));
    co_return std::move(*bytes);
  }

  static rt::Task<ble::Result<ble::StreamPtr<ble::Bytes>>> start_notify(std::shared_ptr<ClientCore> core,
                                                                        std::string path) {
    // Subscribe before StartNotify, so that the first values are kept.
    std::vector<dbus::SignalMatch> matches;
    matches.push_back({kProperties, "PropertiesChanged", path});
    matches.push_back({kObjectManager, "InterfacesRemoved", ""});
    auto signals = core->connection()->subscribe(std::move(matches));
    // Owns the subscription from here on, so a failed acquire below ends it when the coroutine
    // returns.
    auto stream = std::make_unique<NotifyStream>(std::move(signals), path);
    auto activity = core->notify_activity(path);
    // Suspends until the shared activity is held. Signals arriving meanwhile belong to the
    // subscription made above, and the stream hands them out once the caller has it.
    auto hold = co_await SharedActivity::acquire(std::move(activity), core);
    if (!hold) co_return unexpected(std::move(hold).error());
    stream->hold(std::move(*hold));
    co_return ble::StreamPtr<ble::Bytes>(std::move(stream));
  }

  std::shared_ptr<ClientCore> core_;
  std::string path_;
  const dbus::Message read_call_;  // ReadValue with offset 0, never sent itself
};

// The objects below `parent` that implement `interface`, in BlueZ's order.
rt::Task<ble::Result<std::vector<std::string>>> children(std::shared_ptr<ClientCore> core, std::string parent,
                                                         std::string interface) {
  auto objects = co_await core->managed_objects(dbus::ObjectDetail::InterfaceNames);
  if (!objects) co_return unexpected(std::move(objects).error());
  std::vector<std::string> paths;
  for (const auto& object : *objects)
    if (dbus::is_below(object.path, parent) && object.implements(interface)) paths.push_back(object.path);
  co_return paths;
}

class ServiceImpl final : public ble::Service {
 public:
  ServiceImpl(std::shared_ptr<ClientCore> core, std::string path) : core_(std::move(core)), path_(std::move(path)) {}

  rt::Task<ble::Result<ble::Uuid>> uuid() override {
    return CharacteristicImpl::read_uuid(core_, path_, kGattService);
  }

  rt::Task<ble::Result<std::vector<ble::CharacteristicPtr>>> characteristics() override {
    return list(core_, path_);
  }

 private:
  // Makes the objects without asking for their UUIDs or flags; those are fetched when called for.
  // Each object shares the core, so it can outlive the service it came from.
  static rt::Task<ble::Result<std::vector<ble::CharacteristicPtr>>> list(std::shared_ptr<ClientCore> core,
                                                                         std::string path) {
    auto paths = co_await children(core, std::move(path), kGattCharacteristic);
    if (!paths) co_return unexpected(std::move(paths).error());
    std::vector<ble::CharacteristicPtr> out;
    for (auto& p : *paths) out.push_back(std::make_shared<CharacteristicImpl>(core, std::move(p)));
    co_return out;
  }

  std::shared_ptr<ClientCore> core_;
  std::string path_;
};

rt::Task<ble::Result<std::vector<ble::ServicePtr>>> list_services(std::shared_ptr<ClientCore> core,
                                                                  std::string device_path) {
  auto paths = co_await children(core, std::move(device_path), kGattService);
  if (!paths) co_return unexpected(std::move(paths).error());
  std::vector<ble::ServicePtr> out;
  for (auto& p : *paths) out.push_back(std::make_shared<ServiceImpl>(core, std::move(p)));
  co_return out;
}

// Waits for the device's ServicesResolved to turn true.
rt::Task<ble::Result<void>> wait_resolved(dbus::SignalStream* signals, std::string path) {
  while (true) {
    auto message = co_await signals->next();
    // The stream ended before the property turned true, so no later signal could answer.
    if (!message) co_return unexpected(ble::Error::lost_connection());
    if (message->is_signal(kObjectManager, "InterfacesRemoved")) {
      auto removed = dbus::read_interfaces_removed(*message);
      // A removed device can no longer resolve its services: fail now, with the error of an
      // unknown object, instead of waiting for the timeout.
      if (removed && removed->path == path && lists(removed->interfaces, kDevice))
        co_return unexpected(ble::Error::from_reply(kUnknownObject, ""));
      continue;
    }
    auto change = dbus::read_properties_changed(*message);
    if (!change || change->interface != kDevice) continue;
    // Other device properties, and a ServicesResolved of false, keep the loop waiting.
    if (const dbus::Value* value = dbus::find_property(change->changed, "ServicesResolved")) {
      auto resolved = value->to_bool();
      if (resolved && *resolved) co_return ble::Result<void>{};
    }
  }
}

class PeripheralImpl final : public ble::Peripheral {
 public:
  PeripheralImpl(std::shared_ptr<ClientCore> core, std::string path, ble::Address address)
      : core_(std::move(core)), path_(std::move(path)), address_(address) {}

  ble::Address address() const override { return address_; }
  rt::Task<ble::Result<std::string>> alias() override { return core_->get_string(path_, kDevice, "Alias"); }
  rt::Task<ble::Result<bool>> is_connected() override { return core_->get_bool(path_, kDevice, "Connected"); }
  rt::Task<ble::Result<void>> connect() override { return core_->call_void(path_, kDevice, "Connect", {}); }
  rt::Task<ble::Result<void>> disconnect() override { return core_->call_void(path_, kDevice, "Disconnect", {}); }
  rt::Task<ble::Result<std::vector<ble::ServicePtr>>> discover_services() override {
    return discover(core_, path_, last_discovery_);
  }
  rt::Task<ble::Result<std::vector<ble::ServicePtr>>> services() override {
    // Runs when services() is called, not when its task is awaited, so the call itself uses up the
    // listing. A second services() in a row asks BlueZ.
    if (auto listed = last_discovery_->take()) return ready(std::move(*listed));
    return resolved_services(core_, path_);
  }

 private:
  // The listing of the last discovery, handed once to the next services() call: asked right after a discovery,
  // BlueZ would answer with the same objects, and the connect saves two round trips.
  struct LastDiscovery {
    void put(std::vector<ble::ServicePtr> services) {
      std::lock_guard lock(mutex);
      listed = std::move(services);
    }
    std::optional<std::vector<ble::ServicePtr>> take() {
      std::lock_guard lock(mutex);
      // Moving out of the optional alone would leave it engaged with a moved-from list, and the
      // next take() would return that. A discovery that found no services still counts as a
      // listing: its empty list is handed out once.
      return std::exchange(listed, std::nullopt);
    }
    // Guards `listed`, as a discovery task and a services() call may run on different threads.
    std::mutex mutex;
    std::optional<std::vector<ble::ServicePtr>> listed;
  };

  static rt::Task<ble::Result<std::vector<ble::ServicePtr>>> ready(std::vector<ble::ServicePtr> services) {
    co_return services;
  }

  // Reads ServicesResolved first and waits for the signal just when it is false, so an already
  // resolved device is listed at once.
  static rt::Task<ble::Result<std::vector<ble::ServicePtr>>> discover(std::shared_ptr<ClientCore> core,
                                                                      std::string path,
                                                                      std::shared_ptr<LastDiscovery> last) {
    last->take();  // a listing from before is stale now
    // Subscribe before the read, so that a change in between is not missed.
    std::vector<dbus::SignalMatch> matches;
    matches.push_back({kProperties, "PropertiesChanged", path});
    matches.push_back({kObjectManager, "InterfacesRemoved", ""});
    auto signals = core->connection()->subscribe(std::move(matches));
    auto resolved = co_await core->get_bool(path, kDevice, "ServicesResolved");
    if (!resolved) co_return unexpected(std::move(resolved).error());
    if (!*resolved) {
      auto wait = wait_resolved(signals.get(), path);
      // Two results are nested here: the outer one is missing when the time ran out, the inner one
      // tells how the wait itself ended. `signals` stays in this coroutine's frame for the whole
      // wait.
      auto waited = co_await rt::with_timeout(core->options().services_resolved_timeout, std::move(wait));
      if (!waited) co_return unexpected(ble::Error::services_not_resolved());
      if (!*waited) co_return unexpected(std::move(*waited).error());
    }
    auto listed = co_await list_services(core, path);
    // Stores a copy that points to the same service objects the caller receives. After a failure
    // nothing is stored, so the next services() asks BlueZ.
    if (listed) last->put(*listed);
    co_return listed;
  }

  // Unlike discover(), does not wait: unresolved services are an error at once, since a listing
  // taken now could be incomplete.
  static rt::Task<ble::Result<std::vector<ble::ServicePtr>>> resolved_services(std::shared_ptr<ClientCore> core,
                                                                               std::string path) {
    auto resolved = co_await core->get_bool(path, kDevice, "ServicesResolved");
    if (!resolved) co_return unexpected(std::move(resolved).error());
    if (!*resolved) co_return unexpected(ble::Error::services_not_resolved());
    co_return co_await list_services(core, path);
  }

  std::shared_ptr<ClientCore> core_;
  std::string path_;
  ble::Address address_;
  // Shared with the discovery task, which can then still store its listing if the peripheral is
  // released meanwhile.
  std::shared_ptr<LastDiscovery> last_discovery_ = std::make_shared<LastDiscovery>();
};

}  // namespace

// Makes no bus call: neither the path nor the address is checked here, and a path without a device
// shows up as an error of the first request.
ble::PeripheralPtr make_peripheral(std::shared_ptr<ClientCore> core, std::string path, ble::Address address) {
  return std::make_shared<PeripheralImpl>(std::move(core), std::move(path), address);
}

}  // namespace velocanto::bluez::detail
