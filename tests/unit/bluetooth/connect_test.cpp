/*
 * Runs connect() against the in-process fake client and checks what it returns, what it logs and
 * what it asked of the device. The tests build a harness and a fake device, set faults and delays
 * on the fakes, then run connect to its end on the harness or start it and watch it midway.
 * Afterwards they compare the returned service map or error text with the fakes' call counters,
 * the count of held notification streams and the log lines. Faults go in before the connect they
 * are meant for, because most settings of the fakes are plain fields that the running task reads.
 */
#include <algorithm>
#include <cctype>
#include <thread>

#include "harness.hpp"

namespace velocanto::testing {
namespace {

using bluetooth::connect;
using bluetooth::DeviceInfo;
using bluetooth::FilterTexts;

// The returned map is keyed by UUID text, so lookups and filters here use the same to_string()
// form.
const std::string kFtmsText = kFtms.to_string();
const std::string kBatteryText = kBattery.to_string();
const std::string kBikeDataText = kBikeData.to_string();
const std::string kControlPointText = kControlPoint.to_string();
const std::string kBatteryLevelText = kBatteryLevel.to_string();

// A bike: the Fitness Machine Service with Indoor Bike Data (notify) and the Control Point (write, indicate),
// and the Battery Service with its level (read, notify).
struct Bike {
  // These pointers share the objects that the device hands to connect, so counters and streams
  // stay readable after the call has ended.
  FakePeripheralPtr device;
  FakeServicePtr ftms;
  FakeCharacteristicPtr bike_data;
  FakeCharacteristicPtr control_point;
  FakeServicePtr battery;
  FakeCharacteristicPtr level;
};

// The order of the add_service calls matters: fitness comes first and battery second. Tests that
// break the battery service rely on the fitness forwarders having started by then.
Bike make_bike(Harness& h, const std::string& id, std::optional<std::string> name = std::string("Bike")) {
  Bike bike;
  bike.device = h.discovered(id, std::move(name));
  bike.ftms = bike.device->add_service(kFtms);
  bike.bike_data = bike.ftms->add(kBikeData, {"notify"});
  bike.control_point = bike.ftms->add(kControlPoint, {"write", "indicate"});
  bike.battery = bike.device->add_service(kBattery);
  bike.level = bike.battery->add(kBatteryLevel, {"read", "notify"});
  // Without this the fake would answer a read with empty bytes; 87 makes the value recognisable in
  // the result.
  bike.level->read_result = ble::Bytes{87};
  return bike;
}

// Keeps the order of the props, since one test checks it. at() throws for an absent service or
// characteristic, so a missing key cannot pass as an empty list.
std::vector<std::string> props_of(const DeviceInfo& info, const std::string& service, const std::string& uuid) {
  std::vector<std::string> props;
  for (auto name : info.services.at(service).at(uuid).props) props.emplace_back(name);
  return props;
}

// Sorted so that expectations do not depend on the iteration order of the map.
std::vector<std::string> service_keys(const DeviceInfo& info) {
  std::vector<std::string> keys;
  for (const auto& [uuid, characteristics] : info.services) keys.push_back(uuid);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(Connect, DiscoversServicesReadsValuesAndStartsForwarders) {
  Harness h;
  // The name holds quotes and a backslash to separate two paths: the returned deviceName must
  // carry them unchanged, while the log line must show each one escaped.
  Bike bike = make_bike(h, kDeviceA, std::string("Bike \"X\" \\ 1"));
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_TRUE(info) << info.error();

  EXPECT_EQ(info->deviceId, kDeviceA);
  EXPECT_EQ(info->deviceName, "Bike \"X\" \\ 1");
  // The battery service comes first because the keys are sorted by text, although it was added
  // second.
  EXPECT_EQ(service_keys(*info), (std::vector<std::string>{kBatteryText, kFtmsText}));
  EXPECT_EQ(props_of(*info, kFtmsText, kBikeDataText), std::vector<std::string>{"notify"});
  EXPECT_EQ(props_of(*info, kFtmsText, kControlPointText), (std::vector<std::string>{"write", "indicate"}));
  EXPECT_EQ(props_of(*info, kBatteryText, kBatteryLevelText), (std::vector<std::string>{"read", "notify"}));
  EXPECT_EQ(info->services.at(kBatteryText).at(kBatteryLevelText).value, ble::Bytes{87});
  // No value must be nullopt, not empty bytes: the fake's default read result is empty bytes, so
  // an unwanted read would show up here as well.
  EXPECT_EQ(info->services.at(kFtmsText).at(kBikeDataText).value, std::nullopt);
  EXPECT_EQ(bike.level->reads, 1);
  EXPECT_EQ(bike.bike_data->reads, 0);  // no read flag, no read
  EXPECT_EQ(bike.device->connect_calls, 1);

  // One forwarder per notifying or indicating characteristic, running before the reply.
  EXPECT_EQ(bike.bike_data->notify_calls + bike.control_point->notify_calls + bike.level->notify_calls, 3);
  // notify_calls counts requests, while this counts streams still held. Both being 3 means that no
  // forwarder let go of its stream before connect returned.
  EXPECT_EQ(bike.device->live_subscriptions(), 3);

  EXPECT_TRUE(h.is_connected_entry(kDeviceA));
  EXPECT_EQ(h.logs.bluetooth(), std::vector<std::string>{"INFO Connected to Some(\"Bike \\\"X\\\" \\\\ 1\")"});
}

TEST(Connect, PropsFollowTheFixedOrderAndAFailedReadGivesNoValue) {
  Harness h;
  auto device = h.discovered(kDeviceA, std::nullopt);
  auto service = device->add_service(kFtms);
  // Eight flags go in, deliberately out of order, and seven props are expected: "reliable-write"
  // has no entry in the result.
  auto all = service->add(kBikeData, {"authenticated-signed-writes", "broadcast", "indicate", "notify",
                                      "write-without-response", "write", "read", "reliable-write"});
  // A refused read is not fatal: connect still succeeds and the characteristic stays in the map,
  // only without a value.
  all->read_result = unexpected(fake_error("read refused"));
  auto none = service->add(kControlPoint, {});
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(props_of(*info, kFtmsText, kBikeDataText),
            (std::vector<std::string>{"read", "write", "writeWithoutResponse", "notify", "indicate", "broadcast",
                                      "authenticatedSignedWrites"}));
  EXPECT_EQ(info->services.at(kFtmsText).at(kBikeDataText).value, std::nullopt);
  // The failed read is not repeated, unlike a failed characteristic listing.
  EXPECT_EQ(all->reads, 1);
  EXPECT_TRUE(props_of(*info, kFtmsText, kControlPointText).empty());
  // A characteristic with neither notify nor indicate gets no forwarder but is still listed, with
  // empty props.
  EXPECT_EQ(none->notify_calls, 0);
  EXPECT_EQ(info->deviceName, std::nullopt);
  EXPECT_EQ(h.logs.bluetooth(), std::vector<std::string>{"INFO Connected to None"});
}

TEST(Connect, FilterSelectsServicesAndCharacteristicsAlike) {
  struct Case {
    // characteristics is the total over all kept services, and subscriptions is the number of
    // notification streams held after the connect.
    FilterTexts filter;
    std::vector<std::string> services;
    std::size_t characteristics;
    int subscriptions;
  };
  // A characteristic is kept only if the filter names both it and its service. In the third row
  // Indoor Bike Data is named without its service, so one characteristic remains, the battery
  // level. The last row has no valid UUID and acts like no filter: both services and all three
  // characteristics stay.
  const std::vector<Case> cases{
      // Naming a service alone keeps none of its characteristics, so the service is left out too.
      {FilterTexts{{kFtmsText}}, {}, 0, 0},
      {FilterTexts{{kFtmsText, kBikeDataText, kControlPointText}}, {kFtmsText}, 2, 2},
      {FilterTexts{{kBatteryText, kBatteryLevelText, kBikeDataText}}, {kBatteryText}, 1, 1},
      {FilterTexts{{"not a uuid"}}, {kBatteryText, kFtmsText}, 3, 3},
  };
  for (const auto& c : cases) {
    // A new harness for each row keeps an entry from the previous row from being reused and starts
    // the counters at zero.
    Harness h;
    Bike bike = make_bike(h, kDeviceA);
    auto info = h.run(connect(h.state, kDeviceA, c.filter));
    ASSERT_TRUE(info) << info.error();
    auto expected_services = c.services;
    std::sort(expected_services.begin(), expected_services.end());
    EXPECT_EQ(service_keys(*info), expected_services);
    std::size_t characteristics = 0;
    for (const auto& [uuid, map] : info->services) characteristics += map.size();
    EXPECT_EQ(characteristics, c.characteristics);
    // Characteristics that were filtered out must not be subscribed either, so this follows the
    // filter and not the device's full list.
    EXPECT_EQ(bike.device->live_subscriptions(), c.subscriptions);
  }
}

TEST(Connect, LaterDuplicatesReplaceEarlierOnes) {
  Harness h;
  auto device = h.discovered(kDeviceA);
  auto first = device->add_service(kFtms);
  auto early = first->add(kBikeData, {"read"});
  early->read_result = ble::Bytes{1};
  // Same UUID as early but other flags, so the checks can tell which of the two was used.
  auto late = first->add(kBikeData, {"write", "notify"});
  // A second service with the same UUID replaces the first one's whole characteristic map; the two
  // are not merged. That is why one characteristic, the Control Point, is left below.
  auto second = device->add_service(kFtms);
  auto other = second->add(kControlPoint, {"write"});
  auto third = device->add_service(kFtms);  // keeps nothing: does not replace the second
  third->list.clear();

  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->services.size(), 1u);
  const auto& kept = info->services.at(kFtmsText);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(props_of(*info, kFtmsText, kControlPointText), std::vector<std::string>{"write"});
  // The forwarder of late was started even though its service's entry in the returned map was
  // replaced afterwards.
  EXPECT_EQ(late->notify_calls, 1);

  // The handle of the later characteristic of a pair is the one used.
  auto write = h.run(bluetooth::write_value(h.state, kDeviceA, kFtmsText, kBikeDataText, ble::Bytes{5}, true));
  // The write succeeds although the returned map no longer lists Indoor Bike Data: replacing the
  // service's entry in the result does not remove the handles stored for its characteristics.
  ASSERT_TRUE(write) << write.error();
  EXPECT_TRUE(early->writes().empty());
  EXPECT_EQ(late->writes().size(), 1u);
}

// An unreadable UUID is no reason to leave a service or characteristic out: discovery fails at the first one.
TEST(Connect, AnUnreadableUuidEndsDiscoveryThere) {
  Harness h;
  auto device = h.discovered(kDeviceA);
  auto broken = device->add_service(kBattery);
  broken->uuid_result = unexpected(fake_error("no UUID"));
  broken->add(kBatteryLevel, {"read"});
  auto ftms = device->add_service(kFtms);
  auto nameless = ftms->add(kControlPoint, {"write"});
  // This second fault must stay unreached; the zero listing count of its service confirms that.
  nameless->uuid_result = unexpected(fake_error("no UUID"));
  ftms->add(kBikeData, {"notify"});
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_FALSE(info);
  // The prefix tells the step: a service UUID counts as part of getting the services, while a
  // characteristic UUID would be reported as "Failed to get characteristics".
  EXPECT_EQ(info.error(), "Failed to get services: error: no UUID");
  // Nothing after the failed service was asked for.
  EXPECT_EQ(broken->listing_calls, 0);
  EXPECT_EQ(ftms->listing_calls, 0);
  // The link was already up when discovery failed, so it has to be released exactly once.
  EXPECT_EQ(device->disconnect_calls, 1);
  EXPECT_FALSE(h.is_connected_entry(kDeviceA));
}

TEST(Connect, EqualFiltersReuseALiveEntry) {
  // A service and one of its characteristics, so that the kept entry holds a value read at the first connect.
  const std::string a = kBatteryText;
  const std::string b = kBatteryLevelText;
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* what;
    FilterTexts first;
    FilterTexts second;
    bool reused;
  };
  // Filters compare as sets of valid UUIDs: order, repeats, letter case and invalid texts do not
  // count, and a filter without any valid UUID equals an absent one. The short form "180d" counts
  // as invalid here. A narrower filter is a different one, so {A,B} followed by {A} connects anew.
  const std::vector<Case> cases{
      {"A,B vs B,A,A", FilterTexts{{a, b}}, FilterTexts{{b, a, a}}, true},
      {"upper vs lower case", FilterTexts{{upper, b}}, FilterTexts{{a, b}}, true},
      {"A,B and invalid vs A,B", FilterTexts{{a, "bogus", b}}, FilterTexts{{a, b}}, true},
      {"absent vs empty", std::nullopt, FilterTexts{std::vector<std::string>{}}, true},
      {"absent vs only invalid", std::nullopt, FilterTexts{{"bogus", "180d"}}, true},
      {"A,B vs A", FilterTexts{{a, b}}, FilterTexts{{a}}, false},
      {"A,B vs A,C", FilterTexts{{a, b}}, FilterTexts{{a, kFtmsText}}, false},
      {"absent vs A,B", std::nullopt, FilterTexts{{a, b}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Bike bike = make_bike(h, kDeviceA);
    auto first = h.run(connect(h.state, kDeviceA, c.first));
    ASSERT_TRUE(first) << first.error();
    // The id tells a kept entry from one that was stored anew for the same device.
    const auto first_link = h.link_id(kDeviceA);
    // Changing the value between the connects makes the source visible: a reused entry still
    // answers 87, a new discovery would give 12.
    bike.level->read_result = ble::Bytes{12};  // a fresh discovery would read this
    auto second = h.run(connect(h.state, kDeviceA, c.second));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(h.logs.count(std::string("Device ") + kDeviceA + " is already connected"), c.reused ? 1 : 0);
    // With a different filter the device is connected a second time even though its link never
    // dropped.
    EXPECT_EQ(bike.device->connect_calls, c.reused ? 1 : 2);
    EXPECT_EQ(h.link_id(kDeviceA) == first_link, c.reused);
    EXPECT_EQ(bike.device->disconnect_calls, 0);  // a replaced entry is dropped without a disconnect
    if (c.reused) {
      EXPECT_EQ(service_keys(*second), service_keys(*first));
      ASSERT_TRUE(second->services.contains(kBatteryText));
      EXPECT_EQ(second->services.at(kBatteryText).at(kBatteryLevelText).value, ble::Bytes{87});
    }
  }
}

TEST(Connect, ALostLinkIsNotReusedAndItsForwardersStop) {
  Timings timings = fast_timings();
  timings.dropout_poll = 10s;  // keep the watcher out of this
  Harness h(timings);
  Bike bike = make_bike(h, kDeviceA);
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  EXPECT_EQ(bike.device->live_subscriptions(), 3);
  // This flips only the answer to the link check. The fake's streams stay open, so the forwarders
  // can end only because connect drops the old entry.
  bike.device->connected = false;
  // Holds the second connect in its link step long enough to look at the state in between.
  bike.device->connect_delay = 400ms;
  auto pending = h.start(connect(h.state, kDeviceA, std::nullopt));
  // The old entry is gone (and its forwarders with it) before the new link stands.
  EXPECT_TRUE(eventually([&] { return !h.is_connected_entry(kDeviceA) && bike.device->live_subscriptions() == 0; }));
  // Still pending, so the cleanup seen above happened before the new link was made and not after
  // it.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  auto info = Harness::wait(std::move(pending));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(bike.device->connect_calls, 2);
  EXPECT_EQ(bike.device->disconnect_calls, 0);
  // Three again, not six: the new link has its own forwarders and none of the old ones remain.
  EXPECT_EQ(bike.device->live_subscriptions(), 3);
  EXPECT_EQ(h.logs.count(std::string("Device ") + kDeviceA + " is already connected"), 0);
}

TEST(Connect, FailuresBeforeDiscoveryStoreNothingAndSendNoDisconnect) {
  struct Case {
    const char* what;
    std::string id;
    std::function<void(Harness&, Bike&)> setup;
    std::string failure;
  };
  // The rows follow the steps of connect: looking up the scanned id, checking the power, getting
  // the device handle, making the link. Only kDeviceA is discovered, and ids match exactly, so the
  // lower-case spelling is unknown too.
  const std::vector<Case> cases{
      {"never discovered", kDeviceB, [](Harness&, Bike&) {}, "Device not found: scan first"},
      {"other letter case", "aa:bb:cc:dd:ee:01", [](Harness&, Bike&) {}, "Device not found: scan first"},
      {"adapter off", kDeviceA, [](Harness& h, Bike&) { h.world->powered = false; }, "Bluetooth is turned off"},
      {"no device handle", kDeviceA,
       [](Harness& h, Bike&) { h.world->device_error = ble::Error::from_reply("org.bluez.Error.DoesNotExist", ""); },
       "Device not found: error: Bluetooth device does not exist"},
      {"link refused", kDeviceA,
       [](Harness&, Bike& bike) {
         bike.device->connect_error = ble::Error::from_reply("org.bluez.Error.ConnectionAttemptFailed", "Page Timeout");
       },
       "Failed to connect: connection failed: Bluetooth connection attempt failed: Page Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Bike bike = make_bike(h, kDeviceA);
    c.setup(h, bike);
    auto info = h.run(connect(h.state, c.id, std::nullopt));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.failure);
    EXPECT_FALSE(h.is_connected_entry(c.id));
    // No link was made in any of these cases, so there is nothing to release.
    EXPECT_EQ(bike.device->disconnect_calls, 0);
    // The map is shared with the tasks on the runtime, so it is read under its own mutex. An entry
    // is expected even for ids that were never discovered, which means the lock is taken before
    // the device lookup.
    std::lock_guard lock(h.state->connect_locks.mutex);
    EXPECT_TRUE(h.state->connect_locks.value.contains(c.id));  // the lock entry stays
  }
}

TEST(Connect, DiscoveryFailuresReleaseTheLink) {
  struct Case {
    const char* what;
    std::function<void(Bike&)> setup;
    std::string failure;
  };
  // In every row the link stands before the fault strikes. The flags fault sits on the battery
  // level, so the fitness service has been worked through and its two forwarders have to be
  // stopped again.
  const std::vector<Case> cases{
      {"services not resolved", [](Bike& bike) { bike.device->discover_error = ble::Error::services_not_resolved(); },
       "not ready: GATT services have not been resolved for that Bluetooth device"},
      {"service listing", [](Bike& bike) { bike.device->services_error = fake_error("gone"); },
       "Failed to get services: error: gone"},
      {"flags", [](Bike& bike) { bike.level->flags_result = unexpected(fake_error("no flags")); },
       "Failed to get properties: error: no flags"},
      // A service's UUID is part of the service listing; the first service's forwarders run by then.
      {"service UUID", [](Bike& bike) { bike.battery->uuid_result = unexpected(fake_error("no uuid")); },
       "Failed to get services: error: no uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Bike bike = make_bike(h, kDeviceA);
    c.setup(bike);
    auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.failure);
    EXPECT_EQ(bike.device->disconnect_calls, 1);
    EXPECT_FALSE(h.is_connected_entry(kDeviceA));
    // The log line carries the same text that the caller receives as the error.
    EXPECT_EQ(h.logs.count(std::string("Connect failed for ") + kDeviceA + ", releasing link: " + c.failure), 1);
    // Forwarders started before the failure are aborted.
    EXPECT_TRUE(eventually([&] { return bike.device->live_subscriptions() == 0; }));
  }
}

TEST(Connect, ACharacteristicListingThatRecoversPausesBetweenAttempts) {
  Harness h;
  Bike bike = make_bike(h, kDeviceA);
  // Listings 1 and 2 fail and the third succeeds, so two warnings and three listing times are
  // expected.
  bike.ftms->failures = 2;
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(h.logs.bluetooth(), (std::vector<std::string>{
                                    "WARN Failed to get characteristics (attempt 1/10): error: listing 1",
                                    "WARN Failed to get characteristics (attempt 2/10): error: listing 2",
                                    "INFO Connected to Some(\"Bike\")",
                                }));
  auto times = bike.ftms->listing_times();
  ASSERT_EQ(times.size(), 3u);
  // A lower bound only: a busy machine may stretch the pause, but attempts must not follow each
  // other without one.
  EXPECT_GE(seconds_between(times[0], times[1]), 0.019);
  EXPECT_GE(seconds_between(times[1], times[2]), 0.019);
}

TEST(Connect, ACharacteristicListingThatNeverWorksFailsAfterTenAttempts) {
  Harness h;
  Bike bike = make_bike(h, kDeviceA);
  bike.battery->failures = -1;  // the FTMS forwarders have started by then
  const auto begin = rt::Clock::now();
  auto info = h.run(connect(h.state, kDeviceA, std::nullopt));
  ASSERT_FALSE(info);
  // The error of the last attempt is the one returned; the earlier ones appear only in the log.
  EXPECT_EQ(info.error(), "Failed to get characteristics: error: listing 10");
  EXPECT_EQ(bike.battery->listing_calls, 10);
  // A pause between every two attempts: nine of them.
  EXPECT_GE(seconds_between(begin, rt::Clock::now()), 0.18);
  const auto times = bike.battery->listing_times();
  ASSERT_EQ(times.size(), 10u);
  // The total alone would also pass with one long pause, so each gap is checked by itself.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(seconds_between(times[i - 1], times[i]), 0.019);
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 10; ++attempt)
    expected.push_back("WARN Failed to get characteristics (attempt " + std::to_string(attempt) +
                       "/10): error: listing " + std::to_string(attempt));
  expected.push_back(std::string("WARN Connect failed for ") + kDeviceA +
                     ", releasing link: Failed to get characteristics: error: listing 10");
  // Comparing the whole log also rules out a "Connected" line and an eleventh attempt.
  EXPECT_EQ(h.logs.bluetooth(), expected);
  EXPECT_EQ(bike.device->disconnect_calls, 1);
  // Both fitness forwarders were started before the battery listing gave up, so the failure has
  // something to clean up.
  EXPECT_EQ(bike.bike_data->notify_calls + bike.control_point->notify_calls, 2);
  EXPECT_TRUE(eventually([&] { return bike.device->live_subscriptions() == 0; }));
}

// A characteristic's UUID is part of its service's characteristic listing: a failed read fails that attempt.
TEST(Connect, ACharacteristicUuidThatCannotBeReadFailsTheListingAttempt) {
  struct Case {
    const char* what;
    int failures;
    int attempts;
  };
  // With one failure the first attempt fails and the second succeeds; with -1 all ten attempts are
  // used up.
  const Case cases[] = {{"fails once", 1, 2}, {"fails always", -1, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Bike bike = make_bike(h, kDeviceA);
    // The fake numbers its errors by its own count of UUID reads. "uuid N" therefore matches
    // attempt N only while each attempt reads this UUID once.
    bike.control_point->uuid_failures = c.failures;
    auto info = h.run(connect(h.state, kDeviceA, std::nullopt));

    // The fake's listing call succeeds each time here. Its count still rises, because a failed
    // UUID read repeats the whole attempt, listing included.
    EXPECT_EQ(bike.ftms->listing_calls, c.attempts);
    const auto times = bike.ftms->listing_times();
    ASSERT_EQ(times.size(), static_cast<std::size_t>(c.attempts));
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(seconds_between(times[i - 1], times[i]), 0.019);
    std::vector<std::string> expected;
    // Only failed attempts log a warning. For "fails once" the loop stops after attempt 1, as
    // attempt 2 succeeds; for "fails always" the second half of the condition adds attempt 10.
    for (int attempt = 1; attempt < c.attempts || (c.failures < 0 && attempt == c.attempts); ++attempt)
      expected.push_back("WARN Failed to get characteristics (attempt " + std::to_string(attempt) +
                         "/10): error: uuid " + std::to_string(attempt));
    if (c.failures < 0) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), "Failed to get characteristics: error: uuid 10");
      expected.push_back(std::string("WARN Connect failed for ") + kDeviceA +
                         ", releasing link: Failed to get characteristics: error: uuid 10");
      EXPECT_EQ(bike.device->disconnect_calls, 1);
      EXPECT_FALSE(h.is_connected_entry(kDeviceA));
    } else {
      ASSERT_TRUE(info) << info.error();
      expected.push_back("INFO Connected to Some(\"Bike\")");
      EXPECT_EQ(props_of(*info, kFtmsText, kControlPointText), (std::vector<std::string>{"write", "indicate"}));
      // A listing that recovers keeps the link.
      EXPECT_EQ(bike.device->disconnect_calls, 0);
    }
    EXPECT_EQ(h.logs.bluetooth(), expected);
    // A failed attempt starts nothing: the UUIDs are read before any characteristic is worked on.
    EXPECT_EQ(bike.bike_data->notify_calls, c.failures < 0 ? 0 : 1);
  }
}

TEST(Connect, ConnectsOfOneIdRunInTurnAndOfDifferentIdsSideBySide) {
  Harness h;
  Bike a = make_bike(h, kDeviceA);
  Bike b = make_bike(h, kDeviceB);
  // The fake waits on a timer, not on the thread, so connects of different devices can overlap
  // during these 300 ms.
  a.device->connect_delay = 300ms;
  b.device->connect_delay = 300ms;

  const auto begin = rt::Clock::now();
  auto first = h.start(connect(h.state, kDeviceA, std::nullopt));
  // Either of the two connects for A may get its turn first; the checks hold both ways.
  auto second = h.start(connect(h.state, kDeviceA, std::nullopt));
  auto other = h.start(connect(h.state, kDeviceB, std::nullopt));
  auto first_info = Harness::wait(std::move(first));
  auto other_info = Harness::wait(std::move(other));
  // Taken before waiting for the second connect of A, so only the first one and B count. Side by
  // side they need about 0.3 s, and the limit of 0.55 s lies between that and the 0.6 s of a
  // serial run.
  const double both = seconds_between(begin, rt::Clock::now());
  auto second_info = Harness::wait(std::move(second));
  ASSERT_TRUE(first_info);
  ASSERT_TRUE(second_info);
  ASSERT_TRUE(other_info);

  // The second connect of A waited for the first and then found its entry.
  EXPECT_EQ(a.device->connect_calls, 1);
  // The fake keeps the highest number of connects that were in flight at once, so an overlap would
  // show even after both had ended.
  EXPECT_EQ(a.device->max_connects_in_flight, 1);
  EXPECT_EQ(h.logs.count(std::string("Device ") + kDeviceA + " is already connected"), 1);
  // B did not wait for A (one after the other would take 0.6 s).
  EXPECT_LT(both, 0.55);
}

}  // namespace
}  // namespace velocanto::testing
