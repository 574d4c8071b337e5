/*
 * Checks how characteristic values travel in both directions once a device is connected.
 * connected_trainer builds a fake device with two characteristics and connects it. Reads and
 * writes then look up the characteristic by device id and UUID texts before asking the fake, while
 * pushed notifications pass through a forwarder for each characteristic and come out as page
 * events. Failures are compared as full texts, because the wording shows which stage refused: UUID
 * parsing, the lookup or the Bluetooth operation.
 */
#include <thread>

#include "harness.hpp"

namespace velocanto::testing {
namespace {

using bluetooth::connect;
using bluetooth::find_characteristic;
using bluetooth::read_value;
using bluetooth::write_value;

// The same texts serve as arguments and inside expected payloads, so they have to match the
// lower-case form in which events carry UUIDs.
const std::string kFtmsText = kFtms.to_string();
const std::string kBikeDataText = kBikeData.to_string();
const std::string kControlPointText = kControlPoint.to_string();

// Keeps the fakes at hand after the connect, so that a test can set results, push notifications
// and count calls on the objects the code under test is using.
struct Trainer {
  FakePeripheralPtr device;
  FakeCharacteristicPtr bike_data;
  FakeCharacteristicPtr control_point;
};

// The service and its characteristics are added before the connect, so that the connect finds them
// and can subscribe to both.
Trainer connected_trainer(Harness& h) {
  Trainer trainer;
  trainer.device = h.discovered(kDeviceA);
  auto ftms = trainer.device->add_service(kFtms);
  trainer.bike_data = ftms->add(kBikeData, {"read", "notify"});
  trainer.control_point = ftms->add(kControlPoint, {"write", "indicate"});
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(info) << info.error();
  return trainer;
}

// The value is inserted as ready JSON, so callers pass array text such as "[1,2,255]".
std::string notify_payload(const std::string& characteristic, const std::string& value) {
  return std::string("{\"deviceId\":\"") + kDeviceA + "\",\"serviceUuid\":\"" + kFtmsText +
         "\",\"characteristicUuid\":\"" + characteristic + "\",\"value\":" + value + "}";
}

TEST(FindCharacteristic, LooksUpByUuidValueAndExactDeviceId) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  struct Case {
    std::string device;
    std::string service;
    std::string characteristic;
    std::string failure;  // empty: found
  };
  // UUIDs are compared after parsing, so case, braces, the urn prefix and missing hyphens make no
  // difference, but short forms are refused. The row with two short forms names 1826 in its error,
  // which shows that the service is parsed before the characteristic.
  const std::vector<Case> cases{
      {kDeviceA, kFtmsText, kBikeDataText, ""},
      {kDeviceA, "00001826-0000-1000-8000-00805F9B34FB", kBikeDataText, ""},
      {kDeviceA, "{00001826-0000-1000-8000-00805f9b34fb}", kBikeDataText, ""},
      {kDeviceA, "URN:UUID:00001826-0000-1000-8000-00805f9b34fb", "00002ad200001000800000805f9b34fb", ""},
      {kDeviceA, "1826", "2ad2", "Invalid UUID 1826: invalid length: found 4"},
      {kDeviceA, kFtmsText, "2ad2", "Invalid UUID 2ad2: invalid length: found 4"},
      {"aa:bb:cc:dd:ee:01", kFtmsText, kBikeDataText, "Characteristic not found"},
      {kDeviceB, kFtmsText, kBikeDataText, "Characteristic not found"},
      {kDeviceA, kFtmsText, kHeartRateMeasurement.to_string(), "Characteristic not found"},
      {kDeviceA, kHeartRate.to_string(), kBikeDataText, "Characteristic not found"},
  };
  for (const auto& c : cases) {
    // Adds the looked-up UUIDs to a failure message, since the cases share the same check lines.
    SCOPED_TRACE(c.service + " " + c.characteristic);
    auto found = find_characteristic(*h.state, c.device, c.service, c.characteristic);
    if (c.failure.empty()) {
      ASSERT_TRUE(found) << found.error();
      // Compares pointers: the lookup must return the very characteristic the device holds.
      EXPECT_EQ(*found, ble::CharacteristicPtr(trainer.bike_data));
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.failure);
    }
  }
}

TEST(ReadValue, ReadsAtBlueZEveryTime) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  EXPECT_EQ(trainer.bike_data->reads, 1);  // the connect's one read
  // Set after the connect's own read, so a value remembered from that read would differ from this
  // one.
  trainer.bike_data->read_result = ble::Bytes{0, 1, 255};
  auto value = h.run(read_value(h.state, kDeviceA, kFtmsText, kBikeDataText));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, (ble::Bytes{0, 1, 255}));
  EXPECT_EQ(trainer.bike_data->reads, 2);

  // A characteristic without the read flag is still asked; BlueZ's refusal comes back in the text.
  trainer.control_point->read_result =
      unexpected(ble::Error::from_reply("org.bluez.Error.NotPermitted", "Read not permitted"));
  auto refused = h.run(read_value(h.state, kDeviceA, kFtmsText, kControlPointText));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to read value: permission denied: Bluetooth operation not permitted: Read not permitted");

  // This device was not connected, so the lookup fails first and the text lacks the "Failed to
  // read value" prefix that marks a refusal by BlueZ.
  auto missing = h.run(read_value(h.state, kDeviceB, kFtmsText, kBikeDataText));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Characteristic not found");
}

TEST(WriteValue, TheFlagChoosesTheWriteTypeAndEmptyValuesAreWritten) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  // True asks for a write with response and false for one without. The fake lists just the "write"
  // flag, yet both go through, so the caller's choice is not checked against the flags.
  ASSERT_TRUE(h.run(write_value(h.state, kDeviceA, kFtmsText, kControlPointText, ble::Bytes{0x07}, true)));
  ASSERT_TRUE(h.run(write_value(h.state, kDeviceA, kFtmsText, kControlPointText, ble::Bytes{}, false)));
  const auto writes = trainer.control_point->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], std::make_pair(ble::Bytes{0x07}, ble::WriteType::WithResponse));
  EXPECT_EQ(writes[1], std::make_pair(ble::Bytes{}, ble::WriteType::WithoutResponse));

  trainer.control_point->write_error = ble::Error::from_reply("org.freedesktop.DBus.Error.UnknownObject", "gone");
  auto failed = h.run(write_value(h.state, kDeviceA, kFtmsText, kControlPointText, ble::Bytes{1}, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write value: not found: the target object was either not present or removed");

  // Both UUIDs are invalid and only the service is named, as it is parsed first. The letters of
  // "bad" are all hex digits, so the complaint is about the length of 3 and not about a character.
  auto invalid = h.run(write_value(h.state, kDeviceA, "bad", "worse", ble::Bytes{1}, true));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid UUID bad: invalid length: found 3");
}

// Keeps the events whose payload contains the given UUID, in their original order. Payloads also
// carry the service UUID, so passing that one would keep the events of both characteristics.
std::vector<Event> events_of(const std::vector<Event>& events, const std::string& characteristic) {
  std::vector<Event> kept;
  for (const auto& event : events) {
    if (event.payload.find(characteristic) != std::string::npos) kept.push_back(event);
  }
  return kept;
}

TEST(Notifications, EachValueBecomesOneEventInOrder) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  trainer.bike_data->notifications.push(ble::Bytes{1, 2, 255});
  trainer.bike_data->notifications.push(ble::Bytes{});
  // Bytes appear as decimal numbers in the event, so 0x80 becomes 128.
  trainer.control_point->notifications.push(ble::Bytes{0x80, 0x07, 0x01});
  ASSERT_TRUE(h.page->wait_for_events("notifyValue", 3));
  const auto events = h.page->events();
  ASSERT_EQ(events.size(), 3u);
  // The events of different forwarders interleave in no fixed order; each forwarder keeps its own.
  EXPECT_EQ(events_of(events, kBikeDataText),
            (std::vector<Event>{{"notifyValue", notify_payload(kBikeDataText, "[1,2,255]")},
                                {"notifyValue", notify_payload(kBikeDataText, "[]")}}));
  EXPECT_EQ(events_of(events, kControlPointText),
            (std::vector<Event>{{"notifyValue", notify_payload(kControlPointText, "[128,7,1]")}}));
}

TEST(Notifications, TheEndOfTheStreamEndsTheForwarderSilently) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  // Only one of the two streams is closed, so the other forwarder must still be subscribed below.
  trainer.bike_data->notifications.close_all();
  EXPECT_TRUE(eventually([&] { return trainer.bike_data->notifications.live() == 0; }));
  EXPECT_EQ(trainer.control_point->notifications.live(), 1);
  EXPECT_EQ(h.logs.bluetooth(), std::vector<std::string>{"INFO Connected to Some(\"Bike\")"});
}

TEST(Notifications, ARefusedStartWarnsOnceAndLeavesTheOthersAlone) {
  Harness h;
  auto device = h.discovered(kDeviceA);
  auto ftms = device->add_service(kFtms);
  auto refused = ftms->add(kBikeData, {"read", "notify"});
  // The refusal concerns the subscription alone. The connect below must still succeed, and the
  // second characteristic must still deliver its events.
  refused->notify_error = ble::Error::from_reply("org.bluez.Error.NotSupported", "");
  auto working = ftms->add(kControlPoint, {"indicate", "write"});
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  ASSERT_TRUE(h.logs.wait_for("Notifications unavailable for " + kBikeDataText));
  working->notifications.push(ble::Bytes{9});
  ASSERT_TRUE(h.page->wait_for_events("notifyValue", 1));
  EXPECT_EQ(h.page->events("notifyValue"),
            (std::vector<Event>{{"notifyValue", notify_payload(kControlPointText, "[9]")}}));
  // Counted again after the other forwarder has delivered an event, so a second warning logged by
  // then would be noticed.
  EXPECT_EQ(h.logs.count("Notifications unavailable for " + kBikeDataText), 1);
  // Reads and writes of the characteristic still work.
  EXPECT_TRUE(h.run(read_value(h.state, kDeviceA, kFtmsText, kBikeDataText)));
}

TEST(Notifications, NoEventsAfterDisconnect) {
  Harness h;
  Trainer trainer = connected_trainer(h);
  h.run(bluetooth::disconnect(h.state, kDeviceA));
  // The push has to wait until both subscriptions are gone; otherwise it could race with a
  // forwarder that is still stopping.
  EXPECT_TRUE(eventually([&] { return trainer.device->live_subscriptions() == 0; }));
  trainer.bike_data->notifications.push(ble::Bytes{1});
  // An event that should not come cannot be waited for, so a short pause gives it the chance to
  // appear.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(h.page->events("notifyValue").empty());
}

}  // namespace
}  // namespace velocanto::testing
