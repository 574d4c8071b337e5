// A FIFO asynchronous mutex: waiters are served in arrival order; an aborted waiter leaves the queue.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>

#include <list>
#include <memory>
#include <mutex>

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

  // Waits for the lock; throws operation_aborted when the waiting task is aborted (it then holds nothing).
  Task<Guard> lock() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this](auto handler) {
          auto waiter = std::make_shared<WaiterImpl<decltype(handler)>>(std::move(handler));
          start_wait(waiter, waiter->slot);
        },
        asio::use_awaitable);
    co_return Guard(this);
  }
  bool try_lock();
  void unlock();
  bool is_locked() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Completes on the waiter's own executor, never inline.
    virtual void post_completion(std::shared_ptr<Waiter> self, boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}
    void post_completion(std::shared_ptr<Waiter> self, boost::system::error_code ec) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [self = std::move(self), ec] {
        auto* me = static_cast<WaiterImpl*>(self.get());
        if (me->slot.is_connected()) me->slot.clear();
        std::move(me->handler)(ec);
      });
    }
    Handler handler;
    asio::cancellation_slot slot;
  };
  void start_wait(const std::shared_ptr<Waiter>& waiter, asio::cancellation_slot slot);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velocanto::rt
