// An unbounded queue with one asynchronous consumer: producers push from any thread, the consumer awaits the next
// item. An aborted wait takes nothing out of the queue. Once closed, the consumer gets the queued items and then
// none.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace velocanto::dbus {

// Where a waiter resumes when its item arrives. Later: on its own executor, after the current handler (a post).
// Here: at once on this thread when its executor is free (a dispatch); only for callers that hold no lock and are
// not inside the waiter's own initiation.
enum class Resume { Later, Here };

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  AsyncQueue() = default;
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Adds an item; dropped when the queue is closed.
  void push(T item, Resume resume = Resume::Later) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!waiter_) {
        items_.push_back(std::move(item));
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter->complete(waiter, {}, std::optional<T>(std::move(item)), resume);
  }

  // Ends the queue: the consumer receives what is queued, then none.
  void close() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(waiter, {}, std::nullopt, Resume::Later);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next item, or none once closed and drained. One consumer at a time.
  rt::Task<std::optional<T>> pop() {
    // Queued items are taken without suspending; an abort is still honoured first, so a busy stream cannot keep an
    // aborted consumer running.
    co_await rt::throw_if_aborted();
    {
      std::unique_lock lock(mutex_);
      if (!items_.empty()) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
    // Named before the co_await: g++ 12 mishandles capturing lambdas created inside the expression.
    auto initiation = [self = this->shared_from_this()](auto handler) { self->start_pop(std::move(handler)); };
    co_return co_await rt::asio::async_initiate<const rt::asio::use_awaitable_t<>,
                                                void(boost::system::error_code, std::optional<T>)>(
        std::move(initiation), rt::asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Completes on the consumer's executor.
    virtual void complete(std::shared_ptr<Waiter> self, boost::system::error_code ec, std::optional<T> item,
                          Resume resume) = 0;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          slot(rt::asio::get_associated_cancellation_slot(handler)),
          work(rt::asio::prefer(rt::asio::get_associated_executor(handler),
                                rt::asio::execution::outstanding_work.tracked)) {}
    void complete(std::shared_ptr<Waiter> self, boost::system::error_code ec, std::optional<T> item,
                  Resume resume) override {
      auto executor = rt::asio::get_associated_executor(handler);
      auto finish = [self = std::move(self), ec, item = std::move(item)]() mutable {
        auto* me = static_cast<WaiterImpl*>(self.get());
        if (me->slot.is_connected()) me->slot.clear();
        auto h = std::move(me->handler);
        me->work = {};
        std::move(h)(ec, std::move(item));
      };
      if (resume == Resume::Here)
        rt::asio::dispatch(executor, std::move(finish));
      else
        rt::asio::post(executor, std::move(finish));
    }
    Handler handler;
    rt::asio::cancellation_slot slot;
    rt::Executor work;
  };

  template <class Handler>
  void start_pop(Handler handler) {
    auto waiter = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
    std::optional<T> ready;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        ready.emplace(std::move(items_.front()));
        items_.pop_front();
      } else if (closed_) {
        ended = true;
      } else {
        waiter_ = waiter;
      }
    }
    if (ready || ended) {
      waiter->complete(waiter, {}, std::move(ready), Resume::Later);
      return;
    }
    // The initiation runs on the consumer's executor, where its abort is emitted too.
    if (waiter->slot.is_connected()) {
      std::weak_ptr<AsyncQueue> weak_queue = this->shared_from_this();
      std::weak_ptr<Waiter> weak_waiter = waiter;
      waiter->slot.assign([weak_queue, weak_waiter](rt::asio::cancellation_type) {
        auto queue = weak_queue.lock();
        auto me = weak_waiter.lock();
        if (!queue || !me) return;
        {
          std::lock_guard lock(queue->mutex_);
          if (queue->waiter_ != me) return;  // an item or the end is already on its way
          queue->waiter_.reset();
        }
        me->complete(me, rt::asio::error::operation_aborted, std::nullopt, Resume::Later);
      });
    }
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace velocanto::dbus
