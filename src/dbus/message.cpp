/*
 * Converts between libdbus messages and C++ values, and reads a few fixed message shapes about
 * objects, interfaces and properties. A Value is a tree whose nodes carry a D-Bus type code, a
 * signature and a payload; the three must agree, because the views and append_value pick the
 * payload by the other two. Incoming arguments go from Message::args through the recursive
 * read_value into such trees, while some readers walk the message directly and build trees just
 * for property values. Outgoing values start at the builders and are checked when Message::append
 * writes them through append_value. Reading problems come back as an error text, writing problems
 * as false.
 */
#include "dbus/message.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace velocanto::dbus {

namespace {

// Bounds the recursion of read_value, and with it the stack that a deeply nested message can use.
// A value at depth 64 is still read; one at depth 65 is refused.
constexpr int kMaxDepth = 64;

// The result carries just the error, so the same helper converts to an Expected of whatever value
// type the caller returns.
auto invalid() { return unexpected(std::string(kInvalidValue)); }

// libdbus getters return null for a header field that is not set, and building a std::string from
// null is undefined, so null becomes empty text here.
std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Steps into the dictionary entry at `entries`: gives its key (a text type) and leaves `value` on its value.
const char* enter_entry(DBusMessageIter* entries, DBusMessageIter* value) {
  // The order matters: recursing puts `value` on the key, and the key must be read before the step
  // to the second field. The returned text belongs to the message, so callers copy it if it has to
  // outlive the message.
  dbus_message_iter_recurse(entries, value);
  const char* key = nullptr;
  dbus_message_iter_get_basic(value, &key);
  dbus_message_iter_next(value);
  return key;
}

// Text that libdbus allocates must go back through dbus_free, not through delete or free.
struct DBusFree {
  void operator()(char* text) const { dbus_free(text); }
};

// libdbus hands over a newly allocated string here, or null when it runs out of memory; the latter
// gives an empty signature.
std::string iter_signature(DBusMessageIter* iter) {
  std::unique_ptr<char, DBusFree> signature(dbus_message_iter_get_signature(iter));
  return signature ? std::string(signature.get()) : std::string();
}

// libdbus treats malformed text passed to its append functions as a caller error, so append_value
// tests it here first and can report plain failure instead.
bool valid_text(int type, const std::string& text) {
  // The validators and the append call take C strings and would stop at an embedded null: "a\0b"
  // would pass as "a" and be sent cut short.
  if (text.find('\0') != std::string::npos) return false;
  switch (type) {
    case DBUS_TYPE_STRING:
      return dbus_validate_utf8(text.c_str(), nullptr);
    case DBUS_TYPE_OBJECT_PATH:
      return dbus_validate_path(text.c_str(), nullptr);
    case DBUS_TYPE_SIGNATURE:
      return dbus_signature_validate(text.c_str(), nullptr);
    default:
      return false;
  }
}

}  // namespace

std::string missing_key(std::string_view key) { return fmt::format("key {} is missing", key); }

// ---- Value builders ----

Value Value::boolean(bool value) {
  Value v;
  v.type_ = DBUS_TYPE_BOOLEAN;
  v.signature_ = "b";
  v.data_ = value;
  return v;
}

// Integers are widened to one of two payload types: signed ones to int64, unsigned ones and byte
// to uint64. read_value stores them the same way, and to_uint16 and append_value rely on it, since
// std::get throws when asked for the other alternative.
#define VELOCANTO_DBUS_INT_BUILDER(name, ctype, code, letter, store) \
  Value Value::name(ctype value) {                                   \
    Value v;                                                         \
    v.type_ = code;                                                  \
    v.signature_ = letter;                                           \
    v.data_ = static_cast<store>(value);                             \
    return v;                                                        \
  }
VELOCANTO_DBUS_INT_BUILDER(byte, std::uint8_t, DBUS_TYPE_BYTE, "y", std::uint64_t)
VELOCANTO_DBUS_INT_BUILDER(int16, std::int16_t, DBUS_TYPE_INT16, "n", std::int64_t)
VELOCANTO_DBUS_INT_BUILDER(uint16, std::uint16_t, DBUS_TYPE_UINT16, "q", std::uint64_t)
VELOCANTO_DBUS_INT_BUILDER(int32, std::int32_t, DBUS_TYPE_INT32, "i", std::int64_t)
VELOCANTO_DBUS_INT_BUILDER(uint32, std::uint32_t, DBUS_TYPE_UINT32, "u", std::uint64_t)
VELOCANTO_DBUS_INT_BUILDER(int64, std::int64_t, DBUS_TYPE_INT64, "x", std::int64_t)
VELOCANTO_DBUS_INT_BUILDER(uint64, std::uint64_t, DBUS_TYPE_UINT64, "t", std::uint64_t)
#undef VELOCANTO_DBUS_INT_BUILDER

Value Value::floating(double value) {
  Value v;
  v.type_ = DBUS_TYPE_DOUBLE;
  v.signature_ = "d";
  v.data_ = value;
  return v;
}

Value Value::string(std::string value) {
  Value v;
  v.type_ = DBUS_TYPE_STRING;
  v.signature_ = "s";
  v.data_ = std::move(value);
  return v;
}

Value Value::object_path(std::string value) {
  Value v;
  v.type_ = DBUS_TYPE_OBJECT_PATH;
  v.signature_ = "o";
  v.data_ = std::move(value);
  return v;
}

Value Value::signature_value(std::string value) {
  Value v;
  v.type_ = DBUS_TYPE_SIGNATURE;
  v.signature_ = "g";
  v.data_ = std::move(value);
  return v;
}

// The payload is one block of bytes rather than a list of byte values. array("y", ...) gives the
// same "ay" signature with a list payload, so code that handles "ay" has to expect both forms.
Value Value::bytes(Bytes value) {
  Value v;
  v.type_ = DBUS_TYPE_ARRAY;
  v.signature_ = "ay";
  v.data_ = std::move(value);
  return v;
}

// An empty vector still yields a typed "as" array, because the element signature is passed
// explicitly.
Value Value::strings(std::vector<std::string> value) {
  List items;
  items.reserve(value.size());
  for (auto& text : value) items.push_back(string(std::move(text)));
  return array("s", std::move(items));
}

// The caller supplies the element signature because an empty list has no item to take it from.
// Items are not compared with it here; append_value does that when the array is written.
Value Value::array(std::string element_signature, List items) {
  Value v;
  v.type_ = DBUS_TYPE_ARRAY;
  v.signature_ = "a" + element_signature;
  v.data_ = std::move(items);
  return v;
}

// The signature is joined from the fields before they are moved into the payload. Fields with
// signatures "s" and "u" give "(su)".
Value Value::structure(List fields) {
  Value v;
  v.type_ = DBUS_TYPE_STRUCT;
  v.signature_ = "(";
  for (const auto& field : fields) v.signature_ += field.signature_;
  v.signature_ += ")";
  v.data_ = std::move(fields);
  return v;
}

// Both signatures are read before key and value are moved away. A string key with a variant value
// gives "{sv}", which is valid only as the element of an array.
Value Value::dict_entry(Value key, Value value) {
  Value v;
  v.type_ = DBUS_TYPE_DICT_ENTRY;
  v.signature_ = "{" + key.signature_ + value.signature_ + "}";
  List fields;
  fields.push_back(std::move(key));
  fields.push_back(std::move(value));
  v.data_ = std::move(fields);
  return v;
}

// The signature stays "v" whatever is inside; the content's own type remains on the inner value.
// That is what lets one a{sv} hold values of different types.
Value Value::variant(Value inner) {
  Value v;
  v.type_ = DBUS_TYPE_VARIANT;
  v.signature_ = "v";
  List fields;
  fields.push_back(std::move(inner));
  v.data_ = std::move(fields);
  return v;
}

// Wraps each value in a variant itself, so callers pass plain values. A pair of "Name" and
// boolean(true) becomes an entry of string and variant, with the boolean inside that variant.
// Order and duplicate keys are kept, and no entries give an empty a{sv}.
Value Value::string_dict(std::vector<std::pair<std::string, Value>> entries) {
  List items;
  items.reserve(entries.size());
  for (auto& [key, value] : entries) items.push_back(dict_entry(string(std::move(key)), variant(std::move(value))));
  return array("{sv}", std::move(items));
}

// ---- Value views ----

Expected<bool, std::string> Value::to_bool() const {
  if (type_ != DBUS_TYPE_BOOLEAN) return invalid();
  return std::get<bool>(data_);
}

// Accepts exactly the D-Bus uint16 type, with no conversion from other integer types. The
// narrowing cast loses nothing, because both the builder and read_value stored a 16-bit number.
Expected<std::uint16_t, std::string> Value::to_uint16() const {
  if (type_ != DBUS_TYPE_UINT16) return invalid();
  return static_cast<std::uint16_t>(std::get<std::uint64_t>(data_));
}

Expected<std::string, std::string> Value::to_string() const {
  if (type_ != DBUS_TYPE_STRING) return invalid();
  return std::get<std::string>(data_);
}

Expected<std::string, std::string> Value::to_object_path() const {
  if (type_ != DBUS_TYPE_OBJECT_PATH) return invalid();
  return std::get<std::string>(data_);
}

Expected<Bytes, std::string> Value::to_bytes() const& {
  if (signature_ != "ay") return invalid();
  if (const auto* bytes = std::get_if<Bytes>(&data_)) return *bytes;
  // An "ay" built from single byte values.
  Bytes out;
  // Each item was widened to uint64 when built from a byte, so the cast back restores the same
  // number.
  for (const auto& item : std::get<List>(data_)) out.push_back(static_cast<std::uint8_t>(std::get<std::uint64_t>(item.data_)));
  return out;
}

// Called on a temporary or moved-from Value, this hands over the byte block without copying it.
// The list form has no such block and goes through the copying overload.
Expected<Bytes, std::string> Value::to_bytes() && {
  if (signature_ != "ay") return invalid();
  if (auto* bytes = std::get_if<Bytes>(&data_)) return std::move(*bytes);
  return std::as_const(*this).to_bytes();
}

// The check is on the full signature, so an array of object paths ("ao") is refused even though
// its items also hold text.
Expected<std::vector<std::string>, std::string> Value::to_strings() const {
  if (signature_ != "as") return invalid();
  std::vector<std::string> out;
  for (const auto& item : std::get<List>(data_)) out.push_back(std::get<std::string>(item.data_));
  return out;
}

// Removes one variant layer and returns a copy of the content; a variant inside a variant is still
// a variant afterwards.
Expected<Value, std::string> Value::unwrap() const {
  if (type_ != DBUS_TYPE_VARIANT) return invalid();
  const auto& fields = std::get<List>(data_);
  if (fields.size() != 1) return invalid();
  return fields.front();
}

// The pointer leads into this Value, so it is usable only while the Value lives and keeps its
// payload. Variants are refused here and are opened with unwrap instead.
Expected<const Value::List*, std::string> Value::items() const {
  if (type_ != DBUS_TYPE_ARRAY && type_ != DBUS_TYPE_STRUCT && type_ != DBUS_TYPE_DICT_ENTRY) return invalid();
  const auto* list = std::get_if<List>(&data_);
  if (list == nullptr) return invalid();  // an "ay" read as bytes
  return list;
}

// Searches in order, so the first of several equal names wins. The returned pointer refers into
// `properties`, and null means the name is absent.
const Value* find_property(const Properties& properties, std::string_view key) {
  for (const auto& [name, value] : properties)
    if (name == key) return &value;
  return nullptr;
}

Expected<const Value*, std::string> require_property(const Properties& properties, std::string_view key) {
  if (const Value* value = find_property(properties, key)) return value;
  return unexpected(missing_key(key));
}

// ---- Reading and writing ----

Expected<Value, std::string> read_value(DBusMessageIter* iter, int depth) {
  if (depth > kMaxDepth) return invalid();
  const int type = dbus_message_iter_get_arg_type(iter);
  Value v;
  v.type_ = type;
  switch (type) {
    case DBUS_TYPE_INVALID:
      return invalid();
    case DBUS_TYPE_BOOLEAN: {
      // dbus_bool_t is wider than a C++ bool, and libdbus writes the full width through the
      // pointer, so a bool cannot be passed directly.
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(iter, &b);
      v.signature_ = "b";
      v.data_ = b != FALSE;
      break;
    }
    case DBUS_TYPE_BYTE:
    case DBUS_TYPE_UINT16:
    case DBUS_TYPE_UINT32:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_DOUBLE: {
      DBusBasicValue basic{};
      dbus_message_iter_get_basic(iter, &basic);
      // For basic types the D-Bus type code is the ASCII signature letter itself, so
      // DBUS_TYPE_UINT16 becomes "q". Structs and dictionary entries differ in this and ask
      // libdbus for their signature.
      v.signature_ = std::string(1, static_cast<char>(type));
      switch (type) {
        case DBUS_TYPE_BYTE: v.data_ = std::uint64_t{basic.byt}; break;
        case DBUS_TYPE_UINT16: v.data_ = std::uint64_t{basic.u16}; break;
        case DBUS_TYPE_UINT32: v.data_ = std::uint64_t{basic.u32}; break;
        case DBUS_TYPE_UINT64: v.data_ = std::uint64_t{basic.u64}; break;
        case DBUS_TYPE_INT16: v.data_ = std::int64_t{basic.i16}; break;
        case DBUS_TYPE_INT32: v.data_ = std::int64_t{basic.i32}; break;
        case DBUS_TYPE_INT64: v.data_ = std::int64_t{basic.i64}; break;
        default: v.data_ = basic.dbl; break;
      }
      break;
    }
    case DBUS_TYPE_UNIX_FD: {
      // Reading a descriptor duplicates it; nothing here uses one, so it is closed at once.
      int fd = -1;
      dbus_message_iter_get_basic(iter, &fd);
      if (fd >= 0) ::close(fd);
      v.signature_ = "h";
      // The descriptor is gone by now, so only a placeholder is kept. append_value has no case for
      // this type and refuses to write it.
      v.data_ = std::int64_t{-1};
      break;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      const char* text = nullptr;
      dbus_message_iter_get_basic(iter, &text);
      v.signature_ = std::string(1, static_cast<char>(type));
      v.data_ = text_or_empty(text);
      break;
    }
    case DBUS_TYPE_ARRAY: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      if (dbus_message_iter_get_element_type(iter) == DBUS_TYPE_BYTE) {
        v.signature_ = "ay";
        const std::uint8_t* data = nullptr;
        int count = 0;
        // In an empty array `sub` stands on no element, so the call is skipped and the null
        // pointer with count 0 gives empty Bytes. Otherwise `data` points into the message, and
        // the next line copies it out.
        if (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&sub, &data, &count);
        v.data_ = Bytes(data, data + (count > 0 ? count : 0));
        break;
      }
      // Taken from the array rather than from its items, so an empty array keeps its element type.
      v.signature_ = iter_signature(iter);
      Value::List items;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        auto item = read_value(&sub, depth + 1);
        if (!item) return unexpected(std::move(item).error());
        items.push_back(std::move(*item));
      }
      v.data_ = std::move(items);
      break;
    }
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY:
    case DBUS_TYPE_VARIANT: {
      // A variant is always "v" from outside; the signature of its content is set on the child
      // when that is read.
      v.signature_ = type == DBUS_TYPE_VARIANT ? std::string("v") : iter_signature(iter);
      DBusMessageIter sub;
      dbus_message_iter_recurse(iter, &sub);
      Value::List items;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        auto item = read_value(&sub, depth + 1);
        if (!item) return unexpected(std::move(item).error());
        items.push_back(std::move(*item));
      }
      // unwrap and to_properties depend on these counts: one value in a variant, a key and a value
      // in a dictionary entry.
      if (type == DBUS_TYPE_VARIANT && items.size() != 1) return invalid();
      if (type == DBUS_TYPE_DICT_ENTRY && items.size() != 2) return invalid();
      v.data_ = std::move(items);
      break;
    }
    default:
      return invalid();
  }
  dbus_message_iter_next(iter);
  return v;
}

// Writes one value at `iter`, recursing into containers. libdbus reads a basic value through a
// pointer at the exact width of its type, so each case narrows the stored payload into a matching
// local first. After a false return the message may be partly written and should be dropped, not
// sent.
bool append_value(DBusMessageIter* iter, const Value& value) {
  const int type = value.type_;
  switch (type) {
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t b = std::get<bool>(value.data_) ? TRUE : FALSE;
      return dbus_message_iter_append_basic(iter, type, &b);
    }
    case DBUS_TYPE_BYTE: {
      auto x = static_cast<std::uint8_t>(std::get<std::uint64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_UINT16: {
      auto x = static_cast<dbus_uint16_t>(std::get<std::uint64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_UINT32: {
      auto x = static_cast<dbus_uint32_t>(std::get<std::uint64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_UINT64: {
      auto x = static_cast<dbus_uint64_t>(std::get<std::uint64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_INT16: {
      auto x = static_cast<dbus_int16_t>(std::get<std::int64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_INT32: {
      auto x = static_cast<dbus_int32_t>(std::get<std::int64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_INT64: {
      auto x = static_cast<dbus_int64_t>(std::get<std::int64_t>(value.data_));
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_DOUBLE: {
      double x = std::get<double>(value.data_);
      return dbus_message_iter_append_basic(iter, type, &x);
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      const auto& text = std::get<std::string>(value.data_);
      if (!valid_text(type, text)) return false;
      // For text types libdbus expects the address of a char pointer, not the pointer itself.
      const char* data = text.c_str();
      return dbus_message_iter_append_basic(iter, type, &data);
    }
    case DBUS_TYPE_ARRAY: {
      // Drops the leading "a": "a{sv}" opens a container with element type "{sv}".
      const std::string element = value.signature_.substr(1);
      // "{sv}" alone is no complete type; the array's own signature is.
      if (!dbus_signature_validate_single(value.signature_.c_str(), nullptr)) return false;
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, element.c_str(), &sub)) return false;
      bool ok = true;
      if (const auto* bytes = std::get_if<Bytes>(&value.data_)) {
        const std::uint8_t* data = bytes->data();
        ok = element == "y" && dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data,
                                                                    static_cast<int>(bytes->size()));
      } else {
        for (const auto& item : std::get<Value::List>(value.data_)) {
          // libdbus expects each element to match the type the array was opened with. An item with
          // signature "u" in an "as" array therefore fails here, before anything of it is written.
          if (item.signature_ != element || !append_value(&sub, item)) {
            ok = false;
            break;
          }
        }
      }
      // An opened container has to be either closed or abandoned, also on failure, so that libdbus
      // releases what it holds for `sub`. Abandoning leaves the message unusable.
      if (!ok) {
        dbus_message_iter_abandon_container(iter, &sub);
        return false;
      }
      return dbus_message_iter_close_container(iter, &sub);
    }
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY:
    case DBUS_TYPE_VARIANT: {
      const auto& items = std::get<Value::List>(value.data_);
      // libdbus takes a content signature for arrays and variants only; structs and dictionary
      // entries must pass null. For a variant the pointer refers to the child's own signature,
      // which outlives the call.
      const char* contained = nullptr;
      if (type == DBUS_TYPE_VARIANT) {
        if (items.size() != 1 || !dbus_signature_validate_single(items.front().signature_.c_str(), nullptr))
          return false;
        contained = items.front().signature_.c_str();
      }
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(iter, type, contained, &sub)) return false;
      for (const auto& item : items) {
        if (!append_value(&sub, item)) {
          dbus_message_iter_abandon_container(iter, &sub);
          return false;
        }
      }
      return dbus_message_iter_close_container(iter, &sub);
    }
    default:
      return false;
  }
}

// ---- Message ----

Message::Message(DBusMessage* message) {
  if (message != nullptr) message_.reset(message, dbus_message_unref);
}

// For a borrowed pointer: the extra reference is the one that the constructor takes over, so the
// caller's own stays valid.
Message Message::reference(DBusMessage* message) {
  if (message != nullptr) dbus_message_ref(message);
  return Message(message);
}

// Duplicates the underlying message, whereas copying a Message object merely shares it. If libdbus
// cannot allocate the copy, the result is an empty Message.
Message Message::copy() const { return message_ ? Message(dbus_message_copy(get())) : Message(); }

Expected<Message, std::string> Message::method_call(std::string_view destination, std::string_view path,
                                                    std::string_view interface, std::string_view member) {
  // A string_view need not end in a null character, and libdbus needs C strings, hence the copies.
  const std::string d(destination), p(path), i(interface), m(member);
  // libdbus regards malformed names as a caller error, so they are tested before the message is
  // created and become an ordinary error result.
  if (!dbus_validate_bus_name(d.c_str(), nullptr) || !dbus_validate_path(p.c_str(), nullptr) ||
      !dbus_validate_interface(i.c_str(), nullptr) || !dbus_validate_member(m.c_str(), nullptr))
    return invalid();
  DBusMessage* message = dbus_message_new_method_call(d.c_str(), p.c_str(), i.c_str(), m.c_str());
  if (message == nullptr) return invalid();
  return Message::adopt(message);
}

bool Message::append(const Value& value) {
  if (message_ == nullptr) return false;
  DBusMessageIter iter;
  dbus_message_iter_init_append(get(), &iter);
  return append_value(&iter, value);
}

// Stops at the first value that fails; the values before it stay in the message.
bool Message::append(const std::vector<Value>& values) {
  for (const auto& value : values)
    if (!append(value)) return false;
  return true;
}

int Message::type() const { return message_ != nullptr ? dbus_message_get_type(get()) : DBUS_MESSAGE_TYPE_INVALID; }
std::string Message::path() const { return message_ ? text_or_empty(dbus_message_get_path(get())) : ""; }
std::string Message::interface() const { return message_ ? text_or_empty(dbus_message_get_interface(get())) : ""; }
std::string Message::member() const { return message_ ? text_or_empty(dbus_message_get_member(get())) : ""; }
std::string Message::sender() const { return message_ ? text_or_empty(dbus_message_get_sender(get())) : ""; }
std::string Message::error_name() const {
  return message_ ? text_or_empty(dbus_message_get_error_name(get())) : "";
}

// By D-Bus convention the readable text of an error is its first argument, if that is a string.
// Other messages and other first arguments give empty text; the message type is not checked here.
std::string Message::error_message() const {
  if (message_ == nullptr) return {};
  DBusMessageIter iter;
  if (!dbus_message_iter_init(get(), &iter)) return {};
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) return {};
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  return text_or_empty(text);
}

// Compares libdbus's own strings without copying. The null tests come first because a string_view
// must not be compared with a null pointer.
bool Message::is_signal(std::string_view interface, std::string_view member) const {
  if (message_ == nullptr || dbus_message_get_type(get()) != DBUS_MESSAGE_TYPE_SIGNAL) return false;
  const char* i = dbus_message_get_interface(get());
  const char* m = dbus_message_get_member(get());
  return i != nullptr && m != nullptr && interface == i && member == m;
}

Expected<std::vector<Value>, std::string> Message::args() const {
  std::vector<Value> out;
  if (message_ == nullptr) return invalid();
  DBusMessageIter iter;
  // libdbus returns false when a message has no arguments; that is a valid, empty result, unlike
  // an empty Message, which is an error.
  if (!dbus_message_iter_init(get(), &iter)) return out;
  while (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INVALID) {
    auto value = read_value(&iter);
    if (!value) return unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- PendingCall ----

PendingCall PendingCall::reference(DBusPendingCall* pending) noexcept {
  if (pending != nullptr) dbus_pending_call_ref(pending);
  return PendingCall(pending);
}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
  // Without this test, moving an object onto itself would release the call it is meant to keep.
  // Clearing `other` makes sure the taken reference is released just once.
  if (this != &other) {
    reset();
    pending_ = std::exchange(other.pending_, nullptr);
  }
  return *this;
}

void PendingCall::reset() noexcept {
  // The member is cleared before the release, so code that libdbus runs while freeing the call
  // finds no stale pointer here. This drops the reference and does not cancel the call.
  if (pending_ != nullptr) dbus_pending_call_unref(std::exchange(pending_, nullptr));
}

// ---- Standard interfaces ----

bool ManagedObject::implements(std::string_view interface) const { return find(interface) != nullptr; }

const InterfaceData* ManagedObject::find(std::string_view interface) const {
  for (const auto& data : interfaces)
    if (data.name == interface) return &data;
  return nullptr;
}

// Turns an a{sv} tree into name and value pairs with the variants removed. One malformed entry
// fails the whole conversion. Order and duplicate names are kept, which matters to find_property
// as it takes the first match.
Expected<Properties, std::string> to_properties(const Value& value) {
  if (value.signature() != "a{sv}") return invalid();
  auto entries = value.items();
  if (!entries) return unexpected(std::move(entries).error());
  Properties out;
  out.reserve((*entries)->size());
  for (const auto& entry : **entries) {
    auto fields = entry.items();
    if (!fields || (*fields)->size() != 2) return invalid();
    auto key = (*fields)->at(0).to_string();
    auto inner = (*fields)->at(1).unwrap();
    if (!key || !inner) return invalid();
    out.emplace_back(std::move(*key), std::move(*inner));
  }
  return out;
}

namespace {

// The a{sa{sv}} at `dict`, read straight off the message; its property values lie `depth` levels below the
// message's argument. With InterfaceNames the properties stay unread.
Expected<std::vector<InterfaceData>, std::string> read_interfaces(DBusMessageIter* dict, ObjectDetail detail,
                                                                  int depth) {
  std::vector<InterfaceData> out;
  DBusMessageIter interfaces;
  dbus_message_iter_recurse(dict, &interfaces);
  for (; dbus_message_iter_get_arg_type(&interfaces) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&interfaces)) {
    DBusMessageIter entry;
    // The key text is copied at once, and `entry` is left on the inner a{sv}, which the next step
    // opens.
    InterfaceData data{text_or_empty(enter_entry(&interfaces, &entry)), {}};
    DBusMessageIter properties;
    dbus_message_iter_recurse(&entry, &properties);
    for (; detail == ObjectDetail::Properties && dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&properties)) {
      DBusMessageIter property;
      const char* key = enter_entry(&properties, &property);
      DBusMessageIter inner;
      // Steps into the variant, so the stored value is its content, the same as to_properties
      // gives.
      dbus_message_iter_recurse(&property, &inner);
      auto value = read_value(&inner, depth);
      if (!value) return unexpected(std::move(value).error());
      data.properties.emplace_back(text_or_empty(key), std::move(*value));
    }
    out.push_back(std::move(data));
  }
  return out;
}

// Steps onto the first argument when the message's arguments begin with `shape`. A complete type ends where its
// text ends, so the leading arguments have these types exactly when the signature starts so.
bool enter_arguments(const Message& message, std::string_view shape, DBusMessageIter* iter) {
  if (!message) return false;
  const char* signature = dbus_message_get_signature(message.get());
  return signature != nullptr && std::string_view(signature).starts_with(shape) &&
         dbus_message_iter_init(message.get(), iter);
}

}  // namespace

// Read straight off the message, without a value tree in between: a reply of this shape that libdbus accepted
// reads completely, so only the shape can fail.
Expected<std::vector<ManagedObject>, std::string> read_managed_objects(const Message& reply, ObjectDetail detail) {
  DBusMessageIter iter;
  if (!enter_arguments(reply, "a{oa{sa{sv}}}", &iter)) return invalid();
  std::vector<ManagedObject> out;
  DBusMessageIter objects;
  dbus_message_iter_recurse(&iter, &objects);
  for (; dbus_message_iter_get_arg_type(&objects) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&objects)) {
    DBusMessageIter object;
    std::string path = text_or_empty(enter_entry(&objects, &object));
    // Counting from 0 at the argument: object array 0, its entry 1, interface array 2, its entry
    // 3, property array 4, its entry 5, variant 6, content 7. Passing 7 keeps the nesting limit
    // the same as in args().
    auto interfaces = read_interfaces(&object, detail, 7);  // as deep as in the argument read whole
    if (!interfaces) return unexpected(std::move(interfaces).error());
    out.push_back(ManagedObject{std::move(path), std::move(*interfaces)});
  }
  return out;
}

Expected<ManagedObject, std::string> read_interfaces_added(const Message& signal) {
  DBusMessageIter iter;
  if (!enter_arguments(signal, "oa{sa{sv}}", &iter)) return invalid();
  const char* path = nullptr;
  dbus_message_iter_get_basic(&iter, &path);
  dbus_message_iter_next(&iter);
  // There is one array and one entry less above the values than in read_managed_objects, so the
  // content of a variant is at 5 instead of 7.
  auto interfaces = read_interfaces(&iter, ObjectDetail::Properties, 5);  // as deep as in the argument read whole
  if (!interfaces) return unexpected(std::move(interfaces).error());
  return ManagedObject{text_or_empty(path), std::move(*interfaces)};
}

// Needs an object path followed by an array of strings; further arguments are ignored.
Expected<RemovedInterfaces, std::string> read_interfaces_removed(const Message& signal) {
  auto args = signal.args();
  if (!args) return unexpected(std::move(args).error());
  if (args->size() < 2) return invalid();
  auto path = args->at(0).to_object_path();
  auto interfaces = args->at(1).to_strings();
  if (!path || !interfaces) return invalid();
  return RemovedInterfaces{std::move(*path), std::move(*interfaces)};
}

Expected<PropertiesChange, std::string> read_properties_changed(const Message& signal) {
  auto args = signal.args();
  if (!args) return unexpected(std::move(args).error());
  if (args->size() < 2) return invalid();
  auto interface = args->at(0).to_string();
  auto changed = to_properties(args->at(1));
  if (!interface || !changed) return invalid();
  std::vector<std::string> invalidated;
  // The list of invalidated names may be left out and then counts as empty, but a third argument
  // of another type is an error.
  if (args->size() >= 3) {
    auto names = args->at(2).to_strings();
    if (!names) return invalid();
    invalidated = std::move(*names);
  }
  return PropertiesChange{std::move(*interface), std::move(*changed), std::move(invalidated)};
}

// Finds one property without building values for the others, so a different property that cannot
// be read does not fail the call. The value is empty when `key` is not among the changed ones,
// even if the message lists it as invalidated.
Expected<ChangedProperty, std::string> read_changed_property(const Message& signal, std::string_view key) {
  // The shape read_properties_changed accepts: (s, a{sv}), then optionally as and anything after it.
  const char* signature = dbus_message_get_signature(signal.get());
  const std::string_view shape = signature != nullptr ? signature : "";
  // "sa{sv}" has 6 characters, so a signature of that length ends after the dictionary, and
  // anything longer must go on with "as".
  if (!shape.starts_with("sa{sv}") || !(shape.size() == 6 || shape.substr(6).starts_with("as"))) return invalid();
  DBusMessageIter iter;
  if (!dbus_message_iter_init(signal.get(), &iter)) return invalid();
  const char* interface = nullptr;
  dbus_message_iter_get_basic(&iter, &interface);
  ChangedProperty out{text_or_empty(interface), std::nullopt};
  dbus_message_iter_next(&iter);
  DBusMessageIter entries;
  dbus_message_iter_recurse(&iter, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    const char* name = enter_entry(&entries, &entry);
    if (name == nullptr || key != name) continue;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&entry, &inner);
    auto value = read_value(&inner, 3);  // below the array, its entry and the variant
    if (!value) return unexpected(std::move(value).error());
    out.value = std::move(*value);
    // The first match wins, as in find_property.
    break;
  }
  return out;
}

// Returns the content of the first argument, which must be a variant; later arguments are ignored.
Expected<Value, std::string> read_variant_reply(const Message& reply) {
  auto args = reply.args();
  if (!args) return unexpected(std::move(args).error());
  if (args->empty()) return invalid();
  return args->front().unwrap();
}

// Tests for a strict descendant on whole path elements: "/a/b" is below "/a", while "/ab", "/a/"
// and "/a" itself are not.
bool is_below(std::string_view path, std::string_view parent) {
  // The root already ends in the separator, so the general rule would look for a slash at index 1
  // and reject "/a".
  if (parent == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > parent.size() + 1 && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

}  // namespace velocanto::dbus
