// The libdbus driver of a connection: its watches wait on the socket with Asio, its timeouts run on steady timers,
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
// writes in bounded slices, so readiness that exists already is checked with a zero-time poll after arming.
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
    dbus_watch_handle(watch, wanted);
  }
  if (connection != nullptr && !closed &&
      dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
    schedule_dispatch();
  if (!entry->removed) arm(entry);
}

dbus_bool_t Connection::Core::add_timeout(DBusTimeout* timeout) {
  auto entry = std::make_shared<TimerEntry>(strand, timeout);
  timers[timeout] = entry;
  arm_timer(timeout);
  return TRUE;
}

void Connection::Core::remove_timeout(DBusTimeout* timeout) {
  auto it = timers.find(timeout);
  if (it == timers.end()) return;
  it->second->removed = true;
  it->second->generation++;
  it->second->timer.cancel();
  timers.erase(it);
}

void Connection::Core::arm_timer(DBusTimeout* timeout) {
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

void Connection::Core::on_timer(const std::shared_ptr<TimerEntry>& entry) {
  if (closed) return;
  const auto generation = entry->generation;
  dbus_timeout_handle(entry->timeout);
  // libdbus timeouts repeat until removed or disabled.
  if (!entry->removed && entry->generation == generation) arm_timer(entry->timeout);
  if (connection != nullptr && dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
    schedule_dispatch();
}

void Connection::Core::schedule_dispatch() {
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
    const DBusDispatchStatus status = dispatch_one();
    if (closed || connection == nullptr) return;
    if (status == DBUS_DISPATCH_COMPLETE) return;
    if (status == DBUS_DISPATCH_NEED_MEMORY) break;
  }
  schedule_dispatch();
}

// Dispatches one message. Replies and signals go on to their takers only once libdbus has let go of the
// message, so that the taker's thread is the last to touch it.
DBusDispatchStatus Connection::Core::dispatch_one() {
  in_dispatch = true;
  const DBusDispatchStatus status = dbus_connection_dispatch(connection);
  in_dispatch = false;
  for (auto& [queue, message] : deferred_signals) queue->push(std::move(message));
  deferred_signals.clear();
  for (auto& [op, result] : deferred_replies) op->complete(op, {}, std::move(result));
  deferred_replies.clear();
  return status;
}

void Connection::Core::complete_reply(const std::shared_ptr<CallOpBase>& op, CallResult<Message> result) {
  if (in_dispatch)
    deferred_replies.emplace_back(op, std::move(result));
  else
    op->complete(op, {}, std::move(result));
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
