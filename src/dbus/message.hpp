// Owning wrappers of libdbus messages and pending calls, a value type for message arguments, and readers of the
// standard interfaces' argument shapes (ObjectManager, Properties).
//
// Reading never trusts the sender: a type other than the expected one gives the error text "invalid value", a
// required dictionary key that is absent gives "key {} is missing".
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/expected.hpp"

namespace velocanto::dbus {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kInvalidValue = "invalid value";
std::string missing_key(std::string_view key);

// One argument of a message, of any D-Bus type. Containers keep their own signature, so an empty array can be
// written back with its element type.
class Value {
 public:
  using List = std::vector<Value>;

  Value() = default;  // holds nothing; writing it fails

  static Value boolean(bool value);
  static Value byte(std::uint8_t value);
  static Value int16(std::int16_t value);
  static Value uint16(std::uint16_t value);
  static Value int32(std::int32_t value);
  static Value uint32(std::uint32_t value);
  static Value int64(std::int64_t value);
  static Value uint64(std::uint64_t value);
  static Value floating(double value);
  static Value string(std::string value);
  static Value object_path(std::string value);
  static Value signature_value(std::string value);
  static Value bytes(Bytes value);                                     // ay
  static Value strings(std::vector<std::string> value);                // as
  static Value array(std::string element_signature, List items);       // a<element>
  static Value structure(List fields);                                 // (...)
  static Value dict_entry(Value key, Value value);                     // {kv}
  static Value variant(Value inner);                                   // v
  static Value string_dict(std::vector<std::pair<std::string, Value>> entries);  // a{sv}; values get wrapped in v

  int type() const { return type_; }  // DBUS_TYPE_*, DBUS_TYPE_INVALID when empty
  const std::string& signature() const { return signature_; }

  // Typed views; each fails with kInvalidValue when the value has another type.
  Expected<bool, std::string> to_bool() const;
  Expected<std::uint16_t, std::string> to_uint16() const;
  Expected<std::string, std::string> to_string() const;       // s only
  Expected<std::string, std::string> to_object_path() const;  // o only
  Expected<Bytes, std::string> to_bytes() const&;             // ay only
  Expected<Bytes, std::string> to_bytes() &&;                 // the same, moving the bytes out
  Expected<std::vector<std::string>, std::string> to_strings() const;  // as only
  // The value inside a variant.
  Expected<Value, std::string> unwrap() const;
  // The elements of an array or the fields of a structure or dictionary entry.
  Expected<const List*, std::string> items() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend Expected<Value, std::string> read_value(DBusMessageIter* iter, int depth);
  friend bool append_value(DBusMessageIter* iter, const Value& value);

  int type_ = DBUS_TYPE_INVALID;
  std::string signature_;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, List> data_;
};

// A property map a{sv} as read: keys in message order, values unwrapped from their variants.
using Properties = std::vector<std::pair<std::string, Value>>;
const Value* find_property(const Properties& properties, std::string_view key);
Expected<const Value*, std::string> require_property(const Properties& properties, std::string_view key);

// Reads one complete value at the iterator and advances it.
Expected<Value, std::string> read_value(DBusMessageIter* iter, int depth = 0);
// Appends a value; false when it cannot be written (empty value, invalid text or path, no memory).
bool append_value(DBusMessageIter* iter, const Value& value);

// An owning reference to a DBusMessage. Copies share one reference of libdbus through a count of our own:
// libdbus counts with atomics that ThreadSanitizer cannot see, ours it can, so the thread that lets go of a
// message last is the one that frees it, in an order the checker knows.
class Message {
 public:
  Message() = default;
  // Takes over the caller's reference (e.g. from dbus_message_new_*, dbus_pending_call_steal_reply).
  static Message adopt(DBusMessage* message) { return Message(message); }
  // Adds a reference of its own (e.g. for a message borrowed inside a filter function).
  static Message reference(DBusMessage* message);

  // A method call; fails with kInvalidValue when a name or the path is not valid.
  static Expected<Message, std::string> method_call(std::string_view destination, std::string_view path,
                                                    std::string_view interface, std::string_view member);

  DBusMessage* get() const noexcept { return message_.get(); }
  explicit operator bool() const noexcept { return message_ != nullptr; }
  // A new message with the same header and arguments, without a serial, so it can be sent again; empty when out of
  // memory.
  Message copy() const;

  // Appends the arguments in order; false when one cannot be written.
  bool append(const Value& value);
  bool append(const std::vector<Value>& values);

  int type() const;  // DBUS_MESSAGE_TYPE_*
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string sender() const;
  std::string error_name() const;
  // The first argument of an error reply when it is a string; empty otherwise.
  std::string error_message() const;
  bool is_signal(std::string_view interface, std::string_view member) const;

  // Every argument, in order.
  Expected<std::vector<Value>, std::string> args() const;

 private:
  explicit Message(DBusMessage* message);
  std::shared_ptr<DBusMessage> message_;
};

// An owning reference to a DBusPendingCall.
class PendingCall {
 public:
  PendingCall() = default;
  // Takes over the caller's reference (the one dbus_connection_send_with_reply hands out).
  static PendingCall adopt(DBusPendingCall* pending) noexcept { return PendingCall(pending); }
  // Adds a reference of its own.
  static PendingCall reference(DBusPendingCall* pending) noexcept;

  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  PendingCall(PendingCall&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
  PendingCall& operator=(PendingCall&& other) noexcept;
  ~PendingCall() { reset(); }

  DBusPendingCall* get() const noexcept { return pending_; }
  explicit operator bool() const noexcept { return pending_ != nullptr; }
  void reset() noexcept;

 private:
  explicit PendingCall(DBusPendingCall* pending) noexcept : pending_(pending) {}
  DBusPendingCall* pending_ = nullptr;
};

// GetManagedObjects: a{oa{sa{sv}}}, in the order the sender lists them.
struct InterfaceData {
  std::string name;
  Properties properties;
};
struct ManagedObject {
  std::string path;
  std::vector<InterfaceData> interfaces;
  bool implements(std::string_view interface) const;
  const InterfaceData* find(std::string_view interface) const;
};
// InterfaceNames leaves every interface's properties empty, unread.
enum class ObjectDetail { Properties, InterfaceNames };
Expected<std::vector<ManagedObject>, std::string> read_managed_objects(const Message& reply,
                                                                       ObjectDetail detail = ObjectDetail::Properties);

// InterfacesAdded (o, a{sa{sv}}).
Expected<ManagedObject, std::string> read_interfaces_added(const Message& signal);
// InterfacesRemoved (o, as).
struct RemovedInterfaces {
  std::string path;
  std::vector<std::string> interfaces;
};
Expected<RemovedInterfaces, std::string> read_interfaces_removed(const Message& signal);
// PropertiesChanged (s, a{sv}, as).
struct PropertiesChange {
  std::string interface;
  Properties changed;
  std::vector<std::string> invalidated;
};
Expected<PropertiesChange, std::string> read_properties_changed(const Message& signal);
// The same signal read for one property: the interface and the first changed value under `key` (none when absent);
// the other properties are skipped unread. Fails on the shapes read_properties_changed refuses.
struct ChangedProperty {
  std::string interface;
  std::optional<Value> value;
};
Expected<ChangedProperty, std::string> read_changed_property(const Message& signal, std::string_view key);
// The reply of Properties.Get: one variant; gives its content.
Expected<Value, std::string> read_variant_reply(const Message& reply);
// Reads a{sv} from a value.
Expected<Properties, std::string> to_properties(const Value& value);

// True when `path` lies below `parent` on a '/' boundary ("/a/b" is below "/a", "/ab" is not).
bool is_below(std::string_view path, std::string_view parent);

}  // namespace velocanto::dbus
