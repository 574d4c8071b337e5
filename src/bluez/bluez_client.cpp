// The client, its adapters, the adapter's property stream and the scan over BlueZ.
#include "bluez/bluez_client.hpp"

#include <algorithm>
#include <deque>

#include "bluez/bluez_core.hpp"
#include "logging/log.hpp"

namespace velocanto::bluez {

namespace {

using namespace detail;

constexpr std::string_view kTarget = "velocanto::bluez";

// ---- Discovery: one per adapter per bus within the process ----

std::shared_ptr<SharedActivity> discovery_activity(const std::string& bus_id, const std::string& adapter_path) {
  // The map is shared by all clients in the process, so two connections to the same bus count as
  // holders of one discovery per adapter. It stores weak pointers: the holds and the running start
  // or stop tasks keep an activity alive, not the map.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SharedActivity>> activities;
  std::lock_guard lock(mutex);
  // Entries whose activity has gone are dropped at each lookup, so the map does not grow with
  // adapters that come and go.
  for (auto it = activities.begin(); it != activities.end();) {
    if (it->second.expired()) it = activities.erase(it);
    else ++it;
  }
  // The newline cannot occur in a D-Bus object path, so it separates the two parts of the key
  // clearly. A new key yields an empty weak pointer, whose lock() gives null, and so falls through
  // to creation just like an expired one.
  auto& slot = activities[bus_id + "\n" + adapter_path];
  if (auto existing = slot.lock()) return existing;
  // No service filter at BlueZ: every device is matched here, per device.
  std::vector<std::pair<std::string, dbus::Value>> filter;
  filter.emplace_back("UUIDs", dbus::Value::strings({}));
  filter.emplace_back("Transport", dbus::Value::string("auto"));
  filter.emplace_back("DuplicateData", dbus::Value::boolean(true));
  filter.emplace_back("Discoverable", dbus::Value::boolean(false));
  // The steps are sent in this order and the first failure ends the start, so StartDiscovery goes
  // out only after BlueZ has accepted the filter.
  std::vector<SharedActivity::Step> start;
  start.push_back({"SetDiscoveryFilter", {dbus::Value::string_dict(std::move(filter))}});
  start.push_back({"StartDiscovery", {}});
  auto created = std::make_shared<SharedActivity>(adapter_path, kAdapter, std::move(start),
                                                  SharedActivity::Step{"StopDiscovery", {}});
  slot = created;
  return created;
}

// ---- The adapter's property changes ----

class AdapterChanges final : public ble::Stream<ble::AdapterChange> {
 public:
  AdapterChanges(std::unique_ptr<dbus::SignalStream> signals, std::string path)
      : signals_(std::move(signals)), path_(std::move(path)) {}

  // One PropertiesChanged can carry several changes, so they are buffered and handed out one per
  // call. With two changed properties and one invalidated, the first call awaits the message and
  // the next two return from the buffer without waiting.
  rt::Task<std::optional<ble::AdapterChange>> next() override {
    while (true) {
      if (!buffered_.empty()) {
        ble::AdapterChange change = std::move(buffered_.front());
        buffered_.pop_front();
        co_return change;
      }
      // Checked after the buffer, so changes already received are still delivered before the end.
      // Once set, later calls return none without touching the signals again.
      if (ended_) co_return std::nullopt;
      auto message = co_await signals_->next();
      if (!message) {
        ended_ = true;
        continue;
      }
      // This subscription is not bound to the adapter's path, so removals of other objects arrive
      // here as well. The stream ends only when this very path loses its Adapter1 interface; a
      // device's removal is skipped.
      if (message->is_signal(kObjectManager, "InterfacesRemoved")) {
        auto removed = dbus::read_interfaces_removed(*message);
        if (removed && removed->path == path_ &&
            std::find(removed->interfaces.begin(), removed->interfaces.end(), kAdapter) != removed->interfaces.end())
          ended_ = true;
        continue;
      }
      auto change = dbus::read_properties_changed(*message);
      if (!change) {
        log::debug(kTarget, "Ignoring a malformed PropertiesChanged of {}: {}", path_, change.error());
        continue;
      }
      // The same object can carry other interfaces whose properties change too; those are not
      // adapter changes.
      if (change->interface != kAdapter) continue;
      for (const auto& [name, value] : change->changed) {
        // A value that is not a boolean is no error here: the change is queued with its name and
        // no value, so the consumer still learns that the property moved.
        auto flag = value.to_bool();
        buffered_.push_back(ble::AdapterChange{name, flag ? std::optional<bool>(*flag) : std::nullopt});
      }
      // An invalidated property comes without its new value. It looks the same to the consumer as
      // a non-boolean change and has to be read again if the value matters.
      for (const auto& name : change->invalidated) buffered_.push_back(ble::AdapterChange{name, std::nullopt});
    }
  }

 private:
  std::unique_ptr<dbus::SignalStream> signals_;
  std::string path_;
  std::deque<ble::AdapterChange> buffered_;
  bool ended_ = false;
};

// ---- The scan ----

class ScanStream final : public ble::Stream<ble::ScanItem> {
 public:
  struct Candidate {
    std::string path;
    std::optional<ble::Address> address;
  };

  ScanStream(std::shared_ptr<ClientCore> core, std::string adapter_path, std::vector<ble::Uuid> filter,
             std::unique_ptr<dbus::SignalStream> added)
      : core_(std::move(core)),
        adapter_path_(std::move(adapter_path)),
        filter_(std::move(filter)),
        added_(std::move(added)) {}

  void hold(SharedActivity::HoldPtr discovery) { discovery_ = std::move(discovery); }
  // Used both for the first listing and for each InterfacesAdded signal, so both sources pass the
  // same checks. It only queues; the filter is applied later, in next().
  void add_candidate(const dbus::ManagedObject& object) {
    if (!dbus::is_below(object.path, adapter_path_)) return;
    const dbus::InterfaceData* device = object.find(kDevice);
    if (device == nullptr) return;
    Candidate candidate{object.path, address_from_path(object.path)};
    // The path is the first source of the address and the "Address" property the fallback. If
    // neither can be read, the candidate is queued without one and decide() turns it into an error
    // item instead of dropping it silently.
    if (!candidate.address) {
      if (const dbus::Value* address = dbus::find_property(device->properties, "Address")) {
        if (auto text = address->to_string()) candidate.address = ble::parse_address(*text);
      }
    }
    pending_.push_back(std::move(candidate));
  }

  // Queued candidates are finished before a new signal is awaited, which puts the known devices
  // first. Nothing here removes duplicates: a device added between the subscription and the
  // listing can come up twice.
  rt::Task<std::optional<ble::ScanItem>> next() override {
    while (true) {
      if (!pending_.empty()) {
        // The candidate leaves the queue only once it is decided, so an aborted wait loses nothing.
        auto decided = co_await decide(pending_.front());
        pending_.pop_front();
        if (decided) co_return std::move(*decided);
        continue;
      }
      auto message = co_await added_->next();
      if (!message) co_return std::nullopt;
      auto object = dbus::read_interfaces_added(*message);
      if (!object) {
        log::debug(kTarget, "Ignoring a malformed InterfacesAdded: {}", object.error());
        continue;
      }
      add_candidate(*object);
    }
  }

 private:
  // The item for one device, or none when it does not pass the filter.
  rt::Task<std::optional<ble::ScanItem>> decide(Candidate candidate) {
    if (!candidate.address) co_return ble::ScanItem(unexpected(internal(std::string(dbus::kInvalidValue))));
    // Without a filter no property is read, so passing a device on costs no D-Bus call.
    if (filter_.empty()) co_return ble::ScanItem(make_peripheral(core_, candidate.path, *candidate.address));
    // get_raw keeps the D-Bus error name, which the check below needs; get() would already have
    // mapped it to a client error.
    auto value = co_await core_->get_raw(candidate.path, kDevice, "UUIDs");
    if (!value) {
      const auto& error = value.error();
      // A device without a UUIDs property cannot match a filter, so it is passed over. Other
      // failures become an error item for this one device, and the scan goes on with the next
      // candidate.
      if (error.kind == dbus::CallError::Kind::Reply && error.name == kInvalidArgs) co_return std::nullopt;  // no list
      co_return ble::ScanItem(unexpected(to_error(error)));
    }
    auto texts = value->to_strings();
    if (!texts) co_return ble::ScanItem(unexpected(internal(std::move(texts).error())));
    bool matched = false;
    for (const auto& text : *texts) {
      auto uuid = parse_bluez_uuid(text);
      if (!uuid) co_return ble::ScanItem(unexpected(std::move(uuid).error()));
      // The loop runs on after a match, so each text is still parsed. For a device listing a
      // wanted UUID followed by an unreadable one, the result is the error and not the peripheral.
      matched = matched || std::find(filter_.begin(), filter_.end(), *uuid) != filter_.end();
    }
    if (!matched) co_return std::nullopt;
    co_return ble::ScanItem(make_peripheral(core_, candidate.path, *candidate.address));
  }

  std::shared_ptr<ClientCore> core_;
  std::string adapter_path_;
  std::vector<ble::Uuid> filter_;
  std::unique_ptr<dbus::SignalStream> added_;
  SharedActivity::HoldPtr discovery_;  // released after the subscription (members end in reverse order)
  std::deque<Candidate> pending_;
};

// ---- Adapter and client ----

class AdapterImpl final : public ble::Adapter {
 public:
  // The path is built from the member name_, as the parameter has been moved from by then. This
  // relies on name_ being declared before path_. "hci0" gives "/org/bluez/hci0".
  AdapterImpl(std::shared_ptr<ClientCore> core, std::string name)
      : core_(std::move(core)), name_(std::move(name)), path_(kAdapterPrefix + name_) {}

  const std::string& name() const override { return name_; }

  rt::Task<ble::Result<bool>> powered() override { return core_->get_bool(path_, kAdapter, "Powered"); }

  rt::Task<ble::Result<ble::StreamPtr<ble::AdapterChange>>> property_changes() override {
    std::vector<dbus::SignalMatch> matches;
    matches.push_back({kProperties, "PropertiesChanged", path_});
    matches.push_back({kObjectManager, "InterfacesRemoved", ""});
    auto signals = core_->connection()->subscribe(std::move(matches));
    co_return ble::StreamPtr<ble::AdapterChange>(std::make_unique<AdapterChanges>(std::move(signals), path_));
  }

  rt::Task<ble::Result<ble::StreamPtr<ble::ScanItem>>> scan(std::vector<ble::Uuid> filter) override {
    return start_scan(core_, path_, std::move(filter));
  }

  // Builds the handle from the address alone and does not ask BlueZ, so success does not mean that
  // BlueZ knows the device.
  rt::Task<ble::Result<ble::PeripheralPtr>> device(const ble::Address& address) override {
    return make_device(core_, device_path(path_, address), address);
  }

 private:
  static rt::Task<ble::Result<ble::PeripheralPtr>> make_device(std::shared_ptr<ClientCore> core, std::string path,
                                                               ble::Address address) {
    co_return make_peripheral(std::move(core), std::move(path), address);
  }

  // Static, with the core taken by value: the task's own frame keeps the connection open, even if
  // the adapter handle is released while the scan is starting.
  static rt::Task<ble::Result<ble::StreamPtr<ble::ScanItem>>> start_scan(std::shared_ptr<ClientCore> core,
                                                                          std::string path,
                                                                          std::vector<ble::Uuid> filter) {
    // Subscribe first, so that no device added from here on is missed.
    std::vector<dbus::SignalMatch> matches;
    matches.push_back({kObjectManager, "InterfacesAdded", ""});
    auto added = core->connection()->subscribe(std::move(matches));
    auto stream = std::make_unique<ScanStream>(core, path, std::move(filter), std::move(added));
    auto activity = discovery_activity(core->connection()->bus_id(), path);
    auto discovery = co_await SharedActivity::acquire(std::move(activity), core);
    if (!discovery) co_return unexpected(std::move(discovery).error());
    // From here on the stream owns the hold, so the error return below also gives the discovery
    // back when the stream is destroyed.
    stream->hold(std::move(*discovery));
    // Listed after the subscription is in place, so a device is either in this list or announced
    // by a signal, with no gap between the two.
    auto objects = co_await core->managed_objects();
    if (!objects) co_return unexpected(std::move(objects).error());
    for (const auto& object : *objects) stream->add_candidate(object);
    co_return ble::StreamPtr<ble::ScanItem>(std::move(stream));
  }

  std::shared_ptr<ClientCore> core_;
  std::string name_;
  std::string path_;
};

// The name becomes one element of an object path, where D-Bus allows just these characters.
// Refusing "/" also keeps a name such as "hci0/dev_x" from reaching an object below the adapter.
bool valid_adapter_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

class ClientImpl final : public ble::Client {
 public:
  explicit ClientImpl(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

  rt::Task<ble::Result<std::vector<std::string>>> adapter_names() override { return list_adapters(core_); }

  rt::Task<ble::Result<ble::AdapterPtr>> open_adapter(std::string name) override {
    return open(core_, std::move(name));
  }

 private:
  static rt::Task<ble::Result<std::vector<std::string>>> list_adapters(std::shared_ptr<ClientCore> core) {
    // Only the interface names are needed to recognise an adapter, so the properties are left out
    // of the result.
    auto objects = co_await core->managed_objects(dbus::ObjectDetail::InterfaceNames);
    if (!objects) co_return unexpected(std::move(objects).error());
    std::vector<std::string> names;
    const std::string_view prefix = kAdapterPrefix;
    for (const auto& object : *objects) {
      const std::string_view path = object.path;
      // The size test also drops the bare prefix, so a name is never empty. "/org/bluez/hci0" has
      // 15 characters against the prefix's 11 and leaves "hci0"; a device path below it still
      // contains a slash and is dropped by the next test.
      if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) continue;
      if (path.substr(prefix.size()).find('/') != std::string_view::npos) continue;
      if (!object.implements(kAdapter)) continue;
      names.emplace_back(path.substr(prefix.size()));
    }
    co_return names;
  }

  // Only the form of the name is checked. An adapter that does not exist still gets a handle, and
  // the failure shows at its first D-Bus call.
  static rt::Task<ble::Result<ble::AdapterPtr>> open(std::shared_ptr<ClientCore> core, std::string name) {
    if (!valid_adapter_name(name)) co_return unexpected(internal(std::string(dbus::kInvalidValue)));
    co_return ble::AdapterPtr(std::make_shared<AdapterImpl>(std::move(core), std::move(name)));
  }

  std::shared_ptr<ClientCore> core_;
};

// The bus delivers broadcast signals only to connections that asked for them. These rules cover
// all of BlueZ's objects; each subscription then narrows them to what it needs.
constexpr const char* kMatchRules[] = {
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
};

rt::Task<ble::Result<ble::ClientPtr>> open_client(rt::Handle runtime, ClientOptions options) {
  auto connection = co_await dbus::Connection::open_system(runtime);
  if (!connection) co_return unexpected(to_error(connection.error()));
  // All rules are in place before the client exists, so no handle can subscribe to signals that
  // the bus does not deliver yet. If one rule fails, opening fails as a whole.
  for (const char* rule : kMatchRules) {
    auto added = co_await (*connection)->add_match(rule, options.add_match_timeout);
    if (!added) co_return unexpected(to_error(added.error()));
  }
  auto core = std::make_shared<ClientCore>(runtime, options, std::move(*connection));
  co_return ble::ClientPtr(std::make_shared<ClientImpl>(std::move(core)));
}

}  // namespace

ble::Connector system_bus_connector(rt::Handle runtime, ClientOptions options) {
  // Captures copies, so the connector can be kept and called after the caller's own handle and
  // options are gone.
  return [runtime, options]() { return open_client(runtime, options); };
}

}  // namespace velocanto::bluez
