// Building and reading message arguments, without a bus. The test runs with DBUS_FATAL_WARNINGS=1, so any value
// that reached libdbus unchecked would abort the process instead of failing politely.
#include <gtest/gtest.h>

#include "bluez/bluez_core.hpp"
#include "dbus/message.hpp"

namespace velocanto {
namespace {

using dbus::Value;

// The header is fixed and valid, so callers vary only the argument list. An empty list is allowed
// and gives a message without arguments, which some of the reader tests use as a wrong shape.
dbus::Message call_with(const std::vector<Value>& args) {
  auto message = dbus::Message::method_call("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "Test");
  EXPECT_TRUE(message);
  EXPECT_TRUE(message->append(args));
  // The dereferenced result is an lvalue, so without std::move the return would ask for a copy of
  // the message.
  return std::move(*message);
}

// A message with the given arguments as a peer would send it: serialised and read back.
dbus::Message wire(const dbus::Message& message) {
  char* data = nullptr;
  int size = 0;
  dbus_message_set_serial(message.get(), 1);  // a serial of 0 does not demarshal
  EXPECT_TRUE(dbus_message_marshal(message.get(), &data, &size));
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* back = dbus_message_demarshal(data, size, &error);
  // The buffer belongs to this function once marshalling is done. Demarshalling copies the bytes
  // it needs, so the buffer can go before the new message is used.
  dbus_free(data);
  // The error text is read here, before dbus_error_free releases it.
  EXPECT_NE(back, nullptr) << (error.message != nullptr ? error.message : "");
  dbus_error_free(&error);
  // Demarshalling returns a new reference. It is handed to adopt, so there is no unref in this
  // function.
  return dbus::Message::adopt(back);
}

// string_dict wraps each value in a variant, hence the "a{sv}" signature, and to_properties takes
// the variant off again: the first value reports "as", not "v".
TEST(DbusMessage, PropertyDictionaryRoundTripsWithItsTypes) {
  // A vector of pairs rather than a map keeps the entries in the order they are added, so the
  // indexes 0 to 4 below can name them.
  std::vector<std::pair<std::string, Value>> entries;
  entries.emplace_back("UUIDs", Value::strings({}));
  entries.emplace_back("Transport", Value::string("auto"));
  entries.emplace_back("DuplicateData", Value::boolean(true));
  entries.emplace_back("offset", Value::uint16(0));
  entries.emplace_back("Value", Value::bytes({0x00, 0xff, 0x10}));
  const auto message = wire(call_with({Value::string_dict(entries)}));
  EXPECT_STREQ(dbus_message_get_signature(message.get()), "a{sv}");
  auto args = message.args();
  // ASSERT rather than EXPECT where the next lines dereference the result: a failure ends the test
  // here instead of reading a value that is not there.
  ASSERT_TRUE(args);
  auto properties = dbus::to_properties(args->at(0));
  ASSERT_TRUE(properties);
  ASSERT_EQ(properties->size(), 5u);
  EXPECT_EQ(*properties->at(0).second.to_strings(), std::vector<std::string>{});
  EXPECT_EQ(properties->at(0).second.signature(), "as");  // an empty array keeps its element type
  EXPECT_EQ(*properties->at(1).second.to_string(), "auto");
  EXPECT_TRUE(*properties->at(2).second.to_bool());
  EXPECT_EQ(*properties->at(3).second.to_uint16(), 0);
  EXPECT_EQ(*properties->at(4).second.to_bytes(), (dbus::Bytes{0x00, 0xff, 0x10}));
}

// A view goes by the D-Bus type and converts nothing. An object path is not a string although both
// hold text, strings and bytes differ although both are arrays, and int32 1 is refused as uint16
// although the number would fit. unwrap accepts only a variant.
TEST(DbusMessage, TypedViewsRefuseOtherTypes) {
  const Value text = Value::string("x");
  EXPECT_EQ(text.to_bool().error(), "invalid value");
  EXPECT_EQ(text.to_object_path().error(), "invalid value");
  EXPECT_EQ(text.to_bytes().error(), "invalid value");
  EXPECT_EQ(Value::object_path("/a").to_string().error(), "invalid value");
  EXPECT_EQ(Value::strings({"a"}).to_bytes().error(), "invalid value");
  EXPECT_EQ(Value::bytes({1}).to_strings().error(), "invalid value");
  EXPECT_EQ(Value::boolean(true).unwrap().error(), "invalid value");
  EXPECT_EQ(Value::int32(1).to_uint16().error(), "invalid value");

  dbus::Properties properties{{"Powered", Value::boolean(true)}};
  // This error names the key, unlike the type mismatches above, which share one text.
  EXPECT_EQ(dbus::require_property(properties, "Alias").error(), "key Alias is missing");
  EXPECT_TRUE(dbus::require_property(properties, "Powered"));
}

TEST(DbusMessage, UnwritableValuesAreRefusedBeforeLibdbusSeesThem) {
  auto message = dbus::Message::method_call("org.bluez", "/", "org.bluez.Adapter1", "Test");
  ASSERT_TRUE(message);
  // A default-constructed Value holds no D-Bus type, so there is nothing to write.
  EXPECT_FALSE(message->append(Value()));
  EXPECT_FALSE(message->append(Value::string("\xff\xfe")));           // not UTF-8
  // The length 3 is passed explicitly. Built from the literal alone, the string would end at the
  // NUL and be the valid text "a".
  EXPECT_FALSE(message->append(Value::string(std::string("a\0b", 3))));  // embedded NUL
  EXPECT_FALSE(message->append(Value::object_path("no/leading/slash")));
  // The array declares "s" as its element type but holds a boolean. libdbus fixes the element type
  // when the container is opened, so the item has to be compared with it first.
  EXPECT_FALSE(message->append(Value::array("s", {Value::boolean(true)})));  // item of another type

  // The header fields are checked like the values. A path may end in a slash only if it is the
  // root, its elements allow letters, digits and underscores but no hyphen, an interface needs
  // dot-separated elements without spaces, and the destination may not be empty.
  EXPECT_FALSE(dbus::Message::method_call("org.bluez", "/org/bluez/hci0/", "org.bluez.Adapter1", "Get"));
  EXPECT_FALSE(dbus::Message::method_call("org.bluez", "/org/bluez/hci-0", "org.bluez.Adapter1", "Get"));
  EXPECT_FALSE(dbus::Message::method_call("org.bluez", "/", "not an interface", "Get"));
  EXPECT_FALSE(dbus::Message::method_call("", "/", "org.bluez.Adapter1", "Get"));
}

// Each message here is legal D-Bus, so append and the wire accept it. Only the reader that expects
// a certain shape can refuse it, and it has to do so with an error rather than a partly filled
// result.
TEST(DbusMessage, StandardSignalReadersRefuseWrongShapes) {
  // InterfacesRemoved with a string where the list belongs.
  const auto removed = wire(call_with({Value::object_path("/org/bluez/hci0"), Value::string("org.bluez.Adapter1")}));
  EXPECT_EQ(dbus::read_interfaces_removed(removed).error(), "invalid value");
  // PropertiesChanged whose dictionary is keyed by integers.
  const auto changed = wire(call_with(
      {Value::string("org.bluez.Adapter1"),
       Value::array("{iv}", {Value::dict_entry(Value::int32(1), Value::variant(Value::boolean(true)))}),
       Value::strings({})}));
  EXPECT_EQ(dbus::read_properties_changed(changed).error(), "invalid value");
  // A managed-objects reply with a plain list.
  EXPECT_EQ(dbus::read_managed_objects(wire(call_with({Value::strings({"a"})}))).error(), "invalid value");
  // With no arguments at all there is no first argument whose type could be looked at. That is
  // refused the same way as a wrong type.
  EXPECT_EQ(dbus::read_managed_objects(wire(call_with({}))).error(), "invalid value");
  EXPECT_EQ(dbus::read_variant_reply(wire(call_with({Value::string("not a variant")}))).error(), "invalid value");

  // The well-formed shapes read back.
  const auto good = wire(call_with({Value::object_path("/org/bluez/hci0"), Value::strings({"org.bluez.Adapter1"})}));
  auto read = dbus::read_interfaces_removed(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, "/org/bluez/hci0");
  EXPECT_EQ(read->interfaces, std::vector<std::string>{"org.bluez.Adapter1"});
}

// GetManagedObjects, read straight off the reply: every object, interface and property in the sender's order; with
// InterfaceNames the same objects and interfaces without their properties.
TEST(DbusMessage, ManagedObjectsKeepTheSendersOrderAndTypes) {
  // Builds one "{sa{sv}}" entry: the interface name, then its property dictionary, which may be
  // empty.
  const auto interface = [](const char* name, std::vector<std::pair<std::string, Value>> properties) {
    return Value::dict_entry(Value::string(name), Value::string_dict(std::move(properties)));
  };
  // Builds one "{oa{sa{sv}}}" entry. The element type is given as text, so an object without
  // interfaces still carries a correctly typed empty array.
  const auto object = [](const char* path, std::vector<Value> interfaces) {
    return Value::dict_entry(Value::object_path(path), Value::array("{sa{sv}}", std::move(interfaces)));
  };
  // The three objects cover different cases: an interface without properties next to one with two,
  // a property whose value is itself a dictionary of variants, and an object with no interfaces.
  const Value reply = Value::array(
      "{oa{sa{sv}}}",
      {object("/org/bluez/hci0", {interface("org.freedesktop.DBus.Introspectable", {}),
                                  interface("org.bluez.Adapter1", {{"Powered", Value::boolean(true)},
                                                                   {"Address", Value::string("00:11:22:33:44:55")}})}),
       object("/org/bluez/hci0/dev_C0",
              {interface("org.bluez.Device1",
                         {{"RSSI", Value::int16(-61)},
                          {"UUIDs", Value::strings({"00001826-0000-1000-8000-00805f9b34fb"})},
                          {"ManufacturerData",
                           Value::array("{qv}", {Value::dict_entry(Value::uint16(0x4c), Value::variant(Value::bytes({1, 2})))})}})}),
       object("/org/bluez/hci0/dev_C0/service000a", {})});
  const auto message = wire(call_with({reply}));
  // Both readings take the same message, so the first must not use up or change what the second
  // one reads.
  auto full = dbus::read_managed_objects(message);
  auto names = dbus::read_managed_objects(message, dbus::ObjectDetail::InterfaceNames);
  ASSERT_TRUE(full && names);
  ASSERT_EQ(full->size(), 3u);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ(full->at(0).path, "/org/bluez/hci0");
  ASSERT_EQ(full->at(0).interfaces.size(), 2u);
  // Index 1 checks the order: the interface without properties was sent first and has to keep its
  // place.
  EXPECT_EQ(full->at(0).interfaces[1].name, "org.bluez.Adapter1");
  EXPECT_EQ(*dbus::find_property(full->at(0).interfaces[1].properties, "Address")->to_string(), "00:11:22:33:44:55");
  const auto& device = full->at(1).interfaces.at(0).properties;
  ASSERT_EQ(device.size(), 3u);
  EXPECT_EQ(device[0].second, Value::int16(-61));
  // Only the outer variant is removed. The nested dictionary keeps its type, including the
  // variants inside it.
  EXPECT_EQ(device[2].second.signature(), "a{qv}");
  // An object without interfaces is still listed rather than dropped, so the sizes of both
  // readings are 3.
  EXPECT_TRUE(full->at(2).interfaces.empty());
  // The sizes are asserted before the inner loop, so that both lists can be indexed with the same
  // j.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(names->at(i).path, full->at(i).path);
    ASSERT_EQ(names->at(i).interfaces.size(), full->at(i).interfaces.size());
    for (std::size_t j = 0; j < full->at(i).interfaces.size(); ++j) {
      EXPECT_EQ(names->at(i).interfaces[j].name, full->at(i).interfaces[j].name);
      EXPECT_TRUE(names->at(i).interfaces[j].properties.empty());
    }
  }
  // Another type after the expected argument does not matter; another first argument does.
  EXPECT_TRUE(dbus::read_managed_objects(wire(call_with({reply, Value::uint16(1)}))));
  EXPECT_EQ(dbus::read_managed_objects(wire(call_with({Value::uint16(1), reply}))).error(), "invalid value");
  // The array is empty, so only its signature shows that the properties are "{ss}" instead of
  // "{sv}". The names-only reading must check that part too, although it returns no properties.
  EXPECT_EQ(dbus::read_managed_objects(wire(call_with({Value::array("{oa{sa{ss}}}", {})})), dbus::ObjectDetail::InterfaceNames)
                .error(),
            "invalid value");
}

// The one-property reading of PropertiesChanged gives what the full reading finds, and refuses what it refuses.
TEST(DbusMessage, ChangedPropertyAgreesWithTheFullReading) {
  // Values are wrapped in a variant here, and dict below names its element type, so dict({}) is
  // still an "a{sv}" and not an untyped list.
  const auto entry = [](const char* key, Value value) { return Value::dict_entry(Value::string(key), Value::variant(std::move(value))); };
  const auto dict = [](std::vector<Value> entries) { return Value::array("{sv}", std::move(entries)); };
  const Value gatt = Value::string("org.bluez.GattCharacteristic1");
  struct Row {
    const char* what;
    std::vector<Value> args;
  };
  // The rows hold no expected outcome. The full reading of the same message decides whether a row
  // is good and which value it has, so a new row needs only a label and arguments.
  const std::vector<Row> rows = {
      {"value and invalidated", {gatt, dict({entry("Value", Value::bytes({1, 2, 3}))}), Value::strings({"Notifying"})}},
      {"no invalidated list", {gatt, dict({entry("Notifying", Value::boolean(true)), entry("Value", Value::bytes({}))})}},
      {"the first of two", {gatt, dict({entry("Value", Value::bytes({7})), entry("Value", Value::bytes({8}))}), Value::strings({})}},
      {"value of another type", {gatt, dict({entry("Value", Value::string("x"))}), Value::strings({})}},
      {"no value", {Value::string("org.bluez.Device1"), dict({entry("RSSI", Value::int16(-60))}), Value::strings({})}},
      {"empty dictionary", {gatt, dict({}), Value::strings({})}},
      {"arguments after the list", {gatt, dict({entry("Value", Value::bytes({9}))}), Value::strings({}), Value::uint16(1)}},
      {"third argument not a list", {gatt, dict({entry("Value", Value::bytes({9}))}), Value::uint16(1)}},
      {"dictionary of strings", {gatt, Value::string_dict({}), Value::strings({})}},
      {"no dictionary", {gatt}},
      {"interface not a string", {Value::object_path("/a"), dict({}), Value::strings({})}},
      {"no arguments", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto message = wire(call_with(row.args));
    const auto full = dbus::read_properties_changed(message);
    const auto one = dbus::read_changed_property(message, "Value");
    // Success has to match first. After this line either both readings failed or both hold a
    // result that can be compared.
    ASSERT_EQ(one.has_value(), full.has_value());
    if (!one) {
      EXPECT_EQ(one.error(), "invalid value");
      continue;
    }
    EXPECT_EQ(one->interface, full->interface);
    // find_property returns null for an absent key. Where the key occurs twice, as with 7 and 8
    // above, the short reading has to pick the same entry as this lookup.
    const Value* value = dbus::find_property(full->changed, "Value");
    // An absent property is not an error: the reading succeeds with its interface set and an empty
    // value.
    ASSERT_EQ(one->value.has_value(), value != nullptr);
    if (value != nullptr) {
      EXPECT_EQ(*one->value, *value);
    }
  }
  // What the notification path takes out of it.
  const auto message = wire(call_with(rows[0].args));
  // Not const, unlike in the loop, so that the value can be moved out and converted as an rvalue.
  auto one = dbus::read_changed_property(message, "Value");
  ASSERT_TRUE(one && one->value);
  EXPECT_EQ(*std::move(*one->value).to_bytes(), (dbus::Bytes{1, 2, 3}));
}

TEST(DbusMessage, ChildrenLieBelowOnASlashBoundary) {
  struct Row {
    const char* path;
    const char* parent;
    bool below;
  };
  // A plain prefix test would accept hci10 below hci1, but the character after the prefix is '0',
  // not a slash. A trailing slash with nothing behind it is no child, and no path lies below
  // itself. The root needs its own care because it already ends in the slash that other parents
  // lack. Depth does not matter: a service two levels down counts as below the adapter.
  const Row rows[] = {
      {"/org/bluez/hci0/dev_AA", "/org/bluez/hci0", true},
      {"/org/bluez/hci0/dev_AA/service000a", "/org/bluez/hci0", true},
      {"/org/bluez/hci10/dev_AA", "/org/bluez/hci1", false},
      {"/org/bluez/hci1", "/org/bluez/hci1", false},
      {"/org/bluez/hci1/", "/org/bluez/hci1", false},
      {"/org/bluez/hci1", "/", true},
      {"/", "/", false},
  };
  for (const auto& row : rows) EXPECT_EQ(dbus::is_below(row.path, row.parent), row.below) << row.path << " " << row.parent;
}

TEST(BluezPaths, DevicePathsAndUuidTexts) {
  // The bytes are in reading order, so 0xC0 comes first in the path as well.
  const ble::Address address{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01};
  EXPECT_EQ(bluez::detail::device_path("/org/bluez/hci0", address), "/org/bluez/hci0/dev_C0_FF_EE_00_00_01");
  EXPECT_EQ(bluez::detail::address_from_path("/org/bluez/hci0/dev_C0_FF_EE_00_00_01"), address);
  // Paths are written with upper-case digits, but either case is read.
  EXPECT_EQ(bluez::detail::address_from_path("/org/bluez/hci0/dev_c0_ff_ee_00_00_01"), address);
  // Refused in turn: five bytes instead of six, colons instead of underscores, and a last element
  // without the dev_ prefix.
  EXPECT_FALSE(bluez::detail::address_from_path("/org/bluez/hci0/dev_C0_FF_EE_00_00"));
  EXPECT_FALSE(bluez::detail::address_from_path("/org/bluez/hci0/dev_C0:FF:EE:00:00:01"));
  EXPECT_FALSE(bluez::detail::address_from_path("/org/bluez/hci0/service000a"));

  // The 16-bit form stands for the Bluetooth base UUID with 1826 in its first group, so it equals
  // the full text. The short text itself is refused: this parser wants all 36 characters.
  EXPECT_EQ(*bluez::detail::parse_bluez_uuid("00001826-0000-1000-8000-00805f9b34fb"), ble::Uuid::from_short(0x1826));
  EXPECT_EQ(bluez::detail::parse_bluez_uuid("1826").error().text(), "error: internal error: invalid UUID: 1826");
}

}  // namespace
}  // namespace velocanto
