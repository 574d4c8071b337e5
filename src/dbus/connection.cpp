#include "dbus/connection.hpp"

#include <poll.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "dbus/async_queue.hpp"
#include "logging/log.hpp"

namespace velocanto::dbus {

namespace asio = rt::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "velocanto::dbus";
constexpr const char* kNoReply = DBUS_ERROR_NO_REPLY;
constexpr const char* kNoMemory = DBUS_ERROR_NO_MEMORY;
// libdbus's own text for a reply that did not come in time.
constexpr const char* kNoReplyText =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message bus "
    "security policy blocked the reply, the reply timeout expired, or the network connection was broken.";

CallError lost() { return CallError{CallError::Kind::LostConnection, {}, "lost connection to D-Bus"}; }
CallError internal(std::string detail) { return CallError{CallError::Kind::Internal, {}, std::move(detail)}; }
CallError reply_error(std::string name, std::string message) {
  return CallError{CallError::Kind::Reply, std::move(name), std::move(message)};
}
constexpr std::chrono::milliseconds kRetryPause{50};
CallError timed_out() { return reply_error(kNoReply, kNoReplyText); }

// The bus's refusal to take a call because this connection waits for as many replies as it may: the call was never
// delivered, so it can be sent again.
bool refused_by_bus(const Message& reply) {
  if (!reply || reply.type() != DBUS_MESSAGE_TYPE_ERROR) return false;
  const char* sender = dbus_message_get_sender(reply.get());
  const char* name = dbus_message_get_error_name(reply.get());
  return sender != nullptr && name != nullptr && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0 &&
         std::strcmp(name, DBUS_ERROR_LIMITS_EXCEEDED) == 0;
}

// Calls to the bus itself are answered by the bus and do not count against its reply limit.
bool to_bus_itself(const Message& call) {
  const char* destination = dbus_message_get_destination(call.get());
  return destination != nullptr && std::strcmp(destination, DBUS_SERVICE_DBUS) == 0;
}

// Closes and releases a connection that is not driven by a strand (yet).
struct CloseAndUnref {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using OwnedConnection = std::unique_ptr<DBusConnection, CloseAndUnref>;

struct Opened {
  OwnedConnection connection;
  std::string bus_id;
  CallError error;
};

bool matches(const SignalMatch& match, const Message& message) {
  if (!match.interface.empty() && match.interface != message.interface()) return false;
  if (!match.member.empty() && match.member != message.member()) return false;
  if (!match.path.empty() && match.path != message.path()) return false;
  return true;
}

}  // namespace

struct SignalStream::State {
  std::vector<SignalMatch> matches;
  std::shared_ptr<AsyncQueue<Message>> queue = std::make_shared<AsyncQueue<Message>>();
  std::weak_ptr<Connection::Core> core;
};

// The libdbus side of one connection. Everything below runs on `strand`, except the subscriber list (its own
// mutex) and the flags marked atomic.
struct Connection::Core : std::enable_shared_from_this<Core> {
  // One descriptor per file descriptor: libdbus may watch one fd for reading and writing with two watches.
  struct FdWatch {
    FdWatch(const rt::Strand& strand, int fd) : fd(fd), descriptor(strand, fd) {}
    ~FdWatch() { forget(); }
    // Gives the fd back without closing it: libdbus owns it.
    void forget() {
      if (!descriptor.is_open()) return;
      error_code ignored;
      descriptor.cancel(ignored);
      (void)descriptor.release();
    }
    int fd;
    asio::posix::stream_descriptor descriptor;
    std::vector<DBusWatch*> watches;
    bool read_waiting = false;
    bool write_waiting = false;
    bool read_kick = false;
    bool write_kick = false;
    bool removed = false;
  };

  struct TimerEntry {
    TimerEntry(const rt::Strand& strand, DBusTimeout* timeout) : timer(strand), timeout(timeout) {}
    asio::steady_timer timer;
    DBusTimeout* timeout;
    std::uint64_t generation = 0;
    bool removed = false;
  };

  struct CallOpBase {
    virtual ~CallOpBase() = default;
    // Completes on the caller's executor, never inline.
    virtual void complete(std::shared_ptr<CallOpBase> self, error_code ec, CallResult<Message> result) = 0;
    std::atomic<bool> claimed{false};  // whoever sets it first (reply, abort, failure) completes the call
    // Strand only, like everything below.
    PendingCall pending;
    Core* core = nullptr;
    Message message;  // kept until answered, to be sent again after a refusal of the bus
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t order = 0;  // when it was made, among the connection's calls
    bool counted = false;     // waits for a peer's reply, one of those the bus limits
  };

  // A call that waits for its turn, with the timer of its reply limit.
  struct Waiting {
    std::shared_ptr<CallOpBase> op;
    std::unique_ptr<asio::steady_timer> timer;
  };

  template <class Handler>
  struct CallOp final : CallOpBase {
    explicit CallOp(Handler h)
        : handler(std::move(h)),
          slot(asio::get_associated_cancellation_slot(handler)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void complete(std::shared_ptr<CallOpBase> self, error_code ec, CallResult<Message> result) override {
      auto executor = asio::get_associated_executor(handler);
      // Deferred: on a worker the caller resumes on this thread once the current handler is done, with no
      // wake-up of another thread.
      asio::defer(executor, [self = std::move(self), ec, result = std::move(result)]() mutable {
        auto* me = static_cast<CallOp*>(self.get());
        if (me->slot.is_connected()) me->slot.clear();
        auto h = std::move(me->handler);
        me->work = {};
        std::move(h)(ec, std::move(result));
      });
    }
    Handler handler;
    asio::cancellation_slot slot;
    rt::Executor work;
  };

  Core(rt::Handle runtime, DBusConnection* connection, std::string bus_id)
      : runtime(std::move(runtime)),
        strand(asio::make_strand(this->runtime.executor())),
        connection(connection),
        bus_id(std::move(bus_id)) {}

  ~Core() {
    // Only reached without a close when the runtime stopped before the close could run.
    if (connection != nullptr) shutdown();
  }

  // ---- libdbus callbacks (called from inside libdbus calls made on the strand) ----

  static dbus_bool_t on_add_watch(DBusWatch* watch, void* data) { return static_cast<Core*>(data)->add_watch(watch); }
  static void on_remove_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->remove_watch(watch); }
  static void on_toggle_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->toggle_watch(watch); }
  static dbus_bool_t on_add_timeout(DBusTimeout* timeout, void* data) {
    return static_cast<Core*>(data)->add_timeout(timeout);
  }
  static void on_remove_timeout(DBusTimeout* timeout, void* data) { static_cast<Core*>(data)->remove_timeout(timeout); }
  static void on_toggle_timeout(DBusTimeout* timeout, void* data) { static_cast<Core*>(data)->arm_timer(timeout); }
  static void on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Core*>(data)->schedule_dispatch();
  }
  static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<Core*>(data)->handle_message(message);
  }
  static void on_reply(DBusPendingCall* pending, void* data) {
    auto op = *static_cast<std::shared_ptr<CallOpBase>*>(data);
    op->core->finish_call(op, pending);
  }
  static void free_op(void* data) { delete static_cast<std::shared_ptr<CallOpBase>*>(data); }

  // ---- start and end ----

  void start() {
    if (closed || connection == nullptr) return;
    dbus_connection_set_watch_functions(connection, on_add_watch, on_remove_watch, on_toggle_watch, this, nullptr);
    dbus_connection_set_timeout_functions(connection, on_add_timeout, on_remove_timeout, on_toggle_timeout, this,
                                          nullptr);
    dbus_connection_set_dispatch_status_function(connection, on_dispatch_status, this, nullptr);
    dbus_connection_add_filter(connection, on_message, this, nullptr);
    started = true;
    if (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) schedule_dispatch();
  }

  // Closes the connection; what is still waiting completes as a lost connection.
  void shutdown() {
    if (connection != nullptr) {
      dbus_connection_close(connection);
      if (started) {
        // The close queues the end of every pending call and the Disconnected signal: deliver them now.
        while (dispatch_one() == DBUS_DISPATCH_DATA_REMAINS) {
        }
        closed = true;
        dbus_connection_remove_filter(connection, on_message, this);
        dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
        dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      dbus_connection_unref(std::exchange(connection, nullptr));
    }
    closed = true;
    connected.store(false, std::memory_order_release);
    end_calls();
    end_streams();
    for (auto& [fd, entry] : fds) {
      entry->removed = true;
      entry->forget();
    }
    fds.clear();
    for (auto& [timeout, entry] : timers) {
      entry->removed = true;
      entry->timer.cancel();
    }
    timers.clear();
  }

  // libdbus drops its pending calls on a disconnect without notifying them: end them here, and the waiting ones.
  void end_calls() {
    auto calls = std::move(in_flight);
    in_flight.clear();
    peer_calls_in_flight = 0;
    retry_timer.cancel();
    auto queued = std::move(waiting);
    waiting.clear();
    for (const auto& [order, op] : calls) {
      if (op->pending) {
        dbus_pending_call_cancel(op->pending.get());
        op->pending.reset();
      }
      if (!op->claimed.exchange(true)) op->complete(op, {}, unexpected(lost()));
    }
    for (const auto& [order, entry] : queued)
      if (!entry.op->claimed.exchange(true)) entry.op->complete(entry.op, {}, unexpected(lost()));
  }

  void end_streams() {
    std::vector<std::shared_ptr<SignalStream::State>> ended;
    {
      std::lock_guard lock(subscribers_mutex);
      subscribers_ended = true;
      ended.assign(subscribers.begin(), subscribers.end());
      subscribers.clear();
    }
    for (auto& state : ended) state->queue->close();
  }

  // ---- watches ----

  FdWatch* find_watch(DBusWatch* watch) {
    for (auto& [fd, entry] : fds)
      if (std::find(entry->watches.begin(), entry->watches.end(), watch) != entry->watches.end()) return entry.get();
    return nullptr;
  }

  dbus_bool_t add_watch(DBusWatch* watch) {
    const int fd = dbus_watch_get_unix_fd(watch);
    if (fd < 0) return TRUE;
    auto& entry = fds[fd];
    if (!entry) {
      try {
        entry = std::make_shared<FdWatch>(strand, fd);
      } catch (const std::exception& e) {
        log::error(kTarget, "Cannot watch D-Bus socket {}: {}", fd, e.what());
        fds.erase(fd);
        return FALSE;
      }
    }
    entry->watches.push_back(watch);
    arm(fds[fd]);
    return TRUE;
  }

  void remove_watch(DBusWatch* watch) {
    for (auto it = fds.begin(); it != fds.end(); ++it) {
      auto& watches = it->second->watches;
      auto found = std::find(watches.begin(), watches.end(), watch);
      if (found == watches.end()) continue;
      watches.erase(found);
      if (watches.empty()) {
        // libdbus may close the fd right after this: take it out of Asio's reactor first.
        it->second->removed = true;
        it->second->forget();
        fds.erase(it);
      }
      return;
    }
  }

  void toggle_watch(DBusWatch* watch) {
    for (auto& [fd, entry] : fds)
      if (std::find(entry->watches.begin(), entry->watches.end(), watch) != entry->watches.end()) {
        arm(entry);
        return;
      }
  }

  // Waits for what the enabled watches of one fd ask for. Asio's reactor is edge-triggered while libdbus reads and
  // writes in bounded slices, so readiness that exists already is checked with a zero-time poll after arming.
  void arm(const std::shared_ptr<FdWatch>& entry) {
    if (closed || entry->removed) return;
    bool want_read = false;
    bool want_write = false;
    for (DBusWatch* watch : entry->watches) {
      if (!dbus_watch_get_enabled(watch)) continue;
      const unsigned flags = dbus_watch_get_flags(watch);
      want_read = want_read || (flags & DBUS_WATCH_READABLE) != 0;
      want_write = want_write || (flags & DBUS_WATCH_WRITABLE) != 0;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    if (want_read && !entry->read_waiting) {
      entry->read_waiting = true;
      entry->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak, entry](error_code ec) {
        entry->read_waiting = false;
        if (ec == asio::error::operation_aborted) return;
        if (auto core = weak.lock()) core->on_ready(entry, DBUS_WATCH_READABLE, ec);
      });
    }
    if (want_write && !entry->write_waiting) {
      entry->write_waiting = true;
      entry->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak, entry](error_code ec) {
        entry->write_waiting = false;
        if (ec == asio::error::operation_aborted) return;
        if (auto core = weak.lock()) core->on_ready(entry, DBUS_WATCH_WRITABLE, ec);
      });
    }
    if (!want_read && !want_write) return;
    pollfd probe{entry->fd, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&probe, 1, 0) <= 0) return;
    const bool failed = (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (want_read && !entry->read_kick && (failed || (probe.revents & POLLIN) != 0)) {
      entry->read_kick = true;
      asio::post(strand, [weak, entry] {
        entry->read_kick = false;
        if (auto core = weak.lock()) core->on_ready(entry, DBUS_WATCH_READABLE, {});
      });
    }
    if (want_write && !entry->write_kick && (failed || (probe.revents & POLLOUT) != 0)) {
      entry->write_kick = true;
      asio::post(strand, [weak, entry] {
        entry->write_kick = false;
        if (auto core = weak.lock()) core->on_ready(entry, DBUS_WATCH_WRITABLE, {});
      });
    }
  }

  void on_ready(const std::shared_ptr<FdWatch>& entry, unsigned condition, error_code ec) {
    if (closed || entry->removed) return;
    if (ec) condition |= DBUS_WATCH_ERROR | DBUS_WATCH_HANGUP;
    const auto watches = entry->watches;
    for (DBusWatch* watch : watches) {
      if (entry->removed) break;
      if (std::find(entry->watches.begin(), entry->watches.end(), watch) == entry->watches.end()) continue;
      if (!dbus_watch_get_enabled(watch)) continue;
      const unsigned flags = dbus_watch_get_flags(watch);
      const unsigned wanted = condition & (flags | DBUS_WATCH_ERROR | DBUS_WATCH_HANGUP);
      if ((wanted & (DBUS_WATCH_READABLE | DBUS_WATCH_WRITABLE)) == 0 && !ec) continue;
      dbus_watch_handle(watch, wanted);
    }
    if (connection != nullptr && !closed &&
        dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
      schedule_dispatch();
    if (!entry->removed) arm(entry);
  }

  // ---- timeouts ----

  dbus_bool_t add_timeout(DBusTimeout* timeout) {
    auto entry = std::make_shared<TimerEntry>(strand, timeout);
    timers[timeout] = entry;
    arm_timer(timeout);
    return TRUE;
  }

  void remove_timeout(DBusTimeout* timeout) {
    auto it = timers.find(timeout);
    if (it == timers.end()) return;
    it->second->removed = true;
    it->second->generation++;
    it->second->timer.cancel();
    timers.erase(it);
  }

  void arm_timer(DBusTimeout* timeout) {
    auto it = timers.find(timeout);
    if (it == timers.end()) return;
    auto entry = it->second;
    const auto generation = ++entry->generation;
    entry->timer.cancel();
    if (closed || !dbus_timeout_get_enabled(timeout)) return;
    entry->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(timeout)));
    std::weak_ptr<Core> weak = weak_from_this();
    entry->timer.async_wait([weak, entry, generation](error_code ec) {
      if (ec || entry->removed || entry->generation != generation) return;
      if (auto core = weak.lock()) core->on_timer(entry);
    });
  }

  void on_timer(const std::shared_ptr<TimerEntry>& entry) {
    if (closed) return;
    const auto generation = entry->generation;
    dbus_timeout_handle(entry->timeout);
    // libdbus timeouts repeat until removed or disabled.
    if (!entry->removed && entry->generation == generation) arm_timer(entry->timeout);
    if (connection != nullptr && dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
      schedule_dispatch();
  }

  // ---- dispatch ----

  void schedule_dispatch() {
    if (dispatch_posted.exchange(true)) return;
    std::weak_ptr<Core> weak = weak_from_this();
    asio::post(strand, [weak] {
      if (auto core = weak.lock()) {
        core->dispatch_posted.store(false);
        core->dispatch();
      }
    });
  }

  void dispatch() {
    if (closed || connection == nullptr) return;
    // A bounded round, so that one busy connection does not hold the strand for ever.
    for (int round = 0; round < 64; ++round) {
      const DBusDispatchStatus status = dispatch_one();
      if (closed || connection == nullptr) return;
      if (status == DBUS_DISPATCH_COMPLETE) return;
      if (status == DBUS_DISPATCH_NEED_MEMORY) break;
    }
    schedule_dispatch();
  }

  // Dispatches one message. Replies and signals go on to their takers only once libdbus has let go of the
  // message, so that the taker's thread is the last to touch it.
  DBusDispatchStatus dispatch_one() {
    in_dispatch = true;
    const DBusDispatchStatus status = dbus_connection_dispatch(connection);
    in_dispatch = false;
    for (auto& [queue, message] : deferred_signals) queue->push(std::move(message));
    deferred_signals.clear();
    for (auto& [op, result] : deferred_replies) op->complete(op, {}, std::move(result));
    deferred_replies.clear();
    return status;
  }

  void complete_reply(const std::shared_ptr<CallOpBase>& op, CallResult<Message> result) {
    if (in_dispatch)
      deferred_replies.emplace_back(op, std::move(result));
    else
      op->complete(op, {}, std::move(result));
  }

  DBusHandlerResult handle_message(DBusMessage* raw) {
    const Message message = Message::reference(raw);
    if (message.is_signal(DBUS_INTERFACE_LOCAL, "Disconnected")) {
      connected.store(false, std::memory_order_release);
      log::debug(kTarget, "Lost the D-Bus connection");
      end_calls();
      end_streams();
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (message.type() != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    std::vector<std::shared_ptr<AsyncQueue<Message>>> receivers;
    {
      std::lock_guard lock(subscribers_mutex);
      for (const auto& state : subscribers)
        if (std::any_of(state->matches.begin(), state->matches.end(),
                        [&](const SignalMatch& match) { return matches(match, message); }))
          receivers.push_back(state->queue);
    }
    for (auto& queue : receivers) deferred_signals.emplace_back(std::move(queue), message);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // ---- calls ----
  //
  // The bus lets one connection wait for a limited number of replies from its peers and refuses every call beyond
  // that without delivering it. A refused call waits here, in the order the calls were made, and so does every call
  // made while others wait; each reply that comes back lets the next one go. The limit is learnt from a refusal:
  // the bus answers in order, so the calls made before the refused one and still unanswered are what it holds for
  // this connection, besides calls that ran out of time here and that the bus still waits for. When there are
  // none of ours, only those hold the bus, and the queue tries again after a pause. Once the queue is empty the
  // limit is learnt anew.

  void send_call(const std::shared_ptr<CallOpBase>& op, Message message, std::chrono::milliseconds timeout) {
    if (op->claimed.load()) return;  // aborted before it was sent
    if (closed || connection == nullptr || !connected.load()) {
      fail(op, lost());
      return;
    }
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, INT_MAX);
    op->core = this;
    op->order = next_order++;
    op->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    op->counted = !to_bus_itself(message);
    op->message = std::move(message);
    if (op->counted && (!waiting.empty() || !has_room())) {
      wait_turn(op);
      return;
    }
    transmit(op, static_cast<int>(ms));
  }

  bool has_room() const { return !paused && (reply_window == 0 || peer_calls_in_flight < reply_window); }

  void transmit(const std::shared_ptr<CallOpBase>& op, int ms) {
    DBusPendingCall* raw = nullptr;
    if (!dbus_connection_send_with_reply(connection, op->message.get(), &raw, ms)) {
      fail(op, reply_error(kNoMemory, "out of memory"));
      return;
    }
    if (raw == nullptr) {  // libdbus gives no pending call once disconnected
      fail(op, lost());
      return;
    }
    op->pending = PendingCall::adopt(raw);
    auto* data = new std::shared_ptr<CallOpBase>(op);
    if (!dbus_pending_call_set_notify(raw, on_reply, data, free_op)) {
      delete data;
      dbus_pending_call_cancel(raw);
      op->pending.reset();
      fail(op, reply_error(kNoMemory, "out of memory"));
      return;
    }
    in_flight.emplace(op->order, op);
    if (op->counted) ++peer_calls_in_flight;
    if (dbus_pending_call_get_completed(raw)) finish_call(op, raw);
  }

  void fail(const std::shared_ptr<CallOpBase>& op, CallError error) {
    op->message = Message();
    if (!op->claimed.exchange(true)) complete_reply(op, unexpected(std::move(error)));
  }

  void wait_turn(const std::shared_ptr<CallOpBase>& op) {
    Waiting& entry = waiting[op->order];
    entry.op = op;
    entry.timer = std::make_unique<asio::steady_timer>(strand, op->deadline);
    std::weak_ptr<Core> weak = weak_from_this();
    entry.timer->async_wait([weak, order = op->order, op](error_code ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->expire(order, op);
    });
  }

  void expire(std::uint64_t order, const std::shared_ptr<CallOpBase>& op) {
    auto it = waiting.find(order);
    if (it == waiting.end() || it->second.op != op) return;
    waiting.erase(it);
    fail(op, timed_out());
  }

  // Sends waiting calls while the bus has room for them.
  void take_turns() {
    while (!waiting.empty() && has_room() && !closed) {
      auto node = waiting.extract(waiting.begin());
      std::shared_ptr<CallOpBase> op = std::move(node.mapped().op);
      if (op->claimed.load()) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(op->deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        fail(op, timed_out());
        continue;
      }
      transmit(op, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    }
    if (waiting.empty()) reply_window = 0;
  }

  void pause_queue() {
    if (paused) return;
    paused = true;
    std::weak_ptr<Core> weak = weak_from_this();
    retry_timer.expires_after(kRetryPause);
    retry_timer.async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto core = weak.lock()) {
        core->paused = false;
        core->take_turns();
      }
    });
  }

  // A refused call waits for its turn.
  void retry_later(const std::shared_ptr<CallOpBase>& op) {
    if (op->claimed.load()) {
      op->message = Message();
      return;
    }
    std::size_t ahead = 0;
    for (const auto& [order, other] : in_flight) {
      if (order > op->order) break;
      if (other->counted) ++ahead;
    }
    Message again = op->message.copy();  // sent once, so it has a serial: a copy goes instead
    if (!again) {
      fail(op, reply_error(kNoMemory, "out of memory"));
      return;
    }
    op->message = std::move(again);
    wait_turn(op);
    if (ahead == 0)
      pause_queue();
    else
      reply_window = ahead;
  }

  void finish_call(const std::shared_ptr<CallOpBase>& op, DBusPendingCall* pending) {
    Message reply = Message::adopt(dbus_pending_call_steal_reply(pending));
    op->pending.reset();
    in_flight.erase(op->order);
    if (op->counted) --peer_calls_in_flight;
    if (op->counted && refused_by_bus(reply))
      retry_later(op);
    else
      deliver(op, std::move(reply));
    take_turns();
  }

  void deliver(const std::shared_ptr<CallOpBase>& op, Message reply) {
    op->message = Message();
    if (op->claimed.exchange(true)) return;
    const bool still_connected = connection != nullptr && dbus_connection_get_is_connected(connection);
    if (!reply) {
      complete_reply(op, unexpected(still_connected ? reply_error(kNoReply, "") : lost()));
      return;
    }
    if (reply.type() == DBUS_MESSAGE_TYPE_ERROR) {
      std::string name = reply.error_name();
      // On a lost connection libdbus ends every pending call with a NoReply of its own.
      if (!still_connected && name == kNoReply) {
        complete_reply(op, unexpected(lost()));
        return;
      }
      complete_reply(op, unexpected(reply_error(std::move(name), reply.error_message())));
      return;
    }
    complete_reply(op, std::move(reply));
  }

  // After an abort. A waiting call is dropped unsent. A sent one stays until its reply comes, which then finds no
  // taker: it still holds one of the replies the bus lets this connection wait for.
  void cancel_call(const std::shared_ptr<CallOpBase>& op) {
    auto it = waiting.find(op->order);
    if (it != waiting.end() && it->second.op == op) waiting.erase(it);
  }

  rt::Handle runtime;
  rt::Strand strand;
  DBusConnection* connection;
  std::string bus_id;
  std::atomic<bool> connected{true};
  std::atomic<bool> dispatch_posted{false};
  bool started = false;
  bool closed = false;
  bool in_dispatch = false;  // strand only, like the two lists below
  std::vector<std::pair<std::shared_ptr<AsyncQueue<Message>>, Message>> deferred_signals;
  std::vector<std::pair<std::shared_ptr<CallOpBase>, CallResult<Message>>> deferred_replies;
  std::map<int, std::shared_ptr<FdWatch>> fds;
  std::map<DBusTimeout*, std::shared_ptr<TimerEntry>> timers;
  std::map<std::uint64_t, std::shared_ptr<CallOpBase>> in_flight;  // sent and not yet answered, by order
  std::map<std::uint64_t, Waiting> waiting;                         // refused or held back, by order
  std::size_t peer_calls_in_flight = 0;                             // the counted ones of in_flight
  std::size_t reply_window = 0;                                     // learnt from a refusal; 0: none seen
  std::uint64_t next_order = 0;
  bool paused = false;  // the bus refused with none of ours ahead: wait a little before the next try
  asio::steady_timer retry_timer{strand};

  std::mutex subscribers_mutex;
  std::list<std::shared_ptr<SignalStream::State>> subscribers;
  bool subscribers_ended = false;
};

namespace {

// The initiation of one method call: registers the abort, then hands the message to the connection's strand.
struct CallInitiation {
  std::shared_ptr<Connection::Core> core;
  Message message;
  std::chrono::milliseconds timeout;

  template <class Handler>
  void operator()(Handler handler) {
    using Op = Connection::Core::CallOp<Handler>;
    auto op = std::make_shared<Op>(std::move(handler));
    std::shared_ptr<Connection::Core::CallOpBase> base = op;
    if (op->slot.is_connected()) {
      std::weak_ptr<Connection::Core::CallOpBase> weak_op = base;
      std::weak_ptr<Connection::Core> weak_core = core;
      op->slot.assign([weak_op, weak_core](asio::cancellation_type) {
        auto me = weak_op.lock();
        if (!me || me->claimed.exchange(true)) return;
        if (auto c = weak_core.lock()) asio::post(c->strand, [c, me] { c->cancel_call(me); });
        me->complete(me, asio::error::operation_aborted, {});
      });
    }
    // Sent at once when the strand is free (a worker calling): no hand-off to another thread on the way out.
    asio::dispatch(core->strand, [core = core, base, message = std::move(message), timeout = timeout]() mutable {
      core->send_call(base, std::move(message), timeout);
    });
  }
};

rt::Task<CallResult<std::shared_ptr<Connection>>> attach(rt::Handle runtime, Opened opened) {
  auto core = std::make_shared<Connection::Core>(runtime, opened.connection.release(), std::move(opened.bus_id));
  auto connection = std::make_shared<Connection>(core);
  asio::post(core->strand, [core] { core->start(); });
  co_return connection;
}

Opened finish_open(DBusConnection* raw, DBusError* error) {
  Opened opened;
  if (raw == nullptr) {
    opened.error = reply_error(error->name != nullptr ? error->name : DBUS_ERROR_FAILED,
                               error->message != nullptr ? error->message : "");
    return opened;
  }
  opened.connection.reset(raw);
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  if (char* id = dbus_connection_get_server_id(raw)) {
    opened.bus_id = id;
    dbus_free(id);
  }
  return opened;
}

void init_threads() {
  static const bool initialised = dbus_threads_init_default() != FALSE;
  (void)initialised;
}

}  // namespace

// ---- SignalStream ----

SignalStream::~SignalStream() {
  if (auto core = state_->core.lock()) {
    std::lock_guard lock(core->subscribers_mutex);
    core->subscribers.remove(state_);
  }
  state_->queue->close();
}

rt::Task<std::optional<Message>> SignalStream::next() {
  auto queue = state_->queue;
  co_return co_await queue->pop();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  auto core = std::move(core_);
  if (!core) return;
  asio::post(core->strand, [core] { core->shutdown(); });
}

namespace {

// Blocking: connects, authenticates and says Hello to the bus.
Opened connect_to(std::optional<std::string> address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* raw = nullptr;
  if (address) {
    raw = dbus_connection_open_private(address->c_str(), &error);
    if (raw != nullptr && !dbus_bus_register(raw, &error)) {
      dbus_connection_close(raw);
      dbus_connection_unref(raw);
      raw = nullptr;
    }
  } else {
    raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  }
  Opened opened = finish_open(raw, &error);
  dbus_error_free(&error);
  return opened;
}

rt::Task<CallResult<std::shared_ptr<Connection>>> open_on_pool(rt::Handle runtime,
                                                               std::optional<std::string> address) {
  init_threads();
  auto connect = [address = std::move(address)] { return connect_to(address); };
  Opened opened = co_await runtime.spawn_blocking(std::move(connect));
  if (!opened.connection) co_return unexpected(std::move(opened.error));
  co_return co_await attach(runtime, std::move(opened));
}

}  // namespace

rt::Task<CallResult<std::shared_ptr<Connection>>> Connection::open_system(rt::Handle runtime) {
  // libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process; reading it here honours it on every open.
  std::optional<std::string> address;
  if (const char* text = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); text != nullptr && *text != '\0') address = text;
  return open_on_pool(std::move(runtime), std::move(address));
}

rt::Task<CallResult<std::shared_ptr<Connection>>> Connection::open_address(rt::Handle runtime, std::string address) {
  return open_on_pool(std::move(runtime), std::move(address));
}

rt::Task<CallResult<Message>> Connection::call(Message message, std::chrono::milliseconds timeout) {
  if (!message) co_return unexpected(internal(std::string(kInvalidValue)));
  CallInitiation initiation{core_, std::move(message), timeout};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code, CallResult<Message>)>(
      std::move(initiation), asio::use_awaitable);
}

rt::Task<CallResult<void>> Connection::add_match(std::string rule, std::chrono::milliseconds timeout) {
  auto message = Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  if (!message || !message->append(Value::string(std::move(rule))))
    co_return unexpected(internal(std::string(kInvalidValue)));
  auto reply = co_await call(std::move(*message), timeout);
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return CallResult<void>{};
}

std::unique_ptr<SignalStream> Connection::subscribe(std::vector<SignalMatch> matches) {
  auto state = std::make_shared<SignalStream::State>();
  state->matches = std::move(matches);
  state->core = core_;
  bool ended = false;
  {
    std::lock_guard lock(core_->subscribers_mutex);
    ended = core_->subscribers_ended;
    if (!ended) core_->subscribers.push_back(state);
  }
  if (ended) state->queue->close();
  return std::unique_ptr<SignalStream>(new SignalStream(std::move(state)));
}

const std::string& Connection::bus_id() const { return core_->bus_id; }
bool Connection::is_connected() const { return core_->connected.load(std::memory_order_acquire); }
const rt::Handle& Connection::runtime() const { return core_->runtime; }

}  // namespace velocanto::dbus
