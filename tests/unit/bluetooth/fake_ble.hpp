// An in-process Bluetooth LE client for the Bluetooth logic's tests. Every operation waits on an Asio timer of the
// awaiting task's executor (so aborts and time limits work as with the real client); tests configure results and
// delays before they start an operation, flip the few live flags (powered, connected) with atomics, and feed the
// streams (adapter changes, added devices, notifications) from their own thread.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bluez/ble.hpp"
#include "runtime/time.hpp"

namespace velocanto::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far longer than the 10 seconds the harness waits for a task, so an operation with this delay in
// practice ends only by being aborted.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

// A zero or negative delay starts no timer, so operations left at their default delay go on at
// once.
inline rt::Task<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await rt::sleep(delay);
}

// A client error whose text is "error: <message>".
inline ble::Error fake_error(std::string message) {
  return ble::Error(ble::ErrorKind::Other, std::move(message), std::nullopt);
}

// A queue filled from any thread and drained by one task. A waiting next() honours aborts and loses no item: items
// leave the queue only when next() returns them.
template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  // Wakes every waiter but hands the item to none: each woken next() looks into the queue again.
  // Items pushed after close() are dropped.
  void push(T item) {
    std::list<std::shared_ptr<Waiter>> ready;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
      ready.swap(waiters_);
    }
    // Completed after the lock is released, from a private list that no other push, close or abort
    // can reach.
    for (auto& waiter : ready) waiter->complete(waiter, {});
  }

  // Queued items survive the close. With two items waiting, next() returns both and only then
  // nullopt. A second close finds nothing more to do than wake newly added waiters.
  void close() {
    std::list<std::shared_ptr<Waiter>> ready;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready.swap(waiters_);
    }
    for (auto& waiter : ready) waiter->complete(waiter, {});
  }

  rt::Task<std::optional<T>> next() {
    // A wake-up is only a hint. If two tasks wait and one item arrives, both wake, one takes it
    // and the other finds the queue empty and waits again.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Looked at before closed_, otherwise a close would discard what is still queued.
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
      }
      // The lock's scope has ended here: a std::mutex must be unlocked by the thread that locked
      // it, and the task may resume on another one.
      co_await wait_for_change();
    }
  }

 private:
  // Hides the handler's type so that one list can hold waiters of different awaiting tasks.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self, boost::system::error_code ec) = 0;
  };
  // The slot is read from the stored handler, not from the constructor's parameter, which is moved
  // from by then; handler must therefore stay declared before slot.
  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}
    // Posts the handler to its own executor instead of calling it, so the awaiting task never
    // resumes inside push() or inside the initiation. The captured self keeps the waiter alive
    // until the posted function has run.
    void complete(std::shared_ptr<Waiter> self, boost::system::error_code ec) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [self = std::move(self), ec] {
        auto* me = static_cast<WaiterImpl*>(self.get());
        // Removes the abort handler of this finished wait before the task resumes and may use the
        // slot for its next operation.
        if (me->slot.is_connected()) me->slot.clear();
        std::move(me->handler)(ec);
      });
    }
    Handler handler;
    asio::cancellation_slot slot;
  };

  // Completes at the next push or close (at once when one happened since the caller looked).
  rt::Task<void> wait_for_change() {
    std::weak_ptr<Channel> weak = this->shared_from_this();
    // Named before the co_await: g++ 12 destroys a capturing lambda made inside the expression twice.
    auto initiation = [weak](auto handler) {
      auto self = weak.lock();
      auto waiter = std::make_shared<WaiterImpl<decltype(handler)>>(std::move(handler));
      std::unique_lock lock(self->mutex_);
      // Checked again under the lock that guards registration. A push between next() releasing the
      // lock and this point would find no waiter to wake, and the task would sleep although an
      // item is queued.
      if (!self->items_.empty() || self->closed_) {
        lock.unlock();
        waiter->complete(waiter, {});
        return;
      }
      self->waiters_.push_back(waiter);
      lock.unlock();
      if (waiter->slot.is_connected()) {
        // Weak on both sides: the abort handler sits in the slot of the waiting task, and a strong
        // pointer there would keep the waiter and its handler alive from within.
        std::weak_ptr<Waiter> weak_waiter = waiter;
        waiter->slot.assign([weak, weak_waiter](asio::cancellation_type) {
          auto channel = weak.lock();
          auto me = weak_waiter.lock();
          if (!channel || !me) return;
          std::unique_lock inner(channel->mutex_);
          // Whoever takes the waiter off the list under the lock is the one to complete it. If a
          // push or close already did, the abort finds nothing and returns, so the handler is not
          // run twice. The queue is not touched, so an aborted wait loses no item.
          for (auto it = channel->waiters_.begin(); it != channel->waiters_.end(); ++it) {
            if (*it == me) {
              channel->waiters_.erase(it);
              inner.unlock();
              me->complete(me, asio::error::operation_aborted);
              return;
            }
          }
        });
      }
    };
    // With use_awaitable a non-zero error code is thrown as a system_error, so an abort leaves
    // next() as an exception; push and close pass an empty code and the loop goes on.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(std::move(initiation),
                                                                                                  asio::use_awaitable);
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Hands out streams and feeds every live one; counts the streams that are held.
template <class T>
class Hub {
 public:
  // The initial items are queued before the channel is registered, so they come ahead of anything
  // a concurrent push() adds.
  ble::StreamPtr<T> subscribe(std::vector<T> initial = {}) {
    auto channel = std::make_shared<Channel<T>>();
    for (auto& item : initial) channel->push(std::move(item));
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->channels.push_back(channel);
      ++state_->live;
      ++state_->total;
      // Read under the same lock as the registration. A close_all() that came earlier is seen
      // here, and a later one finds the channel in the list, so no stream stays open after the hub
      // is closed.
      closed = state_->closed;
    }
    // Closing now still delivers the initial items: two known devices on a closed hub give both,
    // then the end of the stream.
    if (closed) channel->close();
    return std::make_unique<HubStream>(state_, std::move(channel));
  }

  // Reaches only the streams held at this moment. An item pushed without subscribers is gone;
  // later ones do not receive it.
  void push(const T& item) {
    for (auto& channel : channels()) channel->push(item);
  }
  void close_all() {
    {
      std::lock_guard lock(state_->mutex);
      // Set before the channels are copied, and never reset: streams subscribed afterwards end
      // after their initial items.
      state_->closed = true;
    }
    for (auto& channel : channels()) channel->close();
  }
  int live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
  }
  // Never falls, unlike live(). After two subscriptions of which one was dropped, total() is 2 and
  // live() is 1.
  int total() const {
    std::lock_guard lock(state_->mutex);
    return state_->total;
  }

 private:
  // Shared between the hub and its streams, because a stream that outlives the hub still needs the
  // mutex and the counters in its destructor.
  struct State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Channel<T>>> channels;
    int live = 0;
    int total = 0;
    bool closed = false;
  };

  class HubStream final : public ble::Stream<T> {
   public:
    HubStream(std::shared_ptr<State> state, std::shared_ptr<Channel<T>> channel)
        : state_(std::move(state)), channel_(std::move(channel)) {}
    // Dropping the stream is what unsubscribes; later pushes no longer reach its channel.
    ~HubStream() override {
      std::lock_guard lock(state_->mutex);
      --state_->live;
      std::erase(state_->channels, channel_);
    }
    rt::Task<std::optional<T>> next() override { return channel_->next(); }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Channel<T>> channel_;
  };

  // A copy, so that pushing and closing run without the hub's lock. The pointers keep a channel
  // valid even if its stream is dropped during the loop.
  std::vector<std::shared_ptr<Channel<T>>> channels() const {
    std::lock_guard lock(state_->mutex);
    return state_->channels;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeCharacteristic final : public ble::Characteristic {
 public:
  FakeCharacteristic(ble::Uuid uuid, std::vector<std::string> flags)
      : uuid_result(uuid), flags_result(ble::parse_flags(flags)) {}

  rt::Task<ble::Result<ble::Uuid>> uuid() override {
    const int call = ++uuid_reads;
    if (uuid_failures < 0 || call <= uuid_failures) co_return unexpected(fake_error("uuid " + std::to_string(call)));
    co_return uuid_result;
  }
  rt::Task<ble::Result<ble::CharacteristicFlags>> flags() override { co_return flags_result; }
  rt::Task<ble::Result<ble::Bytes>> read() override {
    ++reads;
    co_await pause(read_delay);
    co_return read_result;
  }
  rt::Task<ble::Result<void>> write(ble::Bytes value, ble::WriteType type) override {
    {
      std::lock_guard lock(mutex_);
      writes_.emplace_back(std::move(value), type);
    }
    if (write_error) co_return unexpected(*write_error);
    co_return ble::Result<void>{};
  }
  rt::Task<ble::Result<ble::StreamPtr<ble::Bytes>>> notify() override {
    ++notify_calls;
    if (notify_error) co_return unexpected(*notify_error);
    co_return notifications.subscribe();
  }

  std::vector<std::pair<ble::Bytes, ble::WriteType>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  ble::Result<ble::Uuid> uuid_result;
  int uuid_failures = 0;  // reads of the UUID that fail before one succeeds; negative: every one fails
  std::atomic<int> uuid_reads{0};
  ble::Result<ble::CharacteristicFlags> flags_result;
  ble::Result<ble::Bytes> read_result = ble::Bytes{};
  std::chrono::milliseconds read_delay{0};
  std::optional<ble::Error> write_error;
  std::optional<ble::Error> notify_error;
  Hub<ble::Bytes> notifications;
  std::atomic<int> reads{0};
  std::atomic<int> notify_calls{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ble::Bytes, ble::WriteType>> writes_;
};
using FakeCharacteristicPtr = std::shared_ptr<FakeCharacteristic>;

class FakeService final : public ble::Service {
 public:
  explicit FakeService(ble::Uuid uuid) : uuid_result(uuid) {}

  rt::Task<ble::Result<ble::Uuid>> uuid() override { co_return uuid_result; }
  rt::Task<ble::Result<std::vector<ble::CharacteristicPtr>>> characteristics() override {
    // The call's own number decides its outcome. With failures = 2, calls 1 and 2 fail and call 3
    // returns the list.
    const int call = ++listing_calls;
    {
      std::lock_guard lock(mutex_);
      // Taken for failed listings too, so the gaps between entries show the pauses between
      // retries.
      listing_times_.push_back(rt::Clock::now());
    }
    if (failures < 0 || call <= failures) co_return unexpected(fake_error("listing " + std::to_string(call)));
    co_return std::vector<ble::CharacteristicPtr>(list.begin(), list.end());
  }

  // The list has no lock, so characteristics are added before a task lists them. The returned
  // pointer is the same object the code under test receives.
  FakeCharacteristicPtr add(ble::Uuid uuid, std::vector<std::string> flags) {
    auto characteristic = std::make_shared<FakeCharacteristic>(uuid, std::move(flags));
    list.push_back(characteristic);
    return characteristic;
  }
  std::vector<rt::Clock::time_point> listing_times() const {
    std::lock_guard lock(mutex_);
    return listing_times_;
  }

  ble::Result<ble::Uuid> uuid_result;
  std::vector<FakeCharacteristicPtr> list;
  int failures = 0;  // listings that fail before one succeeds; negative: every one fails
  std::atomic<int> listing_calls{0};

 private:
  mutable std::mutex mutex_;
  std::vector<rt::Clock::time_point> listing_times_;
};
using FakeServicePtr = std::shared_ptr<FakeService>;

// Plays one device, whose link state is the connected flag that connect() and disconnect() change
// on success and a test may flip to imitate a dropout. Services and errors are set up beforehand;
// the atomic counters can be read at any time.
class FakePeripheral final : public ble::Peripheral {
 public:
  explicit FakePeripheral(ble::Address address) : address_(address) {}

  ble::Address address() const override { return address_; }
  rt::Task<ble::Result<std::string>> alias() override {
    ++alias_reads;
    co_return alias_result;
  }
  rt::Task<ble::Result<bool>> is_connected() override {
    ++is_connected_calls;
    // A gate takes precedence over is_connected_error and connected. Each check consumes one
    // pushed answer, and a closed, empty gate answers false.
    if (connected_gate) {
      auto answer = co_await connected_gate->next();
      co_return answer.value_or(false);
    }
    if (is_connected_error) co_return unexpected(*is_connected_error);
    co_return connected.load();
  }
  rt::Task<ble::Result<void>> connect() override {
    ++connect_calls;
    const int in_flight = ++connects_in_flight;
    int seen = max_connects_in_flight.load();
    // Raises the maximum without losing a concurrent update. With a maximum of 1 and 2 in flight,
    // it stores 2; if another call stored 3 first, the failed exchange reloads seen as 3 and the
    // loop ends.
    while (in_flight > seen && !max_connects_in_flight.compare_exchange_weak(seen, in_flight)) {
    }
    co_await pause(connect_delay);
    --connects_in_flight;
    if (connect_error) co_return unexpected(*connect_error);
    connected = true;
    co_return ble::Result<void>{};
  }
  rt::Task<ble::Result<void>> disconnect() override {
    ++disconnect_calls;
    co_await pause(disconnect_delay);
    // Measured after the delay and just before the link goes down, so streams released during the
    // delay no longer count. Also set when the disconnect then fails.
    live_subscriptions_after_disconnect = live_subscriptions();
    if (disconnect_error) co_return unexpected(*disconnect_error);
    connected = false;
    co_return ble::Result<void>{};
  }
  rt::Task<ble::Result<std::vector<ble::ServicePtr>>> discover_services() override {
    ++discover_calls;
    if (discover_error) co_return unexpected(*discover_error);
    co_return std::vector<ble::ServicePtr>(services_list.begin(), services_list.end());
  }
  // Returns the same list as discover_services(), but has its own error and is not counted as a
  // discovery.
  rt::Task<ble::Result<std::vector<ble::ServicePtr>>> services() override {
    if (services_error) co_return unexpected(*services_error);
    co_return std::vector<ble::ServicePtr>(services_list.begin(), services_list.end());
  }

  FakeServicePtr add_service(ble::Uuid uuid) {
    auto service = std::make_shared<FakeService>(uuid);
    services_list.push_back(service);
    return service;
  }
  // Notification streams held over all characteristics of the device.
  int live_subscriptions() const {
    int live = 0;
    for (const auto& service : services_list)
      for (const auto& characteristic : service->list) live += characteristic->notifications.live();
    return live;
  }
  void close_streams() {
    for (const auto& service : services_list)
      for (const auto& characteristic : service->list) characteristic->notifications.close_all();
    // A link check still waiting at the gate wakes and answers false.
    if (connected_gate) connected_gate->close();
  }

  ble::Result<std::string> alias_result = std::string("Bike");
  std::atomic<bool> connected{false};
  std::optional<ble::Error> is_connected_error;
  std::shared_ptr<Channel<bool>> connected_gate;  // when set, every link check waits for an answer pushed here
  std::optional<ble::Error> connect_error;
  std::chrono::milliseconds connect_delay{0};
  std::optional<ble::Error> discover_error;
  std::optional<ble::Error> services_error;
  std::vector<FakeServicePtr> services_list;
  std::optional<ble::Error> disconnect_error;
  std::chrono::milliseconds disconnect_delay{0};

  std::atomic<int> alias_reads{0};
  std::atomic<int> is_connected_calls{0};
  std::atomic<int> connect_calls{0};
  std::atomic<int> connects_in_flight{0};
  std::atomic<int> max_connects_in_flight{0};
  std::atomic<int> disconnect_calls{0};
  std::atomic<int> discover_calls{0};
  // -1 until a disconnect() gets past its delay, which tells "never measured" from "no streams
  // left".
  std::atomic<int> live_subscriptions_after_disconnect{-1};

 private:
  ble::Address address_;
};
using FakePeripheralPtr = std::shared_ptr<FakePeripheral>;

// BlueZ as the fake client sees it: the adapters, their power, the devices and the streams.
class FakeWorld : public std::enable_shared_from_this<FakeWorld> {
 public:
  // The connector that AppState uses; every call opens a new fake connection.
  ble::Connector connector();

  // A device known to the fake at the address "AA:BB:..": reachable through Adapter::device().
  FakePeripheralPtr add_peripheral(const std::string& id);
  // Null when no peripheral was added at that address.
  FakePeripheralPtr peripheral(const std::string& id) const;
  // Sets the adapter powered and tells every property subscriber.
  void power_on();
  // Ends every stream and wakes every gate, so that no task is left waiting at the end of a test.
  void close_everything();

  std::vector<std::string> opened_names() const;
  std::vector<std::vector<ble::Uuid>> scan_filters() const;

  // Connection and adapter listing.
  std::optional<ble::Error> connect_error;
  std::vector<std::string> adapter_names{"hci0"};
  std::optional<ble::Error> listing_error;
  std::optional<ble::Error> open_error;
  std::atomic<int> connections_opened{0};
  // Owned separately from the world, because each client holds the counter itself and lowers it in
  // its destructor.
  std::shared_ptr<std::atomic<int>> live_connections = std::make_shared<std::atomic<int>>(0);

  // Power.
  std::atomic<bool> powered{true};
  std::chrono::milliseconds powered_delay{0};
  std::optional<ble::Error> powered_error;
  std::optional<ble::Error> subscribe_error;
  std::atomic<int> powered_reads{0};
  Hub<ble::AdapterChange> adapter_changes;

  // Scanning: the known devices come first in every scan, added ones are pushed into scan_items.
  std::optional<ble::Error> scan_error;
  std::vector<ble::ScanItem> known_devices;
  Hub<ble::ScanItem> scan_items;

  std::optional<ble::Error> device_error;

 private:
  friend class FakeClient;
  friend class FakeAdapter;
  // Guards the three containers below, not the public fields.
  mutable std::mutex mutex_;
  std::vector<std::string> opened_names_;
  std::vector<std::vector<ble::Uuid>> scan_filters_;
  std::map<ble::Address, FakePeripheralPtr> peripherals_;
};
using FakeWorldPtr = std::shared_ptr<FakeWorld>;

}  // namespace velocanto::testing
