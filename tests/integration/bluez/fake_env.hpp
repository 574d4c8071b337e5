// A private system bus with the fake BlueZ on it, a blocking control connection to the fake, and helpers that run
// client tasks on a runtime from the test thread.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/message.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::testing {

using json = nlohmann::json;

inline const std::string kHci0 = "/org/bluez/hci0";
inline const std::string kBike = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
inline const std::string kHeartRate = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";
// The fake numbers GATT handles per device: Fitness Machine 0x1826 at 0x000a with Indoor Bike Data (notify) at
// 0x000b, Feature (read) at 0x000d, Control Point (write, indicate) at 0x000f.
inline const std::string kFitnessService = kBike + "/service000a";
inline const std::string kIndoorBikeData = kFitnessService + "/char000b";
inline const std::string kFeature = kFitnessService + "/char000d";
inline const std::string kControlPoint = kFitnessService + "/char000f";

class Child {
 public:
  // Starts argv[0] with stdout on a pipe; stdin and stderr inherited.
  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  // The first line of its stdout, or none within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void kill(int signal);  // and reap
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The private bus and the fake; DBUS_SYSTEM_BUS_ADDRESS points at the bus while it lives.
class FakeBluez {
 public:
  // `max_replies`: the bus's limit of replies one connection may wait for (0: the daemon's default).
  explicit FakeBluez(const std::string& preset, int max_replies = 0);
  ~FakeBluez();

  const std::string& address() const { return address_; }
  void kill_bus();

  // A control method; the reply's first argument (none for methods without result).
  dbus::Value control(const std::string& method, std::vector<dbus::Value> args = {});

  void add_adapter(const std::string& name, bool powered);
  void remove_adapter(const std::string& name);
  void set_powered(const std::string& name, bool powered);
  bool is_discovering(const std::string& name);
  std::string add_device(const std::string& adapter, const std::string& address, const json& options);
  void remove_device(const std::string& adapter, const std::string& address);
  void set_connected(const std::string& device, bool connected);
  void set_property(const std::string& path, const std::string& interface, const std::string& name,
                    const json& value);
  void set_fault(const std::string& path, const std::string& method, const json& fault);
  void clear_faults();
  bool emit_value(const std::string& characteristic, const std::vector<std::uint8_t>& value);
  void start_stream(const std::string& characteristic, double rate_hz, double seconds);
  json calls();
  void clear_calls();
  json writes(const std::string& characteristic);
  bool is_notifying(const std::string& characteristic);
  // How many names the bus knows (each connection has one).
  std::size_t bus_name_count();
  // The calls of one member, in order.
  json calls_of(const std::string& member);

 private:
  Child bus_;
  Child fake_;
  std::string address_;
  std::string config_;  // a bus configuration of our own, removed at the end
  void* control_ = nullptr;  // DBusConnection
};

// Waits until `condition` holds, checking every 10 ms, at most `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

namespace detail {
template <class T>
rt::Task<void> deliver(rt::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs a task on the runtime and waits for its result on the test thread.
template <class T>
T run(const rt::Handle& runtime, rt::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn(detail::deliver<T>(std::move(task), promise));
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return future.get();
}

// Starts a task and hands back a future of its result together with its handle.
template <class T>
std::pair<std::future<T>, rt::TaskHandle> start(const rt::Handle& runtime, rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto handle = runtime.spawn(detail::deliver<T>(std::move(task), promise));
  return {std::move(future), std::move(handle)};
}

}  // namespace velocanto::testing
