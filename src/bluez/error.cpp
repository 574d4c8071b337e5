/*
 * Turns D-Bus error replies and the client's own failures into Error values, and renders them as
 * one line of text. The factories choose an ErrorKind and, apart from adapter_stream_closed(), put
 * their wording in a BluezError cause; text() then joins the kind's fixed phrase, the optional
 * message and the cause, outermost first. Nothing here keeps state: the lookup table is constant
 * and the results own their strings.
 */
#include "bluez/error.hpp"

#include <array>

namespace velocanto::ble {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectionFailed:
      return "connection failed";
    case ErrorKind::Unsupported:
      return "the Bluetooth operation is unsupported";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::NotReady:
      return "not ready";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::InvalidParameter:
      return "invalid paramter";  // sic: the page sees this spelling
    case ErrorKind::Internal:
      return "an internal error has occured";  // sic
    case ErrorKind::Other:
      return "error";
  }
  // Reached when kind holds a value outside the enumerators, as a cast can give. The switch has no
  // default, so a compiler can warn when an enumerator is added without a text.
  return "error";
}

std::string BluezError::text() const {
  // Inside BluezError the name kind_text is the member string, which hides the free function. An
  // empty message is left out, so the text does not end in ": ".
  if (message.empty()) return kind_text;
  return kind_text + ": " + message;
}

std::string Error::text() const {
  // With a cause and no message, from_reply("org.bluez.Error.NotPermitted", "busy") reads
  // "permission denied: Bluetooth operation not permitted: busy". When there is a message too, the
  // cause goes in parentheses behind it.
  std::string out(kind_text(kind_));
  if (message_ && cause_) return out + ": " + *message_ + " (" + cause_->text() + ")";
  if (message_) return out + ": " + *message_;
  if (cause_) return out + ": " + cause_->text();
  return out;
}

namespace {

struct ReplyRow {
  std::string_view name;
  std::string_view kind_text;
  ErrorKind kind;
};

// Names are compared whole and the first equal row wins, so a new row needs the exact error name
// and must not repeat one.
constexpr std::array kReplyTable{
    ReplyRow{"org.bluez.Error.AlreadyConnected", "Bluetooth device already connected", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.AlreadyExists", "Bluetooth device already exists", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.AuthenticationCanceled", "Bluetooth authentication canceled", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.AuthenticationFailed", "Bluetooth authentication failed", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.AuthenticationRejected", "Bluetooth authentication rejected", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.AuthenticationTimeout", "Bluetooth authentication timeout", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.ConnectionAttemptFailed", "Bluetooth connection attempt failed",
             ErrorKind::ConnectionFailed},
    ReplyRow{"org.bluez.Error.DoesNotExist", "Bluetooth device does not exist", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.Failed", "Bluetooth operation failed", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.InProgress", "Bluetooth operation in progress", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.InvalidArguments", "Invalid arguments for Bluetooth operation",
             ErrorKind::InvalidParameter},
    ReplyRow{"org.bluez.Error.InvalidLength", "the data provided is of invalid length", ErrorKind::InvalidParameter},
    ReplyRow{"org.bluez.Error.InvalidOffset", "invalid offset for Bluetooth GATT property",
             ErrorKind::InvalidParameter},
    ReplyRow{"org.bluez.Error.NotAvailable", "Bluetooth operation not available", ErrorKind::Other},
    ReplyRow{"org.bluez.Error.NotAuthorized", "Bluetooth operation not authorized", ErrorKind::PermissionDenied},
    ReplyRow{"org.bluez.Error.NotPermitted", "Bluetooth operation not permitted", ErrorKind::PermissionDenied},
    ReplyRow{"org.bluez.Error.NotReady", "Bluetooth device not ready", ErrorKind::NotReady},
    ReplyRow{"org.bluez.Error.NotSupported", "Bluetooth operation not supported", ErrorKind::Unsupported},
};

}  // namespace

Error Error::from_reply(std::string_view error_name, std::string_view message) {
  for (const auto& row : kReplyTable) {
    if (row.name == error_name)
      return Error(row.kind, std::nullopt, BluezError{std::string(row.kind_text), std::string(message)});
  }
  // Kept out of the table, whose rows pass the reply's message on; here that message is dropped
  // and the fixed text stands alone.
  if (error_name == "org.freedesktop.DBus.Error.UnknownObject")
    return Error(ErrorKind::NotFound, std::nullopt,
                 BluezError{"the target object was either not present or removed", ""});
  // An unlisted name stays visible in the text: name "X" with message "m" reads "error: internal
  // error: D-Bus error X: m".
  return Error(ErrorKind::Other, std::nullopt,
               BluezError{"internal error: D-Bus error " + std::string(error_name), std::string(message)});
}

Error Error::internal(std::string detail) {
  return Error(ErrorKind::Other, std::nullopt, BluezError{"internal error: " + detail, ""});
}

Error Error::adapter_stream_closed() {
  return Error(ErrorKind::Internal, std::string("adapter event stream closed unexpectedly"), std::nullopt);
}

Error Error::services_not_resolved() {
  return Error(ErrorKind::NotReady, std::nullopt,
               BluezError{"GATT services have not been resolved for that Bluetooth device", ""});
}

}  // namespace velocanto::ble
