// The window event loop: a GTK application on the main thread that delivers start, close-request and user events
// to one handler, and a proxy through which any thread sends user events. GTK-free; the GTK side is in the .cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/expected.hpp"

namespace velocanto::shell {

// What the handler wants after an event: wait for the next one, or end the loop with a status.
class ControlFlow {
 public:
  void set_wait() { exit_status_.reset(); }
  void set_exit(int status) { exit_status_ = status; }
  bool is_wait() const { return !exit_status_.has_value(); }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<int> exit_status_;
};

// The loop has started, or another launch of the program activated this instance.
struct StartEvent {};
// The window's close button or the window manager asked to close the window.
struct CloseRequested {};
// The last event: the loop is ending and the handler's state is released next.
struct LoopEnding {};
template <class T>
struct UserEvent {
  T value;
};

template <class T>
using Event = std::variant<StartEvent, UserEvent<T>, CloseRequested, LoopEnding>;

template <class T>
struct EventLoopClosed {
  T event;  // the event that could not be sent, given back
};

namespace detail {

struct ErasedEvent {
  virtual ~ErasedEvent() = default;
};

template <class T>
struct TypedEvent final : ErasedEvent {
  explicit TypedEvent(T v) : value(std::move(v)) {}
  T value;
};

// The unbounded FIFO between senders on any thread and the loop on the main thread, with the mark of a wake-up
// on its way. A sender pushes, then claims the wake-up, and wakes the loop only when the mark was clear. The loop
// dispatches while the mark is set, and take_all clears it before it takes the queue. A push that a take misses is
// claimed after that clear: its sender finds the mark clear and wakes the loop, or finds it set by a sender that
// woke the loop after the clear, and the mark holds until a later take, which finds the push.
class UserChannel {
 public:
  // Queues the event and returns true; once closed, returns false and leaves the event with the caller.
  bool push(std::unique_ptr<ErasedEvent>& event);
  // The oldest event, or null when none is queued.
  std::unique_ptr<ErasedEvent> pop();
  bool empty() const;
  std::size_t size() const;
  // Clears the wake-up mark, then takes every event queued now, oldest first.
  std::deque<std::unique_ptr<ErasedEvent>> take_all();
  // Later pushes fail; events still queued are dropped.
  void close();
  bool closed() const;

  // After a push: true when no wake-up was on its way, and the caller must wake the loop.
  bool claim_wake() { return !wake_claimed_.exchange(true, std::memory_order_acq_rel); }
  // The loop's look, without the lock: a wake-up was claimed since the last take_all.
  bool wake_claimed() const { return wake_claimed_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<ErasedEvent>> queue_;
  bool closed_ = false;
  std::atomic<bool> wake_claimed_{false};
};

// g_main_context_wakeup on the default GLib main context; safe from any thread.
void wake_default_main_context();

enum class CoreEventKind { Start, User, CloseRequested, LoopEnding };

// The GTK side of the loop. Main thread only.
class LoopCore;

using CoreHandler = std::function<void(CoreEventKind kind, std::unique_ptr<ErasedEvent> user, ControlFlow& flow)>;

// Ends the process: never returns.
[[noreturn]] void run_core(LoopCore& core, const CoreHandler& handler, const std::function<void()>& release_state);

}  // namespace detail

// The sending end for user events; cheap to copy, usable from any thread.
template <class T>
class EventLoopProxy {
 public:
  // For the loop, and for tests that need a proxy without a display.
  explicit EventLoopProxy(std::shared_ptr<detail::UserChannel> channel) : channel_(std::move(channel)) {}

  // Queues the event without blocking; the loop delivers it after the next wake(). When the loop has closed,
  // nothing is queued and the event comes back.
  Expected<void, EventLoopClosed<T>> send(T event) const {
    std::unique_ptr<detail::ErasedEvent> boxed = std::make_unique<detail::TypedEvent<T>>(std::move(event));
    if (channel_->push(boxed)) return {};
    return unexpected(EventLoopClosed<T>{std::move(static_cast<detail::TypedEvent<T>&>(*boxed).value)});
  }

  // Wakes the GTK main loop so that it delivers what was sent without waiting for another source. Only a mark
  // when a wake-up is already on its way and the loop has not yet taken the queue.
  void wake() const {
    if (channel_->claim_wake()) detail::wake_default_main_context();
  }

 private:
  std::shared_ptr<detail::UserChannel> channel_;
};

// The part of the loop that does not depend on the user-event type.
class EventLoopBase {
 public:
  EventLoopBase(const EventLoopBase&) = delete;
  EventLoopBase& operator=(const EventLoopBase&) = delete;

  // True when registration found another instance holding the application id.
  bool is_remote() const;
  detail::LoopCore& core() const { return *core_; }

 protected:
  // Main thread only. Initialises GTK (argv holds only the program name), takes the default main context, creates
  // and registers the GtkApplication. Any failure of these is fatal: a message on stderr and exit status 1.
  explicit EventLoopBase(std::string_view application_id);
  ~EventLoopBase();

  std::unique_ptr<detail::LoopCore> core_;
  std::shared_ptr<detail::UserChannel> channel_;
};

template <class T>
class EventLoop : public EventLoopBase {
 public:
  explicit EventLoop(std::string_view application_id) : EventLoopBase(application_id) {}

  EventLoopProxy<T> create_proxy() const { return EventLoopProxy<T>(channel_); }

  // Runs on the main thread and ends the process. `handler(state, event, flow)` is called for every event; when it
  // asks for an exit, it receives LoopEnding, `state` is destroyed, stdout is flushed and the process exits with the
  // status. In a second instance the primary is asked to activate, `state` is destroyed and the status is 0.
  template <class State, class Handler>
  [[noreturn]] void run(State state, Handler handler) {
    std::optional<State> slot(std::in_place, std::move(state));
    const detail::CoreHandler dispatch =
        [&slot, &handler](detail::CoreEventKind kind, std::unique_ptr<detail::ErasedEvent> user, ControlFlow& flow) {
          Event<T> event = to_event(kind, std::move(user));
          handler(*slot, event, flow);
        };
    const std::function<void()> release = [&slot] { slot.reset(); };
    detail::run_core(*core_, dispatch, release);
  }

 private:
  static Event<T> to_event(detail::CoreEventKind kind, std::unique_ptr<detail::ErasedEvent> user) {
    switch (kind) {
      case detail::CoreEventKind::User:
        return UserEvent<T>{std::move(static_cast<detail::TypedEvent<T>&>(*user).value)};
      case detail::CoreEventKind::CloseRequested:
        return CloseRequested{};
      case detail::CoreEventKind::LoopEnding:
        return LoopEnding{};
      case detail::CoreEventKind::Start:
        break;
    }
    return StartEvent{};
  }
};

}  // namespace velocanto::shell
