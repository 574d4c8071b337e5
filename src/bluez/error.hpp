// The Bluetooth LE client's error: a kind, an optional message and an optional BlueZ cause, with fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/expected.hpp"

namespace velocanto::ble {

enum class ErrorKind {
  ConnectionFailed,
  Unsupported,
  PermissionDenied,
  NotReady,
  NotFound,
  InvalidParameter,
  Internal,
  Other,
};

// The cause: made from an error reply of BlueZ or of the bus, or by the client itself.
struct BluezError {
  std::string kind_text;  // e.g. "Bluetooth operation not permitted", "internal error: D-Bus error X"
  std::string message;    // the reply's message, possibly empty
  std::string text() const;
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::optional<std::string> message, std::optional<BluezError> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  // From an error reply: the name decides the BlueZ kind and the client kind.
  static Error from_reply(std::string_view error_name, std::string_view message);
  // kind other, cause "internal error: {detail}", e.g. internal("lost connection to D-Bus").
  static Error internal(std::string detail);
  static Error lost_connection() { return internal("lost connection to D-Bus"); }
  // The adapter's property stream ended during the wait for power.
  static Error adapter_stream_closed();
  // The device's services are not resolved.
  static Error services_not_resolved();

  ErrorKind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<BluezError>& cause() const { return cause_; }

  std::string text() const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<std::string> message_;
  std::optional<BluezError> cause_;
};

std::string_view kind_text(ErrorKind kind);

template <class T>
using Result = Expected<T, Error>;

}  // namespace velocanto::ble
