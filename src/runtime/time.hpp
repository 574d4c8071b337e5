// Waits that honour aborts: sleep and a time limit around another task.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace velocanto::rt {

// Throws operation_aborted when the current task has been aborted.
inline Task<void> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

inline Task<void> sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

inline Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}
inline Task<bool> as_flag(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// Runs `task` until `deadline`. The task's result wins when both end at the same moment; an abort of the caller
// propagates as operation_aborted instead of reading as a time-out.
template <class T>
Task<std::optional<T>> race_deadline(Clock::time_point deadline, Task<std::optional<T>> task) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  co_await throw_if_aborted();
  if (!error) co_return std::move(result);
  // The task failed. It reads as timed out only when the timer ended first and the failure is the stop it caused;
  // an abort the task met on its own, or any other failure, reaches the caller.
  if (order[0] == 1) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return std::nullopt;
      throw;
    }
  }
  std::rethrow_exception(error);
}

// Now plus `limit`, saturating: a limit too long for the clock means no limit, a negative one means now.
inline Clock::time_point deadline_after(Clock::duration limit) {
  const auto now = Clock::now();
  if (limit <= Clock::duration::zero()) return now;
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}
}  // namespace detail

// The task's value, or none when `limit` passed first (the task is then stopped at its current wait).
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task) {
  co_return co_await detail::race_deadline<T>(detail::deadline_after(limit), detail::as_optional(std::move(task)));
}

template <class T>
Task<std::optional<T>> with_deadline(Clock::time_point deadline, Task<T> task) {
  co_return co_await detail::race_deadline<T>(deadline, detail::as_optional(std::move(task)));
}

// For a task without a value: true when it ended in time.
inline Task<bool> with_timeout(Clock::duration limit, Task<void> task) {
  auto done = co_await detail::race_deadline<bool>(detail::deadline_after(limit),
                                                   detail::as_optional(detail::as_flag(std::move(task))));
  co_return done.has_value();
}

inline Task<bool> with_deadline(Clock::time_point deadline, Task<void> task) {
  auto done =
      co_await detail::race_deadline<bool>(deadline, detail::as_optional(detail::as_flag(std::move(task))));
  co_return done.has_value();
}

}  // namespace velocanto::rt
