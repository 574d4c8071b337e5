// One private D-Bus connection driven by Asio.
//
// The connection is opened on the runtime's blocking pool; afterwards every libdbus call on it runs on one strand
// of its own, which waits on the socket with Asio (no thread of its own, nothing polled), runs libdbus's timeouts on
// steady timers and dispatches what it reads. Method calls and signal streams are awaitables that honour aborts.
//
// Losing the bus ends every waiting call with CallError::Kind::LostConnection and ends every stream. Releasing the
// last shared reference closes the connection on its strand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/message.hpp"
#include "runtime/expected.hpp"
#include "runtime/runtime.hpp"

namespace velocanto::dbus {

// Why a call gave no reply: an error reply (from the peer, the bus or libdbus, e.g. NoReply on the time limit),
// the connection was lost, or the message could not be built or sent.
struct CallError {
  enum class Kind { Reply, LostConnection, Internal };
  Kind kind = Kind::Internal;
  std::string name;     // the error name of an error reply
  std::string message;  // the reply's message, or the internal description
};

template <class T>
using CallResult = Expected<T, CallError>;

// Which signals a stream receives. Empty fields match anything.
struct SignalMatch {
  std::string interface;
  std::string member;
  std::string path;  // exact object path
};

class Connection;

// Signals that match one of the stream's rules, in arrival order, queued without bound until taken. Ends when the
// connection is lost or closed. Releasing the stream ends the subscription.
class SignalStream {
 public:
  ~SignalStream();
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  // The next signal, or none once the stream has ended. An aborted wait loses nothing.
  rt::Task<std::optional<Message>> next();

  struct State;

 private:
  friend class Connection;
  explicit SignalStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Core;

  // A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). The blocking connect and the
  // bus's Hello run on the runtime's blocking pool.
  static rt::Task<CallResult<std::shared_ptr<Connection>>> open_system(rt::Handle runtime);
  // A private connection to the bus at `address`.
  static rt::Task<CallResult<std::shared_ptr<Connection>>> open_address(rt::Handle runtime, std::string address);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a method call and waits for its reply, at most `timeout`. An error reply gives Kind::Reply with its
  // name and message; an abort cancels the pending call.
  rt::Task<CallResult<Message>> call(Message message, std::chrono::milliseconds timeout);
  // Adds a match rule at the bus (AddMatch).
  rt::Task<CallResult<void>> add_match(std::string rule, std::chrono::milliseconds timeout);

  // Starts receiving matching signals at once (before any later call is sent).
  std::unique_ptr<SignalStream> subscribe(std::vector<SignalMatch> matches);

  // The bus's identity (its GUID): connections to the same bus share it.
  const std::string& bus_id() const;
  bool is_connected() const;
  const rt::Handle& runtime() const;

  explicit Connection(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velocanto::dbus
