// The task runtime: a pool of worker threads running C++20 coroutine tasks on Asio, and a pool for blocking work.
//
// Every spawned task runs on a strand of its own. Aborting a task stops it at its current wait: the awaited
// operation completes with operation_aborted, which surfaces as an exception that unwinds the coroutine, so no code
// after that wait runs. Dropping a TaskHandle detaches the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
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

// Whether the runtime's pools still exist. Handles and task handles may outlive the runtime; they post to its
// executors only while it lives.
class Life;

struct TaskState {
  explicit TaskState(Strand s, std::shared_ptr<Life> l = nullptr) : strand_(std::move(s)), life(std::move(l)) {}

  // The task's strand while the task lives. It is let go when the task ends or is dropped: a strand must not
  // outlive its runtime, and a handle may.
  std::optional<Strand> strand() const {
    std::lock_guard lock(strand_mutex_);
    return strand_;
  }
  void release_strand() {
    std::optional<Strand> last;
    std::lock_guard lock(strand_mutex_);
    last.swap(strand_);
  }
  // The task has ended, or was dropped with the runtime or unstarted.
  void mark_ended() {
    finished.store(true, std::memory_order_release);
    release_strand();
  }

 private:
  mutable std::mutex strand_mutex_;
  std::optional<Strand> strand_;

 public:
  std::shared_ptr<Life> life;        // none for handles made without a runtime
  asio::cancellation_signal signal;  // emitted on the task's strand only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};  // ended, or dropped with the runtime
};

// Runs `body` unless an abort came before it started.
Task<void> run_task(std::shared_ptr<TaskState> state, Task<void> body);
// Logs an exception that escaped a task, other than an abort.
void report_task_exception(std::exception_ptr error);

// Throws operation_aborted when the current task has been aborted: the check after a wait that an abort cannot cut
// short (blocking work), so the task stops there and the wait's result is dropped.
inline Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs `f` on `blocking`, then completes `handler` on its own executor. The outcome moves to the handler's thread:
// the blocking thread keeps no reference to an exception it hands over (libstdc++ counts exception references out of
// ThreadSanitizer's sight, and a copy dropped here after the hand-off would read as a race).
template <class R, class F, class Handler>
void run_blocking(const Executor& blocking, F f, Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  asio::post(blocking, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
        std::move(handler)(std::move(error));
      });
    } else {
      std::optional<R> value;
      try {
        value.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
        std::move(handler)(std::move(error), std::move(value));
      });
    }
  });
}

}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests the abort; does not wait. Safe from any thread, any number of times, also after the runtime is gone;
  // a finished task is unaffected.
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
  Handle(Executor workers, Executor blocking, std::shared_ptr<detail::Life> life)
      : workers_(std::move(workers)), blocking_(std::move(blocking)), life_(std::move(life)) {}

  // Once the runtime is shut down the task is dropped unstarted and the handle is empty (it reads as finished).
  TaskHandle spawn(Task<void> task) const;

  // Runs `f` on the pool for blocking work; the awaiting task resumes on its own executor with the result, or with
  // the exception that `f` threw.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) const {
    using R = std::invoke_result_t<F>;
    auto initiate = [blocking = blocking_, f = std::move(f)](auto handler) mutable {
      detail::run_blocking<R>(blocking, std::move(f), std::move(handler));
    };
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(std::move(initiate),
                                                                                             asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    } else {
      std::optional<R> value =
          co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
              std::move(initiate), asio::use_awaitable);
      co_await detail::throw_if_cancelled();
      co_return std::move(*value);
    }
  }

  const Executor& executor() const { return workers_; }
  const Executor& blocking_executor() const { return blocking_; }
  explicit operator bool() const { return static_cast<bool>(workers_); }

 private:
  Executor workers_;
  Executor blocking_;
  std::shared_ptr<detail::Life> life_;
};

class Runtime {
 public:
  // Worker threads: two when 0, on any number of cores. The blocking pool has a few threads of its own.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  ~Runtime();  // stops both pools and drops every unfinished task (its destructors run here)
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  void shutdown();

 private:
  std::shared_ptr<detail::Life> life_;
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace velocanto::rt
