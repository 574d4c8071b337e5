// Helpers for driving tasks from a test thread: results through promises, events with generous time limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::rt::testing {

using namespace std::chrono_literals;

// Long enough that only a real hang runs into it.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Set once from any thread, waited for from another.
class Event {
 public:
  // Notifies under the lock: the waiter may destroy the event as soon as it sees it set.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Runs a function when destroyed: shows that a coroutine frame was destroyed.
class OnDestroy {
 public:
  explicit OnDestroy(std::function<void()> f) : f_(std::move(f)) {}
  OnDestroy(const OnDestroy&) = delete;
  OnDestroy& operator=(const OnDestroy&) = delete;
  ~OnDestroy() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// Waits until `condition` holds, checking often; false when it never did.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An ordered record shared by tasks on different strands.
class Trail {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A task's outcome as a plain value: exceptions are not passed between threads (libstdc++'s exception_ptr counts its
// references out of ThreadSanitizer's sight).
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  bool aborted = false;
  std::string failure;
};

template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<Outcome<T>>> promise) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.value.emplace();
    } else {
      T value = co_await std::move(task);
      outcome.value.emplace(std::move(value));
    }
  } catch (const boost::system::system_error& e) {
    outcome.aborted = e.code() == boost::asio::error::operation_aborted;
    outcome.failure = e.what();
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  promise->set_value(std::move(outcome));
}

template <class T>
using Result = std::future<Outcome<T>>;

// Spawns `task` and hands back its outcome as a future.
template <class T>
Result<T> spawn_for_result(const Handle& handle, Task<T> task, TaskHandle* task_handle = nullptr) {
  auto promise = std::make_shared<std::promise<Outcome<T>>>();
  auto future = promise->get_future();
  TaskHandle spawned = handle.spawn(deliver(std::move(task), std::move(promise)));
  if (task_handle != nullptr) *task_handle = spawned;
  return future;
}

template <class T>
Outcome<T> outcome_of(Result<T>& future) {
  if (future.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
  return future.get();
}

// The task's value; its failure is thrown again here as a runtime_error with the same text.
template <class T>
T wait_for(Result<T>& future) {
  auto outcome = outcome_of(future);
  if (!outcome.value) throw std::runtime_error((outcome.aborted ? "aborted: " : "failed: ") + outcome.failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

template <class T>
T run(const Handle& handle, Task<T> task) {
  auto future = spawn_for_result(handle, std::move(task));
  return wait_for(future);
}

// True when the task ended with operation_aborted.
template <class T>
bool ends_aborted(Result<T>& future) {
  return outcome_of(future).aborted;
}

struct LogEntry {
  log::Level level;
  std::string target;
  std::string message;
};

// Installed once for the test binary.
class CapturingLogger final : public log::Logger {
 public:
  static CapturingLogger& instance() {
    static CapturingLogger* const logger = [] {
      auto* made = new CapturingLogger();
      log::set_logger(made);
      log::set_max_level(log::LevelFilter::Info);
      return made;
    }();
    return *logger;
  }
  bool enabled(const log::Metadata&) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
  }
  void flush() override {}
  std::vector<LogEntry> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace velocanto::rt::testing
