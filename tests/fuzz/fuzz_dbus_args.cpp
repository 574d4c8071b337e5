// The D-Bus argument readers on arbitrary wire messages. Whatever libdbus accepts reads into values without a
// failure, each typed view agrees with the value's type, the standard-interface readers fail only with the fixed
// text, and the values survive a round trip through the writer unchanged.
#include <dbus/dbus.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/message.hpp"

namespace {

namespace d = velocanto::dbus;

[[noreturn]] void fail(int line, const char* what) {
  std::fprintf(stderr, "fuzz_dbus_args.cpp:%d: check failed: %s\n", line, what);
  __builtin_trap();
}

// A failed check names its line; the inlined trap alone shows none.
#define CHECK(condition) ((condition) ? void() : fail(__LINE__, #condition))
#define CHECK_INVALID(result) CHECK((result).has_value() || (result).error() == d::kInvalidValue)

struct Seen {
  bool double_value = false;  // NaN compares unequal to itself
  bool unix_fd = false;       // read as a placeholder that cannot be written back
};

// Every typed view on `value` and on everything inside it; each must agree with the type it reports.
void walk(const d::Value& value, Seen& seen, int depth) {
  CHECK(depth <= 64);  // libdbus rejects deeper nesting
  const int type = value.type();
  const std::string& signature = value.signature();
  CHECK(type != DBUS_TYPE_INVALID && !signature.empty());
  // A dictionary entry is a complete type only as an array's element.
  const std::string complete = signature[0] == '{' ? "a" + signature : signature;
  CHECK(dbus_signature_validate_single(complete.c_str(), nullptr));
  CHECK(type == (signature[0] == '{' ? DBUS_TYPE_DICT_ENTRY : signature[0] == '(' ? DBUS_TYPE_STRUCT : signature[0]));
  if (type == DBUS_TYPE_DOUBLE) seen.double_value = true;
  if (type == DBUS_TYPE_UNIX_FD) seen.unix_fd = true;

  CHECK(value.to_bool().has_value() == (type == DBUS_TYPE_BOOLEAN));
  CHECK(value.to_uint16().has_value() == (type == DBUS_TYPE_UINT16));
  CHECK_INVALID(value.to_uint16());

  const auto text = value.to_string();
  CHECK(text.has_value() == (type == DBUS_TYPE_STRING));
  if (text) CHECK(text->find('\0') == std::string::npos && dbus_validate_utf8(text->c_str(), nullptr));
  const auto path = value.to_object_path();
  CHECK(path.has_value() == (type == DBUS_TYPE_OBJECT_PATH));
  if (path) {
    CHECK(dbus_validate_path(path->c_str(), nullptr));
    (void)d::is_below(*path, "/org/bluez");
    (void)d::is_below(*path, "/");
    CHECK(!d::is_below(*path, *path));
  }

  const auto bytes = value.to_bytes();
  CHECK(bytes.has_value() == (signature == "ay"));
  const auto strings = value.to_strings();
  CHECK(strings.has_value() == (signature == "as"));

  const auto properties = d::to_properties(value);
  CHECK(properties.has_value() == (signature == "a{sv}"));
  CHECK_INVALID(properties);
  if (properties) {
    // The values themselves are walked below, through the entries.
    for (const auto& [key, inner] : *properties) CHECK(d::find_property(*properties, key) != nullptr);
    const auto absent = d::require_property(*properties, "velocanto.absent");
    if (!absent) CHECK(absent.error() == d::missing_key("velocanto.absent"));
  }

  const auto inner = value.unwrap();
  CHECK(inner.has_value() == (type == DBUS_TYPE_VARIANT));
  if (inner) walk(*inner, seen, depth + 1);

  const auto items = value.items();
  const bool container = type == DBUS_TYPE_ARRAY || type == DBUS_TYPE_STRUCT || type == DBUS_TYPE_DICT_ENTRY;
  CHECK(items.has_value() == (container && signature != "ay"));
  if (items) {
    if (type == DBUS_TYPE_DICT_ENTRY) CHECK((*items)->size() == 2);
    if (type == DBUS_TYPE_STRUCT) CHECK(!(*items)->empty());
    if (type == DBUS_TYPE_ARRAY)
      for (const auto& item : **items) CHECK(item.signature() == std::string_view(signature).substr(1));
    for (const auto& item : **items) walk(item, seen, depth + 1);
  }
}

void check_object(const d::ManagedObject& object) {
  CHECK(dbus_validate_path(object.path.c_str(), nullptr));
  for (const auto& data : object.interfaces) {
    CHECK(object.implements(data.name));
    CHECK(object.find(data.name) != nullptr);
  }
  CHECK(!object.implements("velocanto.absent"));
}

// Every argument through read_value, stepping past one that fails so that the rest are still read.
void read_each_argument(const d::Message& message) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message.get(), &iter)) return;
  while (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INVALID) {
    DBusMessageIter at = iter;
    CHECK_INVALID(d::read_value(&at));
    if (!dbus_message_iter_next(&iter)) break;
  }
}

// Writes `values` into a fresh message and gives the message and the values read back from it.
d::Message write_back(const std::vector<d::Value>& values, std::vector<d::Value>& read) {
  d::Message copy = d::Message::adopt(dbus_message_new_signal("/velocanto", "velocanto.Fuzz", "Args"));
  CHECK(static_cast<bool>(copy));
  CHECK(copy.append(values));
  auto again = copy.args();
  CHECK(again.has_value());
  read = std::move(*again);
  return copy;
}

std::string marshal(const d::Message& message) {
  char* data = nullptr;
  int length = 0;
  CHECK(dbus_message_marshal(message.get(), &data, &length));
  std::string out(data, static_cast<std::size_t>(length));
  dbus_free(data);
  return out;
}

// Two readings of one value agree. NaN compares unequal to itself, so values that may hold a double are compared by
// signature only.
void check_same_value(const d::Value& a, const d::Value& b) {
  CHECK(a.signature() == b.signature());
  if (b.signature().find_first_of("dv") == std::string::npos) CHECK(a == b);
}

// An object's a{sa{sv}} read through the value tree, as a reference for the direct readings.
d::ManagedObject object_from_tree(const d::Value& path, const d::Value& interfaces) {
  d::ManagedObject object{*path.to_object_path(), {}};
  for (const auto& interface : **interfaces.items()) {
    const auto& pair = **interface.items();
    object.interfaces.push_back({*pair.at(0).to_string(), *d::to_properties(pair.at(1))});
  }
  return object;
}

// GetManagedObjects through the whole argument's value tree.
std::optional<std::vector<d::ManagedObject>> objects_from_tree(const d::Message& message) {
  const auto args = message.args();
  if (!args || args->empty() || args->front().signature() != "a{oa{sa{sv}}}") return std::nullopt;
  std::vector<d::ManagedObject> out;
  for (const auto& entry : **args->front().items()) {
    const auto& fields = **entry.items();
    out.push_back(object_from_tree(fields.at(0), fields.at(1)));
  }
  return out;
}

// InterfacesAdded the same way.
std::optional<d::ManagedObject> added_from_tree(const d::Message& message) {
  const auto args = message.args();
  if (!args || args->size() < 2 || args->at(0).signature() != "o" || args->at(1).signature() != "a{sa{sv}}")
    return std::nullopt;
  return object_from_tree(args->at(0), args->at(1));
}

// `named` is the same object read for its interface names only, or none.
void check_same_object(const d::ManagedObject& got, const d::ManagedObject& want, const d::ManagedObject* named) {
  CHECK(got.path == want.path);
  CHECK(got.interfaces.size() == want.interfaces.size());
  if (named != nullptr) CHECK(named->path == want.path && named->interfaces.size() == want.interfaces.size());
  for (std::size_t j = 0; j < want.interfaces.size(); ++j) {
    CHECK(got.interfaces[j].name == want.interfaces[j].name);
    if (named != nullptr) CHECK(named->interfaces[j].name == want.interfaces[j].name);
    if (named != nullptr) CHECK(named->interfaces[j].properties.empty());
    const auto &a = got.interfaces[j].properties, &b = want.interfaces[j].properties;
    CHECK(a.size() == b.size());
    for (std::size_t k = 0; k < b.size(); ++k) {
      CHECK(a[k].first == b[k].first);
      check_same_value(a[k].second, b[k].second);
    }
  }
}

void check_objects_against_the_tree(const d::Message& message,
                                    const velocanto::Expected<std::vector<d::ManagedObject>, std::string>& objects) {
  const auto reference = objects_from_tree(message);
  const auto names = d::read_managed_objects(message, d::ObjectDetail::InterfaceNames);
  CHECK(objects.has_value() == reference.has_value());
  CHECK(names.has_value() == reference.has_value());
  if (!reference) return;
  CHECK(objects->size() == reference->size() && names->size() == reference->size());
  for (std::size_t i = 0; i < reference->size(); ++i) check_same_object(objects->at(i), reference->at(i), &names->at(i));
}

void check_added_against_the_tree(const d::Message& message,
                                  const velocanto::Expected<d::ManagedObject, std::string>& added) {
  const auto reference = added_from_tree(message);
  CHECK(added.has_value() == reference.has_value());
  if (reference) check_same_object(*added, *reference, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) return -1;
  const char* bytes = reinterpret_cast<const char*>(data);
  const int needed = dbus_message_demarshal_bytes_needed(bytes, static_cast<int>(size));
  if (needed <= 0 || static_cast<std::size_t>(needed) > size) return -1;

  DBusError error;
  dbus_error_init(&error);
  DBusMessage* raw = dbus_message_demarshal(bytes, needed, &error);
  if (raw == nullptr) {
    CHECK(dbus_error_is_set(&error));
    dbus_error_free(&error);
    return 0;
  }
  const d::Message message = d::Message::adopt(raw);

  // Header fields.
  const int type = message.type();
  CHECK(type != DBUS_MESSAGE_TYPE_INVALID);
  (void)message.path();
  (void)message.interface();
  (void)message.member();
  (void)message.sender();
  (void)message.error_name();  // the header field, whatever the message type
  (void)message.error_message();
  (void)message.is_signal("org.freedesktop.DBus.Properties", "PropertiesChanged");
  if (message.is_signal(message.interface(), message.member())) CHECK(type == DBUS_MESSAGE_TYPE_SIGNAL);

  // The standard-interface readers.
  const auto objects = d::read_managed_objects(message);
  CHECK_INVALID(objects);
  if (objects)
    for (const auto& object : *objects) check_object(object);
  check_objects_against_the_tree(message, objects);
  const auto added = d::read_interfaces_added(message);
  CHECK_INVALID(added);
  if (added) check_object(*added);
  check_added_against_the_tree(message, added);
  const auto removed = d::read_interfaces_removed(message);
  CHECK_INVALID(removed);
  if (removed) CHECK(dbus_validate_path(removed->path.c_str(), nullptr));
  const auto changed = d::read_properties_changed(message);
  CHECK_INVALID(changed);
  if (changed)
    for (const auto& [key, value] : changed->changed) CHECK(d::find_property(changed->changed, key) != nullptr);
  // The one-property reading agrees with the full one.
  const auto one = d::read_changed_property(message, "Value");
  CHECK_INVALID(one);
  CHECK(one.has_value() == changed.has_value());
  if (one && changed) {
    CHECK(one->interface == changed->interface);
    const d::Value* full = d::find_property(changed->changed, "Value");
    CHECK(one->value.has_value() == (full != nullptr));
    if (full != nullptr) check_same_value(*one->value, *full);
  }
  CHECK_INVALID(d::read_variant_reply(message));

  read_each_argument(message);

  // A message libdbus validated reads completely.
  const auto args = message.args();
  CHECK(args.has_value());
  Seen seen;
  for (const auto& value : *args) walk(value, seen, 0);
  if (seen.unix_fd) return 0;

  // Written back and read again, the values are the same, and writing those gives the same bytes.
  std::vector<d::Value> first;
  const d::Message first_copy = write_back(*args, first);
  if (!seen.double_value) CHECK(first == *args);
  std::vector<d::Value> second;
  const d::Message second_copy = write_back(first, second);
  CHECK(marshal(first_copy) == marshal(second_copy));
  const char* original = dbus_message_get_signature(message.get());
  const char* written = dbus_message_get_signature(first_copy.get());
  CHECK(original != nullptr && written != nullptr && std::strcmp(original, written) == 0);
  return 0;
}
