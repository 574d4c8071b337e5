// A cell initialised once, asynchronously. One initialiser at a time, waiters served in arrival order; a failed or
// aborted initialisation stores nothing and the next waiter tries. A set cell answers with a flag test.
#pragma once

#include <atomic>
#include <optional>

#include "runtime/async_mutex.hpp"
#include "runtime/expected.hpp"

namespace velocanto::rt {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `init` is a callable returning Task<Expected<T, E>>; it is called only by the holder of the right.
  template <class E, class Init>
  Task<Expected<const T*, E>> get_or_try_init(Init init) {
    if (const T* value = get()) co_return value;
    auto guard = co_await right_.lock();
    if (const T* value = get()) co_return value;
    Expected<T, E> result = co_await init();
    if (!result) co_return unexpected(std::move(result).error());
    value_.emplace(std::move(*result));
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  AsyncMutex right_;
};

}  // namespace velocanto::rt
