#include "runtime/async_mutex.hpp"

namespace velocanto::rt {

void AsyncMutex::start_wait(const std::shared_ptr<Waiter>& waiter, asio::cancellation_slot slot) {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    waiter->post_completion(waiter, {});
    return;
  }
  waiters_.push_back(waiter);
  lock.unlock();
  // Initiation runs on the waiter's executor, where the abort is emitted too, so the slot is touched there only.
  if (slot.is_connected()) {
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([this, weak](asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock inner(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == self) {
          waiters_.erase(it);
          inner.unlock();
          self->post_completion(self, asio::error::operation_aborted);
          return;
        }
      }
      // Already granted: the completion is on its way and the lock belongs to this waiter.
    });
  }
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter; the mutex stays locked.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next->post_completion(next, {});
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace velocanto::rt
