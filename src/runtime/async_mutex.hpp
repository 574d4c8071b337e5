// A FIFO asynchronous mutex: waiters are served in arrival order; an aborted waiter leaves the queue.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace velocanto::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; throws operation_aborted when the waiting task is aborted (it then holds nothing, and a
  // grant that reached it passes on to the next waiter). Await it from a strand or a one-thread executor, as every
  // runtime task is. A waiter whose runtime is destroyed is dropped with it and leaves the queue.
  Task<Guard> lock();
  bool try_lock();
  void unlock();
  bool is_locked() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  class Withdrawal;
  // Queues `waiter`; false when the mutex was free and is now taken for it.
  bool enqueue(const std::shared_ptr<Waiter>& waiter);
  bool granted(const Waiter& waiter) const;
  // The waiter gives up: it leaves the queue, or passes on the lock that was granted to it.
  void withdraw(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velocanto::rt
