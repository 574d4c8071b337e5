// The task runtime: a pool of worker threads running C++20 coroutine tasks on Asio, and a pool for blocking work.
//
// Every spawned task runs on a strand of its own. Aborting a task stops it at its current wait: the awaited
// operation completes with operation_aborted, which surfaces as an exception that unwinds the coroutine, so no code
// after that wait runs. Dropping a TaskHandle detaches the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace velocanto::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

namespace detail {

struct TaskState {
  explicit TaskState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
};

// Runs `body` unless an abort came before it started.
Task<void> run_task(std::shared_ptr<TaskState> state, Task<void> body);
// Logs an exception that escaped a task, other than an abort.
void report_task_exception(std::exception_ptr error);

}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests the abort; does not wait. Safe from any thread, any number of times; a finished task is unaffected.
  void abort() const;
  bool is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Handle;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// A cheap, copyable handle of the runtime through which any thread spawns tasks.
class Handle {
 public:
  Handle() = default;
  Handle(Executor workers, Executor blocking) : workers_(std::move(workers)), blocking_(std::move(blocking)) {}

  TaskHandle spawn(Task<void> task) const;

  // Runs `f` on the pool for blocking work; the awaiting task resumes on its own executor with the result.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) const {
    co_return co_await asio::co_spawn(blocking_, detail_blocking_body(std::move(f)), asio::use_awaitable);
  }

  const Executor& executor() const { return workers_; }
  const Executor& blocking_executor() const { return blocking_; }
  explicit operator bool() const { return static_cast<bool>(workers_); }

 private:
  template <class F>
  static Task<std::invoke_result_t<F>> detail_blocking_body(F f) {
    co_return f();
  }

  Executor workers_;
  Executor blocking_;
};

class Runtime {
 public:
  // Worker threads: one per core when 0. The blocking pool has a few threads of its own.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  ~Runtime();  // stops both pools and drops every unfinished task
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  void shutdown();

 private:
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace velocanto::rt
