// Method calls of a connection: sent from the caller's thread when the strand is free, answered on the caller's
// executor, and held back while the bus has no room for more replies.
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>
#include <cstring>

#include "dbus/connection_core.hpp"

namespace velocanto::dbus {

using detail::error_code;
using detail::internal;
using detail::lost;
using detail::reply_error;
namespace asio = detail::asio;

namespace {

constexpr const char* kNoReply = DBUS_ERROR_NO_REPLY;
constexpr const char* kNoMemory = DBUS_ERROR_NO_MEMORY;
// libdbus's own text for a reply that did not come in time.
constexpr const char* kNoReplyText =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message bus "
    "security policy blocked the reply, the reply timeout expired, or the network connection was broken.";
// How long the queue waits when the bus refuses a call while none of ours is ahead of it.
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

template <class Handler>
struct CallOp final : Connection::Core::CallOpBase {
  explicit CallOp(Handler h)
      : handler(std::move(h)),
        slot(asio::get_associated_cancellation_slot(handler)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  void complete(std::shared_ptr<Connection::Core::CallOpBase> self, error_code ec, CallResult<Message> result,
                Resume resume) override {
    auto executor = asio::get_associated_executor(handler);
    auto finish = [self = std::move(self), ec, result = std::move(result)]() mutable {
      auto* me = static_cast<CallOp*>(self.get());
      if (me->slot.is_connected()) me->slot.clear();
      auto h = std::move(me->handler);
      me->work = {};
      std::move(h)(ec, std::move(result));
    };
    // Here: at once on this thread when the caller's executor is free. Later: on a worker, once the current
    // handler is done, still without a wake-up of another thread when this one is free.
    if (resume == Resume::Here)
      asio::dispatch(executor, std::move(finish));
    else
      asio::defer(executor, std::move(finish));
  }
  Handler handler;
  asio::cancellation_slot slot;
  rt::Executor work;
};

// The initiation of one method call: registers the abort, then hands the message to the connection's strand.
struct CallInitiation {
  std::shared_ptr<Connection::Core> core;
  Message message;
  std::chrono::milliseconds timeout;

  template <class Handler>
  void operator()(Handler handler) {
    using Op = CallOp<Handler>;
    auto op = std::make_shared<Op>(std::move(handler));
    std::shared_ptr<Connection::Core::CallOpBase> base = op;
    if (op->slot.is_connected()) {
      std::weak_ptr<Connection::Core::CallOpBase> weak_op = base;
      std::weak_ptr<Connection::Core> weak_core = core;
      op->slot.assign([weak_op, weak_core](asio::cancellation_type) {
        auto me = weak_op.lock();
        if (!me || me->claimed.exchange(true)) return;
        if (auto c = weak_core.lock()) asio::post(c->strand, [c, me] { c->cancel_call(me); });
        me->complete(me, asio::error::operation_aborted, {}, Resume::Later);
      });
    }
    // Sent at once when the strand is free (a worker calling): no hand-off to another thread on the way out.
    asio::dispatch(core->strand, [core = core, base, message = std::move(message), timeout = timeout]() mutable {
      core->send_call(base, std::move(message), timeout);
    });
  }
};

}  // namespace

void Connection::Core::on_reply(DBusPendingCall* pending, void* data) {
  auto op = *static_cast<std::shared_ptr<CallOpBase>*>(data);
  op->core->finish_call(op, pending);
}

void Connection::Core::free_op(void* data) { delete static_cast<std::shared_ptr<CallOpBase>*>(data); }

// The bus lets one connection wait for a limited number of replies from its peers and refuses every call beyond
// that without delivering it. A refused call waits here, in the order the calls were made, and so does every call
// made while others wait; each reply that comes back lets the next one go. The limit is learnt from a refusal:
// the bus answers in order, so the calls made before the refused one and still unanswered are what it holds for
// this connection, besides calls that ran out of time here and that the bus still waits for. When there are
// none of ours, only those hold the bus, and the queue tries again after a pause. Once the queue is empty the
// limit is learnt anew.

void Connection::Core::send_call(const std::shared_ptr<CallOpBase>& op, Message message,
                                 std::chrono::milliseconds timeout) {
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

void Connection::Core::transmit(const std::shared_ptr<CallOpBase>& op, int ms) {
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

void Connection::Core::fail(const std::shared_ptr<CallOpBase>& op, CallError error) {
  op->message = Message();
  if (!op->claimed.exchange(true)) complete_reply(op, unexpected(std::move(error)));
}

void Connection::Core::wait_turn(const std::shared_ptr<CallOpBase>& op) {
  Waiting& entry = waiting[op->order];
  entry.op = op;
  entry.timer = std::make_unique<asio::steady_timer>(strand, op->deadline);
  std::weak_ptr<Core> weak = weak_from_this();
  entry.timer->async_wait([weak, order = op->order, op](error_code ec) {
    if (ec) return;
    if (auto core = weak.lock()) core->expire(order, op);
  });
}

void Connection::Core::expire(std::uint64_t order, const std::shared_ptr<CallOpBase>& op) {
  auto it = waiting.find(order);
  if (it == waiting.end() || it->second.op != op) return;
  waiting.erase(it);
  fail(op, timed_out());
}

// Sends waiting calls while the bus has room for them.
void Connection::Core::take_turns() {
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

void Connection::Core::pause_queue() {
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
void Connection::Core::retry_later(const std::shared_ptr<CallOpBase>& op) {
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

void Connection::Core::finish_call(const std::shared_ptr<CallOpBase>& op, DBusPendingCall* pending) {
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

void Connection::Core::deliver(const std::shared_ptr<CallOpBase>& op, Message reply) {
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
void Connection::Core::cancel_call(const std::shared_ptr<CallOpBase>& op) {
  auto it = waiting.find(op->order);
  if (it != waiting.end() && it->second.op == op) waiting.erase(it);
}

// libdbus drops its pending calls on a disconnect without notifying them: end them here, and the waiting ones.
void Connection::Core::end_calls() {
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
    if (!op->claimed.exchange(true)) op->complete(op, {}, unexpected(lost()), Resume::Later);
  }
  for (const auto& [order, entry] : queued)
    if (!entry.op->claimed.exchange(true)) entry.op->complete(entry.op, {}, unexpected(lost()), Resume::Later);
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

}  // namespace velocanto::dbus
