// A bridge for tests: a runtime, an AppState whose scripts are recorded and whose connector fails (counting its
// calls), a fullscreen fake, and a logger that records into the same timeline as the scripts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"
#include "logging/log.hpp"

namespace velocanto::ipc::testing {

using namespace std::chrono_literals;

// What reached the page and the log, in order.
class Timeline {
 public:
  // The lock is released before the notify, so a woken waiter doesn't run straight into a held
  // mutex.
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Both lists go together, so thread ids keep matching the scripts still listed.
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    script_threads_.clear();
  }
  // Both pushes happen under one lock, so the nth thread id belongs to the nth script entry. The
  // id is that of the caller, which is how tests tell direct answers from those of a worker.
  void add_script(std::string source) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back("script " + std::move(source));
      script_threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }
  // The thread of every posted script, in posting order.
  std::vector<std::thread::id> script_threads() const {
    std::lock_guard lock(mutex_);
    return script_threads_;
  }
  // Waits (a generous safety limit, not a speed target) until `count` entries start with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    // Entries already present count too, so a wait that starts late still succeeds. The count
    // starts from zero at each wake, and rfind at position 0 is a plain starts-with test.
    return changed_.wait_for(lock, 20s, [&] {
      std::size_t found = 0;
      for (const auto& entry : entries_) found += entry.rfind(prefix, 0) == 0;
      return found >= count;
    });
  }
  // Returns the matches with the prefix cut off: "script native._resolve(2,true,null)" gives
  // "native._resolve(2,true,null)" for the prefix "script ".
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) {
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry.substr(prefix.size()));
    }
    return out;
  }

 private:
  // Mutable, so that const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> script_threads_;
};

// One instance for the process, which the logger and the script sender both write to; that shared
// list is what makes the order of log lines and scripts checkable.
inline Timeline& timeline() {
  static Timeline instance;
  return instance;
}

class RecordingLogger final : public log::Logger {
 public:
  bool enabled(const log::Metadata&) const override { return true; }
  void log(const log::Record& record) override {
    // Levels other than Warn and Error are written as INFO.
    const char* level = record.metadata.level == log::Level::Warn    ? "WARN"
                        : record.metadata.level == log::Level::Error ? "ERROR"
                                                                     : "INFO";
    timeline().add(std::string("log ") + level + " " + std::string(record.metadata.target) + ": " +
                   std::string(record.message));
  }
  void flush() override {}
};

inline void install_logger() {
  static RecordingLogger logger;
  // The static initialiser runs once, however many bridges a test binary creates. The logger is
  // static too, because it is handed over by pointer.
  static const bool installed = [] {
    log::set_logger(&logger);
    log::set_max_level(log::LevelFilter::Info);
    return true;
  }();
  (void)installed;
}

class RecordingSender final : public app::ScriptSender {
 public:
  // Records on the sending thread before returning, so a script sent directly is on the timeline
  // as soon as the call ends.
  bool send(app::PageScript&& script) override {
    timeline().add_script(std::move(script.source));
    return true;
  }
  void wake() override {}
};

// Counts calls to set_fullscreen, even those that change nothing; reads are not counted. The
// atomics allow use from the test thread and the workers.
class FakeWindow final : public shell::FullscreenControl {
 public:
  void set_fullscreen(bool fullscreen) override {
    fullscreen_ = fullscreen;
    ++calls;
  }
  bool is_fullscreen() const override { return fullscreen_; }
  std::atomic<int> calls{0};

 private:
  std::atomic<bool> fullscreen_{false};
};

// Takes the counter by value, so the coroutine holds its own share of it while suspended.
inline rt::Task<ble::Result<ble::ClientPtr>> failing_connect(std::shared_ptr<std::atomic<int>> calls) {
  ++*calls;
  co_return unexpected(ble::Error::internal("no bus in tests"));
}

// Shares the promise with run(), so a task that finishes after run() gave up still has somewhere
// to put its value. T can't be void, as a value is passed on.
template <class T>
rt::Task<void> deliver(rt::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(task));
}

// The member initialisers run before the constructor body, so runtime, counter and window are
// ready when it builds the state and the handler.
struct Bridge {
  Bridge() {
    install_logger();
    // The timeline outlives each bridge, so entries of the previous one are dropped here.
    timeline().clear();
    auto emitter = std::make_shared<app::PageEmitter>(std::make_unique<RecordingSender>());
    auto calls = connector_calls;
    state = bluetooth::AppState::create(emitter, runtime.handle(), [calls] { return failing_connect(calls); });
    context = std::make_shared<const IpcContext>(IpcContext{runtime.handle(), state});
    handler = IpcHandlerState{context, window};
  }
  // Shuts the runtime down while the state, context and window are still alive.
  ~Bridge() { runtime.shutdown(); }

  // Runs a task on the runtime and waits for its value.
  template <class T>
  T run(rt::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.handle().spawn(deliver(std::move(task), promise));
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      // T must be default-constructible: after 20 seconds the test is marked failed and goes on
      // with an empty value.
      return T{};
    }
    return future.get();
  }

  void post(const std::string& url_scheme_authority, std::string body, std::string path = "/") {
    // The first argument must contain "://". For an https origin sep is 5, so the authority starts
    // at index 8. The full text is built before path is moved away.
    const auto sep = url_scheme_authority.find("://");
    std::string uri = url_scheme_authority + path;
    shell::PageUrl url{url_scheme_authority.substr(0, sep), url_scheme_authority.substr(sep + 3), std::move(path),
                       std::nullopt};
    handle_ipc_message(handler, shell::IpcMessage{std::move(uri), std::move(url), std::move(body)});
  }

  // A message from a page whose URL the web-view layer could not read.
  void post_unreadable(std::string uri, std::string body) {
    handle_ipc_message(handler, shell::IpcMessage{std::move(uri), std::nullopt, std::move(body)});
  }

  rt::Runtime runtime{2};
  std::shared_ptr<std::atomic<int>> connector_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  bluetooth::AppStatePtr state;
  IpcContextPtr context;
  IpcHandlerState handler;
};

}  // namespace velocanto::ipc::testing
