// The inside of one connection, in three parts: the libdbus driver (watches, timeouts, dispatch; driver.cpp), the
// method calls (calls.cpp) and the signal streams (signals.cpp). Everything runs on `strand`, except the subscriber
// list (its own mutex) and the fields marked atomic. Not for use outside dbus/.
#pragma once

#include <dbus/dbus.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus/async_queue.hpp"
#include "dbus/connection.hpp"

namespace velocanto::dbus {

namespace detail {

namespace asio = rt::asio;
using boost::system::error_code;

inline constexpr std::string_view kTarget = "velocanto::dbus";

inline CallError lost() { return CallError{CallError::Kind::LostConnection, {}, "lost connection to D-Bus"}; }
inline CallError internal(std::string detail) { return CallError{CallError::Kind::Internal, {}, std::move(detail)}; }
inline CallError reply_error(std::string name, std::string message) {
  return CallError{CallError::Kind::Reply, std::move(name), std::move(message)};
}

}  // namespace detail

struct Connection::Core : std::enable_shared_from_this<Core> {
  // One descriptor per file descriptor: libdbus may watch one fd for reading and writing with two watches.
  struct FdWatch {
    FdWatch(const rt::Strand& strand, int fd) : fd(fd), descriptor(strand, fd) {}
    ~FdWatch() { forget(); }
    // Gives the fd back without closing it: libdbus owns it.
    void forget() {
      if (!descriptor.is_open()) return;
      detail::error_code ignored;
      descriptor.cancel(ignored);
      (void)descriptor.release();
    }
    int fd;
    detail::asio::posix::stream_descriptor descriptor;
    std::vector<DBusWatch*> watches;
    bool read_waiting = false;
    bool write_waiting = false;
    bool read_kick = false;
    bool write_kick = false;
    bool removed = false;
  };

  struct TimeoutEntry {
    rt::Clock::time_point due;
    bool enabled = false;
  };

  // One method call. The caller's side (its handler and executor) lives in the derived class of calls.cpp.
  struct CallOpBase {
    virtual ~CallOpBase() = default;
    // Completes on the caller's executor, never inline.
    virtual void complete(std::shared_ptr<CallOpBase> self, detail::error_code ec, CallResult<Message> result,
                          Resume resume) = 0;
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
    std::unique_ptr<detail::asio::steady_timer> timer;
  };

  Core(rt::Handle runtime, DBusConnection* connection, std::string bus_id);
  ~Core();

  // ---- driver.cpp ----

  void start();
  // Closes the connection; what is still waiting completes as a lost connection.
  void shutdown();

  static dbus_bool_t on_add_watch(DBusWatch* watch, void* data) { return static_cast<Core*>(data)->add_watch(watch); }
  static void on_remove_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->remove_watch(watch); }
  static void on_toggle_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->toggle_watch(watch); }
  static dbus_bool_t on_add_timeout(DBusTimeout* timeout, void* data) {
    return static_cast<Core*>(data)->add_timeout(timeout);
  }
  static void on_remove_timeout(DBusTimeout* timeout, void* data) { static_cast<Core*>(data)->remove_timeout(timeout); }
  static void on_toggle_timeout(DBusTimeout* timeout, void* data) {
    static_cast<Core*>(data)->toggle_timeout(timeout);
  }
  static void on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Core*>(data)->schedule_dispatch();
  }
  static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<Core*>(data)->handle_message(message);
  }

  dbus_bool_t add_watch(DBusWatch* watch);
  void remove_watch(DBusWatch* watch);
  void toggle_watch(DBusWatch* watch);
  void arm(const std::shared_ptr<FdWatch>& entry);
  void on_ready(const std::shared_ptr<FdWatch>& entry, unsigned condition, detail::error_code ec);
  dbus_bool_t add_timeout(DBusTimeout* timeout);
  void remove_timeout(DBusTimeout* timeout);
  void toggle_timeout(DBusTimeout* timeout);
  void arm_timeouts(rt::Clock::time_point due);
  void on_timeouts();
  void schedule_dispatch();
  void dispatch();
  DBusDispatchStatus dispatch_one(Resume resume);
  // Completes a call at once, or after the dispatch in progress has let go of the reply.
  void complete_reply(const std::shared_ptr<CallOpBase>& op, CallResult<Message> result);
  DBusHandlerResult handle_message(DBusMessage* raw);

  // ---- calls.cpp ----

  static void on_reply(DBusPendingCall* pending, void* data);
  static void free_op(void* data);
  void send_call(const std::shared_ptr<CallOpBase>& op, Message message, std::chrono::milliseconds timeout);
  bool has_room() const { return !paused && (reply_window == 0 || peer_calls_in_flight < reply_window); }
  void transmit(const std::shared_ptr<CallOpBase>& op, int ms);
  void fail(const std::shared_ptr<CallOpBase>& op, CallError error);
  void wait_turn(const std::shared_ptr<CallOpBase>& op);
  void expire(std::uint64_t order, const std::shared_ptr<CallOpBase>& op);
  void take_turns();
  void pause_queue();
  void retry_later(const std::shared_ptr<CallOpBase>& op);
  void finish_call(const std::shared_ptr<CallOpBase>& op, DBusPendingCall* pending);
  void deliver(const std::shared_ptr<CallOpBase>& op, Message reply);
  void cancel_call(const std::shared_ptr<CallOpBase>& op);
  // libdbus drops its pending calls on a disconnect without notifying them: they end here, and the waiting ones.
  void end_calls();

  // ---- signals.cpp ----

  // Queues a signal for every stream that matches it (handed over once the dispatch has let go of it).
  void route_signal(const Message& signal);
  void end_streams();

  // ---- state ----

  rt::Handle runtime;
  rt::Strand strand;
  DBusConnection* connection;
  std::string bus_id;
  std::atomic<bool> connected{true};

  // Driver.
  std::atomic<bool> dispatch_posted{false};
  bool started = false;
  bool closed = false;
  bool handling_watch = false;
  bool in_dispatch = false;  // strand only, like the two lists below
  std::vector<std::pair<std::shared_ptr<AsyncQueue<Message>>, Message>> deferred_signals;
  std::vector<std::pair<std::shared_ptr<CallOpBase>, CallResult<Message>>> deferred_replies;
  std::map<int, std::shared_ptr<FdWatch>> fds;
  std::unordered_map<DBusTimeout*, TimeoutEntry> timeouts;
  detail::asio::steady_timer timeout_timer{strand};
  std::optional<rt::Clock::time_point> timer_due;  // what timeout_timer waits for

  // Calls.
  std::map<std::uint64_t, std::shared_ptr<CallOpBase>> in_flight;  // sent and not yet answered, by order
  std::map<std::uint64_t, Waiting> waiting;                         // refused or held back, by order
  std::size_t peer_calls_in_flight = 0;                             // the counted ones of in_flight
  std::size_t reply_window = 0;                                     // learnt from a refusal; 0: none seen
  std::uint64_t next_order = 0;
  bool paused = false;  // the bus refused with none of ours ahead: wait a little before the next try
  detail::asio::steady_timer retry_timer{strand};

  // Signal streams.
  std::mutex subscribers_mutex;
  std::list<std::shared_ptr<SignalStream::State>> subscribers;
  bool subscribers_ended = false;
};

}  // namespace velocanto::dbus
