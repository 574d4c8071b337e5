/*
 * Runs dispatch_command and run_command on a Bridge and pins down the exact answers for command
 * names and JSON arguments. The dispatch helper parses the argument text, runs the command as a
 * task on the bridge's runtime and blocks until its CommandResult arrives. The bridge's connector
 * fails but counts its calls, so that count, the connect locks and the scan task show whether a
 * command body was reached or the request was turned down earlier. The last test spawns
 * run_command directly and reads the shared timeline, where the order of log line and reply is
 * visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bluetooth/records.hpp"
#include "bridge.hpp"
#include "json/text_reader.hpp"

namespace velocanto::ipc {
namespace {

using testing::Bridge;
using testing::timeline;

// A text that does not parse marks the test as failed and yields null, so the test runs on instead
// of dereferencing an empty result.
nlohmann::json args_of(const std::string& text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : nlohmann::json();
}

CommandResult dispatch(Bridge& bridge, const std::string& cmd, const std::string& args) {
  return bridge.run(dispatch_command(cmd, args_of(args), bridge.context));
}

// Used as a trace of connect: the map is still empty after calls whose arguments were refused, and
// holds an entry once a connect body has run.
bool connect_locks_empty(bluetooth::AppState& state) {
  std::lock_guard lock(state.connect_locks.mutex);
  return state.connect_locks.value.empty();
}

// The names are near misses in case, spacing or spelling, plus window commands, which
// handle_ipc_message answers itself and dispatch_command does not know. The arguments are wrong
// for filterUuids and deviceId as well, so getting "Unknown command" shows that the name is judged
// before any argument is read.
TEST(DispatchCommand, UnknownNamesAreAnsweredAsReceived) {
  Bridge bridge;
  for (const std::string cmd : {"", "START_SCAN", "Start_scan", "start_scan ", " connect", "startScan", "connect\n",
                                "set_fullscreen", "is_fullscreen", "get_connected_device", "write"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(dispatch(bridge, cmd, R"({"filterUuids":5,"deviceId":1})"),
              CommandResult::failure("Unknown command: " + cmd));
  }
  EXPECT_EQ(*bridge.connector_calls, 0);
}

TEST(DispatchCommand, CommandsWithoutARecordIgnoreTheirArguments) {
  Bridge bridge;
  for (const std::string args : {"null", "5", R"("x")", "[1,2]", R"({"a":1})", "{}", "[]"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(dispatch(bridge, "stop_scan", args), CommandResult::success("null"));
    EXPECT_EQ(dispatch(bridge, "get_connected_devices", args), CommandResult::success("[]"));
  }
  EXPECT_EQ(*bridge.connector_calls, 0);
}

TEST(DispatchCommand, GetConnectedDevicesListsEveryRecord) {
  Bridge bridge;
  {
    // The lock ends with this scope, before dispatch, because the command needs the same records
    // on a runtime worker while this thread waits for it.
    std::lock_guard lock(bridge.state->devices.mutex);
    auto& connected = bridge.state->devices.value.connected;
    connected["00:00:00:00:00:01"].info = {"00:00:00:00:00:01", "One", {}};
    connected["00:00:00:00:00:02"].info = {
        "00:00:00:00:00:02", std::nullopt, {{"s", {{"c", bluetooth::CharacteristicInfo{{"read"}, ble::Bytes{9}}}}}}};
  }
  // Built by walking the same map the command lists, so the test does not depend on the
  // container's iteration order.
  std::string expected = "[";
  {
    std::lock_guard lock(bridge.state->devices.mutex);
    for (const auto& [id, entry] : bridge.state->devices.value.connected) {
      // The text starts as "[", size 1, so the comma is skipped for the first record and written
      // before later ones.
      if (expected.size() > 1) expected += ",";
      bluetooth::write_device_json(entry.info, expected);
    }
  }
  expected += "]";
  EXPECT_EQ(dispatch(bridge, "get_connected_devices", "null"), CommandResult::success(expected));
  // The expected text comes from write_device_json itself, so one record is also compared with a
  // literal; otherwise an error in that writer would appear on both sides and pass.
  EXPECT_NE(expected.find(R"({"deviceId":"00:00:00:00:00:01","deviceName":"One","services":{}})"),
            std::string::npos);
}

TEST(DispatchCommand, UnreadableArgumentsReachNoBody) {
  struct Case {
    std::string cmd;
    std::string args;
    std::string failure;
  };
  // A fragment without braces, so that a case can append a value member before closing the object.
  const std::string ids = R"("deviceId":"D","serviceUuid":"S","characteristicUuid":"C")";
  // For connect, null counts as an object without members and gives a missing field, while [] is
  // judged by its length. A surplus array element is refused even when it is null.
  const std::vector<Case> cases = {
      {"start_scan", "true", "invalid type: boolean `true`, expected struct ScanArgs"},
      {"start_scan", "[null,null]", "invalid length 2, expected fewer elements in array"},
      {"start_scan", R"([["180d"],null])", "invalid length 2, expected fewer elements in array"},
      {"start_scan", R"(["180d",null])", "invalid type: string \"180d\", expected a sequence"},
      {"start_scan", R"({"filterUuids":"180d"})", "invalid type: string \"180d\", expected a sequence"},
      {"start_scan", R"({"filterUuids":[1]})", "invalid type: integer `1`, expected a string"},
      {"connect", "[]", "invalid length 0, expected struct ConnectArgs with 2 elements"},
      {"connect", "null", "missing field `deviceId`"},
      {"connect", R"({"deviceid":"AA"})", "missing field `deviceId`"},
      {"connect", R"({"deviceId":null})", "invalid type: null, expected a string"},
      {"disconnect", "null", "missing field `deviceId`"},
      {"disconnect", "5", "invalid type: integer `5`, expected struct DeviceArgs"},
      {"disconnect", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"read_value", R"(["a","b"])", "invalid length 2, expected struct CharacteristicArgs with 3 elements"},
      {"read_value", R"({"characteristicUuid":1,"deviceId":2})", "invalid type: integer `1`, expected a string"},
      {"write_value", "{" + ids + R"(,"value":[256]})", "invalid value: integer `256`, expected u8"},
      {"write_value", "{" + ids + R"(,"value":[-1]})", "invalid value: integer `-1`, expected u8"},
      {"write_value", "{" + ids + R"(,"value":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {"write_value", "{" + ids + R"(,"value":["1"]})", "invalid type: string \"1\", expected u8"},
      {"write_value", "{" + ids + R"(,"value":"1"})", "invalid type: string \"1\", expected a sequence"},
      {"write_value_without_response", R"({"value":[256]})", "invalid value: integer `256`, expected u8"},
      {"write_value_without_response", "{" + ids + "}", "missing field `value`"},
  };
  Bridge bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    EXPECT_EQ(dispatch(bridge, c.cmd, c.args), CommandResult::failure("Invalid arguments: " + c.failure));
  }
  EXPECT_EQ(*bridge.connector_calls, 0);
  EXPECT_TRUE(connect_locks_empty(*bridge.state));
  // Held until the end of the test, which is fine because nothing is dispatched after it; the
  // guard is released before the bridge shuts down.
  std::lock_guard lock(bridge.state->scan_task.mutex);
  EXPECT_FALSE(bridge.state->scan_task.value.has_value());
}

TEST(DispatchCommand, ReadableArgumentsReachTheBodies) {
  Bridge bridge;
  // Only rules out the two refusals made before a body runs. The result may still be a failure,
  // since the connector has no adapter to offer.
  const auto reached = [](const CommandResult& result) {
    return result.text.rfind("Invalid arguments: ", 0) != 0 && result.text.rfind("Unknown command: ", 0) != 0;
  };
  // Goes up by one per round, 1 to 5, so a failed connector call is not remembered: the next
  // start_scan asks again.
  int connects = 0;
  for (const std::string args : {"null", "[]", "{}", "[null]", R"({"filterUuids":["180d"]})"}) {
    SCOPED_TRACE(args);
    EXPECT_TRUE(reached(dispatch(bridge, "start_scan", args)));
    EXPECT_EQ(*bridge.connector_calls, ++connects);  // the body asked for the adapter
  }
  EXPECT_TRUE(reached(dispatch(bridge, "connect", R"(["00:00:00:00:00:01"])")));
  EXPECT_FALSE(connect_locks_empty(*bridge.state));
  // Nothing is connected here, as the connector failed, yet disconnect succeeds with null. The
  // unknown member "x" is ignored.
  EXPECT_EQ(dispatch(bridge, "disconnect", R"({"deviceId":"00:00:00:00:00:01","x":1})"), CommandResult::success("null"));
  const std::string ids = R"("deviceId":"D","serviceUuid":"180d","characteristicUuid":"2a37")";
  EXPECT_TRUE(reached(dispatch(bridge, "read_value", "{" + ids + "}")));
  for (const std::string cmd : {"write_value", "write_value_without_response"}) {
    // 0 and 255 are the ends of the byte range; the empty list in the next call is readable too.
    EXPECT_TRUE(reached(dispatch(bridge, cmd, "{" + ids + R"(,"value":[0,255]})")));
    EXPECT_TRUE(reached(dispatch(bridge, cmd, "{" + ids + R"(,"value":[]})")));
  }
}

TEST(RunCommand, LogsAFailureBeforeItReplies) {
  Bridge bridge;
  bridge.runtime.handle().spawn(run_command("nope", nlohmann::json(), bridge.context, 9));
  // Waiting for the script alone is enough: the warning is logged before the reply, so both
  // entries are present once the script is.
  ASSERT_TRUE(timeline().wait_for("script "));
  EXPECT_EQ(timeline().entries(),
            (std::vector<std::string>{"log WARN velocanto::ipc: Command nope failed: Unknown command: nope",
                                      R"(script native._resolve(9,false,"Unknown command: nope"))"}));

  timeline().clear();
  // The id is the largest 64-bit unsigned value and must come back digit for digit. The comparison
  // covers the whole timeline, so it also shows that a success logs nothing.
  bridge.runtime.handle().spawn(run_command("stop_scan", nlohmann::json(5), bridge.context, 18446744073709551615ull));
  ASSERT_TRUE(timeline().wait_for("script "));
  EXPECT_EQ(timeline().entries(), std::vector<std::string>{"script native._resolve(18446744073709551615,true,null)"});
}

}  // namespace
}  // namespace velocanto::ipc
