/*
 * Serves scripted Bluetooth answers to the code under test and notes what that code asked for. A
 * connector opens a client, the client opens an adapter, and the adapter hands out streams and
 * peripherals; all of them read their results from one shared FakeWorld. The world's mutex covers
 * its recorded names and filters and its peripheral map. The configured errors, delays and lists
 * are read without it, so they have to be set before an operation starts.
 */
#include "fake_ble.hpp"

namespace velocanto::testing {

class FakeClient final : public ble::Client, public std::enable_shared_from_this<FakeClient> {
 public:
  // The counter is taken through world_ because the parameter has already been moved from, so
  // world_ must stay declared before live_.
  explicit FakeClient(FakeWorldPtr world) : world_(std::move(world)), live_(world_->live_connections) { ++*live_; }
  ~FakeClient() override { --*live_; }

  rt::Task<ble::Result<std::vector<std::string>>> adapter_names() override {
    if (world_->listing_error) co_return unexpected(*world_->listing_error);
    co_return world_->adapter_names;
  }
  rt::Task<ble::Result<ble::AdapterPtr>> open_adapter(std::string name) override;

 private:
  FakeWorldPtr world_;
  std::shared_ptr<std::atomic<int>> live_;
};

class FakeAdapter final : public ble::Adapter {
 public:
  FakeAdapter(FakeWorldPtr world, std::shared_ptr<FakeClient> client, std::string name)
      : world_(std::move(world)), client_(std::move(client)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  rt::Task<ble::Result<bool>> powered() override {
    // Counted before the delay, so a read that is aborted while waiting still shows up. The flag
    // itself is loaded after the delay and reflects a change made meanwhile.
    ++world_->powered_reads;
    co_await pause(world_->powered_delay);
    if (world_->powered_error) co_return unexpected(*world_->powered_error);
    co_return world_->powered.load();
  }

  rt::Task<ble::Result<ble::StreamPtr<ble::AdapterChange>>> property_changes() override {
    if (world_->subscribe_error) co_return unexpected(*world_->subscribe_error);
    co_return world_->adapter_changes.subscribe();
  }

  rt::Task<ble::Result<ble::StreamPtr<ble::ScanItem>>> scan(std::vector<ble::Uuid> filter) override {
    {
      std::lock_guard lock(world_->mutex_);
      // Recorded before the error check: a scan that fails still leaves its filter.
      world_->scan_filters_.push_back(filter);
    }
    if (world_->scan_error) co_return unexpected(*world_->scan_error);
    co_return world_->scan_items.subscribe(world_->known_devices);
  }

  rt::Task<ble::Result<ble::PeripheralPtr>> device(const ble::Address& address) override {
    if (world_->device_error) co_return unexpected(*world_->device_error);
    std::lock_guard lock(world_->mutex_);
    auto found = world_->peripherals_.find(address);
    if (found == world_->peripherals_.end()) co_return unexpected(fake_error("no such device"));
    co_return ble::PeripheralPtr(found->second);
  }

 private:
  FakeWorldPtr world_;
  std::shared_ptr<FakeClient> client_;  // an adapter handle keeps its connection open
  std::string name_;
};

rt::Task<ble::Result<ble::AdapterPtr>> FakeClient::open_adapter(std::string name) {
  {
    std::lock_guard lock(world_->mutex_);
    world_->opened_names_.push_back(name);
  }
  if (world_->open_error) co_return unexpected(*world_->open_error);
  // shared_from_this() needs a client owned by a shared_ptr, as open_connection creates it.
  co_return ble::AdapterPtr(std::make_shared<FakeAdapter>(world_, shared_from_this(), std::move(name)));
}

namespace {
rt::Task<ble::Result<ble::ClientPtr>> open_connection(FakeWorldPtr world) {
  // Counts attempts, including those that connect_error rejects; live_connections counts only
  // clients that exist.
  ++world->connections_opened;
  if (world->connect_error) co_return unexpected(*world->connect_error);
  co_return ble::ClientPtr(std::make_shared<FakeClient>(world));
}
}  // namespace

ble::Connector FakeWorld::connector() {
  // Held weakly so that a stored connector does not keep the world alive; the world has to exist
  // whenever the connector is called.
  std::weak_ptr<FakeWorld> weak = shared_from_this();
  return [weak]() { return open_connection(weak.lock()); };
}

FakePeripheralPtr FakeWorld::add_peripheral(const std::string& id) {
  auto address = ble::parse_address(id);
  // An id that does not parse falls back to the default address, and peripheral() looks it up the
  // same way. Adding an address again replaces the map entry, while earlier pointers stay valid.
  auto peripheral = std::make_shared<FakePeripheral>(address.value_or(ble::Address{}));
  std::lock_guard lock(mutex_);
  peripherals_[peripheral->address()] = peripheral;
  return peripheral;
}

FakePeripheralPtr FakeWorld::peripheral(const std::string& id) const {
  auto address = ble::parse_address(id);
  std::lock_guard lock(mutex_);
  auto found = peripherals_.find(address.value_or(ble::Address{}));
  return found == peripherals_.end() ? nullptr : found->second;
}

void FakeWorld::power_on() {
  // Set before the push, so a subscriber woken by the change already reads true.
  powered = true;
  adapter_changes.push(ble::AdapterChange{"Powered", true});
}

void FakeWorld::close_everything() {
  adapter_changes.close_all();
  scan_items.close_all();
  // The peripherals are copied out so that their streams are closed without holding mutex_.
  std::vector<FakePeripheralPtr> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [address, peripheral] : peripherals_) all.push_back(peripheral);
  }
  for (const auto& peripheral : all) peripheral->close_streams();
}

std::vector<std::string> FakeWorld::opened_names() const {
  std::lock_guard lock(mutex_);
  return opened_names_;
}

std::vector<std::vector<ble::Uuid>> FakeWorld::scan_filters() const {
  std::lock_guard lock(mutex_);
  return scan_filters_;
}

}  // namespace velocanto::testing
