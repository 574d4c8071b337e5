/*
 * Checks the readers that turn a command's JSON arguments into typed records or an error text. A
 * Case pairs a reader with JSON text and an expected string; check parses the text, runs the
 * reader and compares. The reader template wraps a typed read function and a small rendering
 * lambda into one Reader signature, so records of different types fit in the same tables. Across
 * the records, null reads like an empty object, arrays are read by position, objects by key, and
 * unknown keys are ignored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/args.hpp"
#include "json/text_reader.hpp"

namespace velocanto::json {
namespace {

// Bad JSON in a case marks the test as failed and gives null, so the remaining cases still run.
Json parsed(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : Json();
}

// Keeps an absent list apart from an empty one: "none" against "[]". The list a, b is written
// "[a;b;]".
std::string texts(const Texts& list) {
  if (!list) return "none";
  std::string out = "[";
  for (const auto& text : *list) out += text + ";";
  return out + "]";
}

// Each reader renders what it read, so that one table covers successes and failures.
using Reader = std::function<std::string(const Json&)>;

// T is deduced from the read function's return type. The lambda copies the function pointer and
// show, so the Reader depends on nothing from the call that made it.
template <class T, class Show>
Reader reader(Expected<T, std::string> (*read)(const Json&), Show show) {
  return [read, show](const Json& args) {
    auto record = read(args);
    // The "ok " mark separates a record from an error text, and makes even an empty deviceId
    // visible as "ok " with nothing after it.
    return record ? "ok " + show(*record) : record.error();
  };
}

// The readers are constants at namespace scope because the cases store their addresses.
const Reader kFullscreen =
    reader(read_fullscreen_args, [](const FullscreenArgs& r) { return std::string(r.fullscreen ? "true" : "false"); });
const Reader kDevice = reader(read_device_args, [](const DeviceArgs& r) { return r.deviceId; });
const Reader kConnect =
    reader(read_connect_args, [](const ConnectArgs& r) { return r.deviceId + " " + texts(r.filterUuids); });
const Reader kCharacteristic = reader(read_characteristic_args, [](const CharacteristicArgs& r) {
  return r.deviceId + " " + r.serviceUuid + " " + r.characteristicUuid;
});
const Reader kWrite = reader(read_write_args, [](const WriteArgs& r) {
  std::string out = r.deviceId + " " + r.serviceUuid + " " + r.characteristicUuid + " [";
  // std::to_string takes the byte as a number, so 255 is written as "255;" and not as a character.
  for (const auto byte : r.value) out += std::to_string(byte) + ";";
  return out + "]";
});
const Reader kScan = reader(read_scan_args, [](const ScanArgs& r) { return texts(r.filterUuids); });

struct Case {
  const Reader* read;
  std::string args;  // JSON text
  std::string outcome;
};

// A mismatch is reported with its argument text and the loop goes on, so one run shows every
// failing case.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ((*c.read)(parsed(c.args)), c.outcome);
  }
}

// Nothing is converted to a boolean: 1 and "yes" are refused. The shape of the arguments decides
// how an absent value is reported: null and {} name the missing field, [] gives its length. Other
// scalars are refused as a whole, with the record's name.
TEST(ArgumentRecords, FullscreenArgs) {
  check({
      {&kFullscreen, "null", "missing field `fullscreen`"},
      {&kFullscreen, "{}", "missing field `fullscreen`"},
      {&kFullscreen, R"({"fullscreen":true})", "ok true"},
      {&kFullscreen, R"({"fullscreen":false,"other":[1]})", "ok false"},
      {&kFullscreen, R"({"fullscreen":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {&kFullscreen, R"({"fullscreen":1})", "invalid type: integer `1`, expected a boolean"},
      {&kFullscreen, R"({"Fullscreen":true})", "missing field `fullscreen`"},
      {&kFullscreen, "[true]", "ok true"},
      {&kFullscreen, "[]", "invalid length 0, expected struct FullscreenArgs with 1 element"},
      {&kFullscreen, "[null]", "invalid type: null, expected a boolean"},
      {&kFullscreen, "[true,false]", "invalid length 2, expected fewer elements in array"},
      {&kFullscreen, "true", "invalid type: boolean `true`, expected struct FullscreenArgs"},
      {&kFullscreen, "1", "invalid type: integer `1`, expected struct FullscreenArgs"},
      {&kFullscreen, R"("x")", "invalid type: string \"x\", expected struct FullscreenArgs"},
  });
}

// Array elements are read before surplus ones are counted, so [1,"BB"] reports the integer and not
// the length 2. A key given twice keeps its last value, "B". In connect's array form filterUuids
// may be left off or null, and both read as "none", while [] as the second element gives an empty
// list.
TEST(ArgumentRecords, DeviceAndConnectArgs) {
  check({
      {&kDevice, "null", "missing field `deviceId`"},
      {&kDevice, "{}", "missing field `deviceId`"},
      {&kDevice, "5", "invalid type: integer `5`, expected struct DeviceArgs"},
      {&kDevice, "-2.5", "invalid type: floating point `-2.5`, expected struct DeviceArgs"},
      {&kDevice, R"({"deviceId":null})", "invalid type: null, expected a string"},
      {&kDevice, R"({"deviceId":["A"]})", "invalid type: sequence, expected a string"},
      {&kDevice, R"({"deviceid":"AA"})", "missing field `deviceId`"},
      {&kDevice, R"({"deviceId":"AA","name":{"x":1},"z":null})", "ok AA"},
      {&kDevice, R"({"deviceId":"A","deviceId":"B"})", "ok B"},
      {&kDevice, R"({"deviceId":""})", "ok "},
      {&kDevice, R"(["AA"])", "ok AA"},
      {&kDevice, "[]", "invalid length 0, expected struct DeviceArgs with 1 element"},
      {&kDevice, R"(["AA","BB"])", "invalid length 2, expected fewer elements in array"},
      {&kDevice, R"([1,"BB"])", "invalid type: integer `1`, expected a string"},

      {&kConnect, "null", "missing field `deviceId`"},
      {&kConnect, R"(["AA"])", "ok AA none"},
      {&kConnect, R"(["AA",null])", "ok AA none"},
      {&kConnect, R"(["AA",[]])", "ok AA []"},
      {&kConnect, R"(["AA",["180d","x"]])", "ok AA [180d;x;]"},
      {&kConnect, "[]", "invalid length 0, expected struct ConnectArgs with 2 elements"},
      {&kConnect, R"(["AA",[],3])", "invalid length 3, expected fewer elements in array"},
      {&kConnect, R"({"deviceId":"AA","filterUuids":null})", "ok AA none"},
      {&kConnect, R"({"deviceId":"AA","filterUuids":"180d"})", "invalid type: string \"180d\", expected a sequence"},
      {&kConnect, R"({"deviceId":"AA","filterUuids":[1]})", "invalid type: integer `1`, expected a string"},
      {&kConnect, R"({"deviceId":"AA","filterUuids":{}})", "invalid type: map, expected a sequence"},
      // Key order decides: "deviceId" sorts before "filterUuids"; missing fields come after every bad value.
      {&kConnect, R"({"filterUuids":"x","deviceId":5})", "invalid type: integer `5`, expected a string"},
      {&kConnect, R"({"filterUuids":"x"})", "invalid type: string \"x\", expected a sequence"},
      {&kConnect, R"({"filterUuids":[]})", "missing field `deviceId`"},
  });
}

TEST(ArgumentRecords, CharacteristicAndWriteArgs) {
  // Left without braces so that a case can add a value member, or close the object to leave it
  // out.
  const std::string ids = R"("deviceId":"D","serviceUuid":"S","characteristicUuid":"C")";
  // In ["D",1] the wrong type is reported before the missing third element. Bytes fail in two
  // ways: an integer outside 0 to 255 is an "invalid value", anything else an "invalid type",
  // including 2.0, though it is whole; 1e0 is a float too and is shown as 1.0. The largest 64-bit
  // integer is refused rather than cut to its low byte, which would have given 255. In [1,-1] the
  // first element is fine and the second is reported.
  check({
      {&kCharacteristic, "{}", "missing field `deviceId`"},
      {&kCharacteristic, R"({"deviceId":"D"})", "missing field `serviceUuid`"},
      {&kCharacteristic, R"({"deviceId":"D","serviceUuid":"S"})", "missing field `characteristicUuid`"},
      {&kCharacteristic, "{" + ids + "}", "ok D S C"},
      {&kCharacteristic, R"(["D","S","C"])", "ok D S C"},
      {&kCharacteristic, R"(["D","S"])", "invalid length 2, expected struct CharacteristicArgs with 3 elements"},
      {&kCharacteristic, R"(["D","S","C","X"])", "invalid length 4, expected fewer elements in array"},
      {&kCharacteristic, R"(["D",1])", "invalid type: integer `1`, expected a string"},
      {&kCharacteristic, R"({"deviceId":1,"characteristicUuid":2})", "invalid type: integer `2`, expected a string"},
      {&kCharacteristic, "false", "invalid type: boolean `false`, expected struct CharacteristicArgs"},

      {&kWrite, "{" + ids + R"(,"value":[0,255]})", "ok D S C [0;255;]"},
      {&kWrite, "{" + ids + R"(,"value":[]})", "ok D S C []"},
      {&kWrite, R"(["D","S","C",[1,2,3]])", "ok D S C [1;2;3;]"},
      {&kWrite, R"(["D","S","C"])", "invalid length 3, expected struct WriteArgs with 4 elements"},
      {&kWrite, R"(["D","S","C",[],0])", "invalid length 5, expected fewer elements in array"},
      {&kWrite, "{" + ids + R"(,"value":[256]})", "invalid value: integer `256`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[1,-1]})", "invalid value: integer `-1`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[2.0]})", "invalid type: floating point `2.0`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[1e0]})", "invalid type: floating point `1.0`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":["1"]})", "invalid type: string \"1\", expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[null]})", "invalid type: null, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[[1]]})", "invalid type: sequence, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":[18446744073709551615]})",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {&kWrite, "{" + ids + R"(,"value":"010203"})", "invalid type: string \"010203\", expected a sequence"},
      {&kWrite, "{" + ids + R"(,"value":null})", "invalid type: null, expected a sequence"},
      {&kWrite, "{" + ids + "}", "missing field `value`"},
      // A bad value wins over missing keys; "characteristicUuid" sorts before "deviceId".
      {&kWrite, R"({"value":[256]})", "invalid value: integer `256`, expected u8"},
      {&kWrite, R"({"deviceId":1,"characteristicUuid":null,"value":[]})", "invalid type: null, expected a string"},
      {&kWrite, R"({"serviceUuid":"S","value":[300],"deviceId":7})", "invalid type: integer `7`, expected a string"},
  });
}

// The only field is optional, so null, {} and [] all succeed as "none". A misspelt key such as
// "filteruuids" is ignored like any unknown one, so its bad value goes unreported and the result
// is again "none". In ["a",null] the first element's type is reported before the surplus second
// one.
TEST(ArgumentRecords, ScanArgs) {
  check({
      {&kScan, "null", "ok none"},
      {&kScan, "{}", "ok none"},
      {&kScan, "[]", "ok none"},
      {&kScan, "[null]", "ok none"},
      {&kScan, R"({"filterUuids":null})", "ok none"},
      {&kScan, R"({"filterUuids":["a","b"]})", "ok [a;b;]"},
      {&kScan, R"([["a"]])", "ok [a;]"},
      {&kScan, R"({"filteruuids":"x"})", "ok none"},
      {&kScan, "[null,null]", "invalid length 2, expected fewer elements in array"},
      {&kScan, R"([["a"],1])", "invalid length 2, expected fewer elements in array"},
      {&kScan, R"(["a",null])", "invalid type: string \"a\", expected a sequence"},
      {&kScan, R"({"filterUuids":"x"})", "invalid type: string \"x\", expected a sequence"},
      {&kScan, R"({"filterUuids":[1]})", "invalid type: integer `1`, expected a string"},
      {&kScan, R"({"filterUuids":["a",null]})", "invalid type: null, expected a string"},
      {&kScan, "true", "invalid type: boolean `true`, expected struct ScanArgs"},
      {&kScan, R"("180d")", "invalid type: string \"180d\", expected struct ScanArgs"},
  });
}

TEST(ArgumentRecords, ValuesBuiltInProcessReadAlike) {
  // Signed integers that nlohmann keeps as number_integer read like the parser's unsigned ones.
  Json args = {{"deviceId", "D"}, {"serviceUuid", "S"}, {"characteristicUuid", "C"}, {"value", {0, 7, 255}}};
  EXPECT_EQ(kWrite(args), "ok D S C [0;7;255;]");
  // The braces make a one-element array, so value is [-3] and the message concerns the element,
  // not the list.
  args["value"] = {-3};
  EXPECT_EQ(kWrite(args), "invalid value: integer `-3`, expected u8");
  // A signed 300 must fail with the same text as the unsigned 300 a parsed document would hold.
  args["value"] = {300};
  EXPECT_EQ(kWrite(args), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(kDevice(Json(5)), "invalid type: integer `5`, expected struct DeviceArgs");
}

}  // namespace
}  // namespace velocanto::json
