// What every Bluetooth logic test shares: a runtime, the fake client, AppState with short timings, the scripts
// sent to the page and the log lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/page_emitter.hpp"
#include "bluetooth/app_state.hpp"
#include "bluetooth/commands.hpp"
#include "fake_ble.hpp"
#include "logging/log.hpp"

namespace velocanto::testing {

using bluetooth::AppState;
using bluetooth::AppStatePtr;
using bluetooth::Timings;

inline constexpr ble::Uuid kFtms = ble::Uuid::from_short(0x1826);
inline constexpr ble::Uuid kHeartRate = ble::Uuid::from_short(0x180d);
inline constexpr ble::Uuid kBattery = ble::Uuid::from_short(0x180f);
inline constexpr ble::Uuid kBikeData = ble::Uuid::from_short(0x2ad2);
inline constexpr ble::Uuid kControlPoint = ble::Uuid::from_short(0x2ad9);
inline constexpr ble::Uuid kHeartRateMeasurement = ble::Uuid::from_short(0x2a37);
inline constexpr ble::Uuid kBatteryLevel = ble::Uuid::from_short(0x2a19);

inline constexpr const char* kDeviceA = "AA:BB:CC:DD:EE:01";
inline constexpr const char* kDeviceB = "AA:BB:CC:DD:EE:02";
inline constexpr const char* kDeviceC = "AA:BB:CC:DD:EE:03";

Timings fast_timings();

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};
void PrintTo(const Event& event, std::ostream* out);

// The page's side of the emitter: every script, in sending order.
class ScriptLog {
 public:
  void record(std::string script);
  std::vector<std::string> scripts() const;
  // The "native._emit(...)" scripts, split into name and payload.
  std::vector<Event> events() const;
  std::vector<Event> events(const std::string& name) const;
  // Waits until `count` events of that name arrived; false when `limit` passed first.
  bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 3000ms) const;
  // Called on the sending thread for every script, before it is recorded.
  void on_send(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::function<void(const std::string&)> hook_;
};

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// The process-wide logger of the test binary, installed on first use.
class CaptureLogger final : public log::Logger {
 public:
  static CaptureLogger& instance();

  bool enabled(const log::Metadata&) const override { return true; }
  void log(const log::Record& record) override;
  void flush() override {}

  void clear();
  std::vector<LogLine> lines() const;
  // The messages of the Bluetooth target, "LEVEL message".
  std::vector<std::string> bluetooth() const;
  int count(const std::string& message) const;
  bool wait_for(const std::string& message, std::chrono::milliseconds limit = 3000ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// One test's world. The destructor ends every task before the runtime goes.
class Harness {
 public:
  explicit Harness(Timings timings = fast_timings(), std::size_t workers = 4);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs a task on the runtime; the future holds its result.
  template <class T>
  std::future<T> start(rt::Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    runtime_->handle().spawn(deliver<T>(std::move(task), std::move(promise)));
    return future;
  }
  // Runs a task and waits for it (at most 10 seconds).
  template <class T>
  T run(rt::Task<T> task) {
    return wait(start(std::move(task)));
  }
  template <class T>
  static T wait(std::future<T> future, std::chrono::milliseconds limit = 10000ms) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return future.get();
  }
  rt::Handle handle() const { return runtime_->handle(); }

  // Puts a device into the discovered table and into the fake, as a scan would.
  FakePeripheralPtr discovered(const std::string& id, std::optional<std::string> name = std::string("Bike"));
  bool is_connected_entry(const std::string& id);
  std::optional<std::uint64_t> link_id(const std::string& id);

  FakeWorldPtr world = std::make_shared<FakeWorld>();
  std::shared_ptr<ScriptLog> page = std::make_shared<ScriptLog>();
  CaptureLogger& logs = CaptureLogger::instance();

 private:
  template <class T>
  static rt::Task<void> deliver(rt::Task<T> task, std::promise<T> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  std::unique_ptr<rt::Runtime> runtime_;

 public:
  AppStatePtr state;
};

// Polls `condition` from the test thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = rt::Clock::now() + limit;
  while (!condition()) {
    if (rt::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Seconds between two time points, for timing checks.
inline double seconds_between(rt::Clock::time_point from, rt::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace velocanto::testing
