/*
 * Pins down the exact text that device records turn into and the way UUID texts are read. The JSON
 * tests build DeviceInfo values, compare the written text byte for byte, and read one record back
 * through the JSON parser to show that it is valid. The UUID tests turn the accepted spellings
 * into one lower-case hyphenated form and check the full error message for texts that are refused.
 * The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bluetooth/records.hpp"
#include "json/text_reader.hpp"

namespace velocanto::bluetooth {
namespace {

std::string device_json(const DeviceInfo& info) {
  // The writer fills a string owned by the caller; a fresh one for each call keeps the cases
  // apart.
  std::string out;
  write_device_json(info, out);
  return out;
}

TEST(DeviceJson, WritesEveryPartCompactly) {
  struct Case {
    std::string name;
    DeviceInfo info;
    std::string json;
  };
  // The value is left unset here and is written as null. In empty_value it is present with no
  // bytes and is written as [], so a reader can tell the two apart.
  CharacteristicInfo bare;
  CharacteristicInfo full{{"read", "write-without-response", "notify"}, ble::Bytes{0, 7, 255}};
  CharacteristicInfo empty_value{{"read"}, ble::Bytes{}};
  const std::vector<Case> cases = {
      {"no services", {"00:1A:7D:DA:71:13", std::nullopt, {}},
       R"({"deviceId":"00:1A:7D:DA:71:13","deviceName":null,"services":{}})"},
      {"service without characteristics", {"A", "Bike", {{"s", {}}}},
       R"({"deviceId":"A","deviceName":"Bike","services":{"s":{}}})"},
      {"no properties, no value", {"A", "", {{"s", {{"c", bare}}}}},
       R"({"deviceId":"A","deviceName":"","services":{"s":{"c":{"props":[],"value":null}}}})"},
      {"properties and bytes", {"A", std::nullopt, {{"s", {{"c", full}}}}},
       R"({"deviceId":"A","deviceName":null,"services":{"s":{"c":{"props":["read","write-without-response","notify"],"value":[0,7,255]}}}})"},
      {"empty value", {"A", std::nullopt, {{"s", {{"c", empty_value}}}}},
       R"({"deviceId":"A","deviceName":null,"services":{"s":{"c":{"props":["read"],"value":[]}}}})"},
      {"escaped name", {"A", "a\"b\\c\n\r\t\b\f\x01\x1f/\x7f", {}},
       R"({"deviceId":"A","deviceName":"a\"b\\c\n\r\t\b\f\u0001\u001f/)"
       "\x7f"
       R"(","services":{}})"},
      {"non-ASCII name", {"A", "V\xc3\xa9lo \xe2\x80\xa8 \xf0\x9f\x9a\xb4", {}},
       "{\"deviceId\":\"A\",\"deviceName\":\"V\xc3\xa9lo \xe2\x80\xa8 \xf0\x9f\x9a\xb4\",\"services\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_json(c.info), c.json);
  }
}

TEST(DeviceJson, ListsEntriesInMapOrderAndReadsBack) {
  DeviceInfo info{"AA:BB:CC:DD:EE:FF", "Trainer", {}};
  // The order of insertion is neither ascending nor descending, so output in sorted order would
  // differ from it.
  for (const char* service : {"00001826-0000-1000-8000-00805f9b34fb", "0000180d-0000-1000-8000-00805f9b34fb",
                              "0000180a-0000-1000-8000-00805f9b34fb"}) {
    auto& characteristics = info.services[service];
    characteristics["00002ad2-0000-1000-8000-00805f9b34fb"] = {{"notify"}, std::nullopt};
    characteristics["00002acc-0000-1000-8000-00805f9b34fb"] = {{"read"}, ble::Bytes{1, 2}};
  }
  const std::string text = device_json(info);
  // No name or key in this record contains a space, so one found here would come from the writer's
  // own layout.
  EXPECT_EQ(text.find(' '), std::string::npos);

  // Services appear in the map's own iteration order.
  std::size_t last = 0;
  for (const auto& [service, characteristics] : info.services) {
    // Finds the first occurrence. The service ids differ from the characteristic ids, so each
    // match is the service's own key.
    const auto at = text.find(service);
    ASSERT_NE(at, std::string::npos);
    // Starting from 0 works for the first service too, since position 0 is the opening brace. From
    // then on each key must lie further on than the one before.
    EXPECT_GT(at, last);
    last = at;
  }
  auto parsed = json::parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["deviceId"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ((*parsed)["deviceName"], "Trainer");
  // Services with the same characteristics stay separate entries, so the parser must find all
  // three keys.
  ASSERT_EQ((*parsed)["services"].size(), 3u);
  const auto& ftms = (*parsed)["services"]["00001826-0000-1000-8000-00805f9b34fb"];
  // Bytes come back as plain numbers in their original order, and an absent value comes back as
  // null.
  EXPECT_EQ(ftms["00002acc-0000-1000-8000-00805f9b34fb"].dump(), R"({"props":["read"],"value":[1,2]})");
  EXPECT_EQ(ftms["00002ad2-0000-1000-8000-00805f9b34fb"].dump(), R"({"props":["notify"],"value":null})");
}

TEST(DeviceJson, DeviceNameMemberFollowsTheObjectState) {
  std::string out = "{";
  // Tells the writer whether the object already has a member. While false no comma is written; the
  // first call sets it, so the second puts a comma before its member.
  bool has_member = false;
  write_device_name(has_member, std::nullopt, out);
  EXPECT_TRUE(has_member);
  write_device_name(has_member, std::string("x\"y"), out);
  // The closing brace is missing because write_device_name adds a member and leaves ending the
  // object to its caller.
  EXPECT_EQ(out, R"({"deviceName":null,"deviceName":"x\"y")");

  std::string quoted;
  write_json_string("\xc3\xa9\x1b", quoted);
  EXPECT_EQ(quoted, "\"\xc3\xa9\\u001b\"");
}

TEST(ParseUuid, AcceptsTheFourStandardForms) {
  const std::string expected = "0000180d-0000-1000-8000-00805f9b34fb";
  // Hyphens, braces and the URN prefix are optional dressing around the same 32 hex digits, and
  // letter case matters neither in the digits nor in the prefix.
  for (const char* text : {"0000180d-0000-1000-8000-00805f9b34fb", "0000180D-0000-1000-8000-00805F9B34FB",
                           "0000180d00001000800000805f9b34fb", "0000180D00001000800000805F9B34FB",
                           "{0000180d-0000-1000-8000-00805f9b34fb}", "urn:uuid:0000180d-0000-1000-8000-00805f9b34fb",
                           "URN:Uuid:0000180D-0000-1000-8000-00805f9b34fb"}) {
    SCOPED_TRACE(text);
    auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid) << uuid.error();
    EXPECT_EQ(uuid->to_string(), expected);
  }
  // The UUIDs above share the Bluetooth base and are mostly zeros. This one has varied digits in
  // every group, so bytes put in the wrong order would show.
  auto other = parse_uuid("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->to_string(), "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
}

TEST(ParseUuid, NamesWhyATextIsRejected) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases fix which fault is named when several apply. A wrong character comes first, so "x"
  // is not called too short; then the number of groups, then their lengths. Text without hyphens
  // reports its length, except at 36 bytes or inside braces or a URN, where it counts as one
  // group. In the braced case with 11 digits in the last group the message says 13, because both
  // braces are counted in.
  const std::vector<Case> cases = {
      {"180d", "invalid length: found 4"},
      {"", "invalid length: found 0"},
      {"0000180d", "invalid length: found 8"},
      {"0000180d00001000800000805f9b34f", "invalid length: found 31"},
      {"0000180d00001000800000805f9b34fb0", "invalid length: found 33"},
      {std::string(46, '0'), "invalid length: found 46"},
      {"0000180d-0000-1000-8000-00805f9b34fg", "invalid character: found `g` at 35"},
      {"0000180d-0000-1000-8000-00805f9b34f", "invalid group length in group 4: expected 12, found 11"},
      {"0000180d-0000-1000-8000-00805f9b34fb0", "invalid group length in group 4: expected 12, found 13"},
      {"0000180-d0000-1000-8000-00805f9b34fb", "invalid group length in group 0: expected 8, found 7"},
      {"0000180d-000-01000-8000-00805f9b34fb", "invalid group length in group 1: expected 4, found 3"},
      {"0000180d-0000-10000-800-00805f9b34fb", "invalid group length in group 2: expected 4, found 5"},
      {"0000180d-0000-1000-80000-0805f9b34fb", "invalid group length in group 3: expected 4, found 5"},
      {"0000180d00001000800000805f9b34fb0000", "invalid group count: expected 5, found 1"},
      {"0000180d-0000-1000-8000", "invalid group count: expected 5, found 4"},
      {"0000180d-0000-1000-8000-00805f9b34fb-", "invalid group count: expected 5, found 6"},
      {"-", "invalid group count: expected 5, found 2"},
      {"x", "invalid character: found `x` at 0"},
      {" 0000180d-0000-1000-8000-00805f9b34fb", "invalid character: found ` ` at 0"},
      {"0000180d-0000-1000-8000-00805f9b34fb ", "invalid character: found ` ` at 36"},
      {"0x180d", "invalid character: found `x` at 1"},
      {"0000180d-0000-1000-8000-00805f9b34f\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
      {"0000180d-0000-1000-8000-00805f9b34f\xff", "invalid character: found `\xef\xbf\xbd` at 35"},
      // Braces and the URN prefix: a body of 36 bytes counts positions from the body, others from the text.
      {"{0000180d-0000-1000-8000-00805f9b34fg}", "invalid character: found `g` at 35"},
      {"urn:uuid:0000180d-0000-1000-8000-00805f9b34fg", "invalid character: found `g` at 35"},
      {"{0000180g}", "invalid character: found `g` at 8"},
      {"urn:uuid:0000180g", "invalid character: found `g` at 16"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{0000180d00001000800000805f9b34fb}", "invalid group count: expected 5, found 1"},
      {"{0000180d-0000-1000-8000-00805f9b34f}", "invalid group length in group 4: expected 12, found 13"},
      {"{0000180d-0000-1000-8000-00805f9b34fb", "invalid character: found `{` at 0"},
      {"uuid:0000180d-0000-1000-8000-00805f9b", "invalid character: found `u` at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Positions count bytes from 0: in "{0000180g}" the brace is 0 and the seven digits are 1 to
    // 7, so the g is at 8.
    auto uuid = parse_uuid(c.text);
    // The streamed part is evaluated only when the check fails, that is when a UUID exists to be
    // printed.
    ASSERT_FALSE(uuid) << uuid->to_string();
    // The text is repeated exactly as given, with its braces, spaces and invalid bytes. Only the
    // single character named after "found" is decoded, so a stray 0xff shows there as U+FFFD.
    EXPECT_EQ(uuid.error(), "Invalid UUID " + c.text + ": " + c.message);
  }
}

}  // namespace
}  // namespace velocanto::bluetooth
