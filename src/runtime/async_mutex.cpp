#include "runtime/async_mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace velocanto::rt {

// A queued waiter sleeps on a timer that never expires; a grant cancels the wait on the waiter's executor. The
// pending wait belongs to the executor's context, so destroying the runtime destroys the waiting task too.
struct AsyncMutex::Waiter {
  explicit Waiter(const Executor& executor) : timer(executor, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;  // under AsyncMutex::mutex_
};

// Held by the waiting coroutine: unless dismissed, leaving the frame (abort, exception, or the frame dropped with the
// runtime) withdraws the waiter.
class AsyncMutex::Withdrawal {
 public:
  Withdrawal(AsyncMutex* mutex, std::shared_ptr<Waiter> waiter) : mutex_(mutex), waiter_(std::move(waiter)) {}
  Withdrawal(const Withdrawal&) = delete;
  Withdrawal& operator=(const Withdrawal&) = delete;
  ~Withdrawal() {
    if (waiter_) mutex_->withdraw(waiter_);
  }
  void dismiss() { waiter_.reset(); }

 private:
  AsyncMutex* mutex_;
  std::shared_ptr<Waiter> waiter_;
};

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (try_lock()) co_return Guard(this);
  const Executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  if (!enqueue(waiter)) co_return Guard(this);
  Withdrawal withdrawal(this, waiter);
  for (;;) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Ends with operation_aborted both on a grant and on an abort; the cancellation state tells them apart.
    co_await waiter->timer.async_wait(token);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (granted(*waiter)) {
      withdrawal.dismiss();
      co_return Guard(this);
    }
  }
}

bool AsyncMutex::enqueue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return false;
  }
  waiters_.push_back(waiter);
  return true;
}

bool AsyncMutex::granted(const Waiter& waiter) const {
  std::lock_guard lock(mutex_);
  return waiter.granted;
}

void AsyncMutex::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (!waiter->granted) {
    waiters_.remove(waiter);
    return;
  }
  lock.unlock();
  unlock();  // granted but never taken: the lock is this waiter's to pass on
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; the mutex stays locked.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  const auto executor = next->timer.get_executor();
  asio::post(executor, [next = std::move(next)] { next->timer.cancel(); });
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
