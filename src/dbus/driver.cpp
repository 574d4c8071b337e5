// The libdbus driver of a connection: its watches wait on the socket with Asio, its timeouts run on a steady timer,
// and what it reads is dispatched on the connection's strand.
#include <poll.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

#include "dbus/connection_core.hpp"
#include "logging/log.hpp"

namespace velocanto::dbus {

using detail::error_code;
using detail::kTarget;
namespace asio = detail::asio;

void Connection::Core::start() {
  if (closed || connection == nullptr) return;
  dbus_connection_set_watch_functions(connection, on_add_watch, on_remove_watch, on_toggle_watch, this, nullptr);
  dbus_connection_set_timeout_functions(connection, on_add_timeout, on_remove_timeout, on_toggle_timeout, this,
                                        nullptr);
  dbus_connection_set_dispatch_status_function(connection, on_dispatch_status, this, nullptr);
  dbus_connection_add_filter(connection, on_message, this, nullptr);
  started = true;
  if (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) schedule_dispatch();
}

void Connection::Core::shutdown() {
  if (connection != nullptr) {
    dbus_connection_close(connection);
    if (started) {
      // The close queues the end of every pending call and the Disconnected signal: deliver them now.
      while (dispatch_one(Resume::Later) == DBUS_DISPATCH_DATA_REMAINS) {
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
  timeouts.clear();
  timer_due.reset();
  timeout_timer.cancel();
}

dbus_bool_t Connection::Core::add_watch(DBusWatch* watch) {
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

void Connection::Core::remove_watch(DBusWatch* watch) {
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

void Connection::Core::toggle_watch(DBusWatch* watch) {
  for (auto& [fd, entry] : fds)
    if (std::find(entry->watches.begin(), entry->watches.end(), watch) != entry->watches.end()) {
      arm(entry);
      return;
    }
}

// Waits for what the enabled watches of one fd ask for. Asio's reactor is edge-triggered while libdbus reads and
// writes in bounded slices, so readiness that exists already is checked with a zero-time poll after a new wait.
void Connection::Core::arm(const std::shared_ptr<FdWatch>& entry) {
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
  const bool new_wait = (want_read && !entry->read_waiting) || (want_write && !entry->write_waiting);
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
  if (!new_wait) return;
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

void Connection::Core::on_ready(const std::shared_ptr<FdWatch>& entry, unsigned condition, error_code ec) {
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
    handling_watch = true;
    dbus_watch_handle(watch, wanted);
    handling_watch = false;
  }
  // What was read is dispatched here, on this thread, without a round through the pool; the watch waits again
  // after that.
  if (connection != nullptr && !closed &&
      dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
    dispatch();
  if (!entry->removed) arm(entry);
}

// libdbus gives every pending call a timeout of its own, nearly always the same interval, so one timer serves them
// all: it is armed for the earliest due time and moved only when a new one comes earlier. A timeout that goes
// away leaves the timer as it is; a wake-up that finds nothing due arms it for the next one.

dbus_bool_t Connection::Core::add_timeout(DBusTimeout* timeout) {
  timeouts[timeout] = TimeoutEntry{};
  toggle_timeout(timeout);
  return TRUE;
}

void Connection::Core::remove_timeout(DBusTimeout* timeout) { timeouts.erase(timeout); }

void Connection::Core::toggle_timeout(DBusTimeout* timeout) {
  auto it = timeouts.find(timeout);
  if (it == timeouts.end()) return;
  it->second.enabled = dbus_timeout_get_enabled(timeout) != FALSE;
  if (!it->second.enabled) return;
  it->second.due = rt::Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
  if (!timer_due || it->second.due < *timer_due) arm_timeouts(it->second.due);
}

void Connection::Core::arm_timeouts(rt::Clock::time_point due) {
  if (closed) return;
  timer_due = due;
  timeout_timer.expires_at(due);  // a wait still pending ends as aborted
  std::weak_ptr<Core> weak = weak_from_this();
  timeout_timer.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->on_timeouts();
  });
}

void Connection::Core::on_timeouts() {
  if (closed) return;
  timer_due.reset();
  const auto now = rt::Clock::now();
  std::vector<DBusTimeout*> due;
  for (const auto& [timeout, entry] : timeouts)
    if (entry.enabled && entry.due <= now) due.push_back(timeout);
  for (DBusTimeout* timeout : due) {
    // An earlier one's handling may have removed or changed it.
    auto it = timeouts.find(timeout);
    if (it == timeouts.end() || !it->second.enabled || it->second.due > now) continue;
    // libdbus timeouts repeat until removed or disabled.
    it->second.due = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
    dbus_timeout_handle(timeout);
  }
  std::optional<rt::Clock::time_point> next;
  for (const auto& [timeout, entry] : timeouts)
    if (entry.enabled && (!next || entry.due < *next)) next = entry.due;
  if (next && (!timer_due || *next < *timer_due)) arm_timeouts(*next);
  if (connection != nullptr && dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
    schedule_dispatch();
}

void Connection::Core::schedule_dispatch() {
  if (handling_watch) return;  // on_ready dispatches once the watch is handled
  if (dispatch_posted.exchange(true)) return;
  std::weak_ptr<Core> weak = weak_from_this();
  asio::post(strand, [weak] {
    if (auto core = weak.lock()) {
      core->dispatch_posted.store(false);
      core->dispatch();
    }
  });
}

void Connection::Core::dispatch() {
  if (closed || connection == nullptr) return;
  // A bounded round, so that one busy connection does not hold the strand for ever.
  for (int round = 0; round < 64; ++round) {
    const DBusDispatchStatus status = dispatch_one(Resume::Here);
    if (closed || connection == nullptr) return;
    if (status == DBUS_DISPATCH_COMPLETE) return;
    if (status == DBUS_DISPATCH_NEED_MEMORY) break;
  }
  schedule_dispatch();
}

// Dispatches one message. Replies and signals go on to their takers only once libdbus has let go of the
// message, so that the taker's thread is the last to touch it. With Resume::Here a taker whose executor is free
// resumes on this thread at once: no hand-off to another thread between the socket and the caller. Signal streams
// always do (their consumers only hand the value on).
DBusDispatchStatus Connection::Core::dispatch_one(Resume resume) {
  in_dispatch = true;
  const DBusDispatchStatus status = dbus_connection_dispatch(connection);
  in_dispatch = false;
  if (deferred_signals.empty() && deferred_replies.empty()) return status;
  // Taken out first: a taker resumed here may make calls of its own on this connection.
  decltype(deferred_signals) signals;
  decltype(deferred_replies) replies;
  signals.swap(deferred_signals);
  replies.swap(deferred_replies);
  for (auto& [queue, message] : signals) queue->push(std::move(message), resume);
  // While more messages wait, a caller resumes on a worker of its own: a burst of replies is then taken up by as
  // many threads, not one after the other here.
  const Resume callers = status == DBUS_DISPATCH_DATA_REMAINS ? Resume::Later : resume;
  for (auto& [op, result] : replies) op->complete(op, {}, std::move(result), callers);
  return status;
}

void Connection::Core::complete_reply(const std::shared_ptr<CallOpBase>& op, CallResult<Message> result) {
  if (in_dispatch)
    deferred_replies.emplace_back(op, std::move(result));
  else
    op->complete(op, {}, std::move(result), Resume::Later);
}

DBusHandlerResult Connection::Core::handle_message(DBusMessage* raw) {
  const Message message = Message::reference(raw);
  if (message.is_signal(DBUS_INTERFACE_LOCAL, "Disconnected")) {
    connected.store(false, std::memory_order_release);
    log::debug(kTarget, "Lost the D-Bus connection");
    end_calls();
    end_streams();
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (message.type() != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  route_signal(message);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace velocanto::dbus
