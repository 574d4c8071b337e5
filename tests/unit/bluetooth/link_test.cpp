/*
 * Exercises the two ways a link ends: the watcher finds the device gone, or the caller asks for a
 * disconnect. Each test prepares a fake device, connects it through the harness state, then
 * changes the fake's answers and checks three results together: page events, log lines and the
 * connected entry. The watcher runs in the background, so its effects are awaited with polling
 * helpers, while fixed sleeps give unwanted effects time to appear. Fake settings that must affect
 * the first link check are made before connect, because polling may begin as soon as the entry
 * exists.
 */
#include <thread>

#include "harness.hpp"

namespace velocanto::testing {
namespace {

using bluetooth::connect;
using bluetooth::disconnect;
using bluetooth::FilterTexts;

// Events are compared as exact text, so key order and spacing in this JSON matter.
const std::string kDropoutA = std::string("{\"deviceId\":\"") + kDeviceA + "\"}";

// The single notify characteristic gives a connect exactly one subscription to open, which lets
// the tests read live_subscriptions as 1 while linked and 0 once the forwarder is gone.
FakePeripheralPtr notifying_device(Harness& h, const std::string& id) {
  auto device = h.discovered(id);
  device->add_service(kFtms)->add(kBikeData, {"notify"});
  return device;
}

TEST(DropoutWatch, ALostLinkIsReportedOnceAndTheEntryRemoved) {
  Harness h;
  auto device = notifying_device(h, kDeviceA);
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  // A few checks of a live link change nothing.
  EXPECT_TRUE(eventually([&] { return device->is_connected_calls >= 3; }));
  EXPECT_TRUE(h.page->events("dropout").empty());

  // Only the fake's answer changes here. No signal is sent, so the watcher has to notice the loss
  // at its next poll.
  device->connected = false;
  ASSERT_TRUE(h.page->wait_for_events("dropout", 1));
  EXPECT_EQ(h.page->events("dropout"), (std::vector<Event>{{"dropout", kDropoutA}}));
  EXPECT_FALSE(h.is_connected_entry(kDeviceA));
  EXPECT_EQ(h.logs.count(std::string("Device dropout: ") + kDeviceA), 1);
  // Waiting for one event would also pass if a second followed, so this pause covers further polls
  // before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.page->events("dropout").size(), 1u);
  EXPECT_EQ(device->live_subscriptions(), 0);  // its forwarders are aborted
  EXPECT_EQ(device->disconnect_calls, 0);      // nothing is sent to BlueZ
  EXPECT_TRUE(bluetooth::connected_device_infos(*h.state).empty());
}

TEST(DropoutWatch, AFailedCheckCountsAsALostLink) {
  Harness h;
  auto device = notifying_device(h, kDeviceA);
  // The device is not marked as disconnected, so the failing check alone must lead to the dropout.
  device->is_connected_error = ble::Error::from_reply("org.freedesktop.DBus.Error.NoReply", "");
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  ASSERT_TRUE(h.page->wait_for_events("dropout", 1));
  EXPECT_EQ(h.page->events("dropout"), (std::vector<Event>{{"dropout", kDropoutA}}));
  EXPECT_FALSE(h.is_connected_entry(kDeviceA));
}

TEST(DropoutWatch, ADisconnectBetweenChecksEndsTheWatcherSilently) {
  Timings timings = fast_timings();
  // The long interval leaves room to connect and disconnect before the first check is due. The
  // later sleep of 450 ms runs past that check at about 300 ms.
  timings.dropout_poll = 300ms;
  Harness h(timings);
  auto device = notifying_device(h, kDeviceA);
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  h.run(disconnect(h.state, kDeviceA));
  // With the link also down, a watcher that still asked the device would report a dropout, so
  // silence shows that it looked for its entry first.
  device->connected = false;
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(h.page->events("dropout").empty());
  EXPECT_EQ(device->is_connected_calls, 0);  // the watcher found no entry and ended
  EXPECT_EQ(h.logs.bluetooth(), (std::vector<std::string>{"INFO Connected to Some(\"Bike\")",
                                                          std::string("INFO Disconnected from ") + kDeviceA}));
}

TEST(DropoutWatch, AWatcherDoesNotRemoveTheEntryThatReplacedItsOwn) {
  Harness h;
  auto first = notifying_device(h, kDeviceA);
  // The first entry's link check waits until this test answers it.
  first->connected_gate = std::make_shared<Channel<bool>>();
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  // Both entries share one device id, so the link id is what tells them apart.
  const auto first_link = h.link_id(kDeviceA);
  // The first check must already be under way before the entry is replaced. Otherwise the old
  // watcher could see the new entry before asking, and the late answer would not be tested.
  ASSERT_TRUE(eventually([&] { return first->is_connected_calls == 1; }));

  // While that check is out, a connect with another filter replaces the entry, over a new device handle.
  auto second = h.world->add_peripheral(kDeviceA);
  second->add_service(kFtms)->add(kBikeData, {"notify"});
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, FilterTexts{{kFtms.to_string(), kBikeData.to_string()}})));
  const auto second_link = h.link_id(kDeviceA);
  ASSERT_NE(first_link, second_link);

  first->connected_gate->push(false);  // the replaced entry's link reads as lost
  // Gives the old watcher time to act on its late answer, by wrongly removing the new entry or by
  // polling its handle again.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.page->events("dropout").empty());
  EXPECT_EQ(h.link_id(kDeviceA), second_link);
  EXPECT_EQ(h.logs.count(std::string("Device dropout: ") + kDeviceA), 0);
  // Still one call: the old watcher stopped after its late answer instead of going on polling.
  EXPECT_EQ(first->is_connected_calls, 1);
  EXPECT_GE(second->is_connected_calls, 2);  // the newer entry is watched

  // The newer entry's lost link is reported once.
  second->connected = false;
  ASSERT_TRUE(h.page->wait_for_events("dropout", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.page->events("dropout"), (std::vector<Event>{{"dropout", kDropoutA}}));
  EXPECT_FALSE(h.is_connected_entry(kDeviceA));
  first->close_streams();
}

TEST(Disconnect, RemovesTheEntryStopsForwardersFirstAndAsksBlueZ) {
  Harness h;
  auto device = notifying_device(h, kDeviceA);
  ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
  // Without this starting count, finding no subscriptions after the disconnect would prove
  // nothing.
  ASSERT_EQ(device->live_subscriptions(), 1);
  // Keeps the fake's disconnect request open long enough for stopped forwarders to release their
  // subscriptions before it ends. If they were stopped only after the request, the count taken
  // there would still be 1.
  device->disconnect_delay = 150ms;
  h.run(disconnect(h.state, kDeviceA));
  EXPECT_EQ(device->disconnect_calls, 1);
  EXPECT_FALSE(h.is_connected_entry(kDeviceA));
  // The forwarders were told to stop before BlueZ was asked, so they were gone by the end of the request.
  EXPECT_EQ(device->live_subscriptions_after_disconnect, 0);
  EXPECT_EQ(h.logs.count(std::string("Disconnected from ") + kDeviceA), 1);

  // A second disconnect, or one of an id in another letter case, does nothing at all.
  h.logs.clear();
  h.run(disconnect(h.state, kDeviceA));
  // Device ids are matched as exact text, unlike UUIDs, which are parsed first.
  h.run(disconnect(h.state, "aa:bb:cc:dd:ee:01"));
  EXPECT_EQ(device->disconnect_calls, 1);
  EXPECT_TRUE(h.logs.lines().empty());
}

TEST(Disconnect, AnUnknownIdTouchesNothing) {
  Harness h;
  h.run(disconnect(h.state, kDeviceA));
  EXPECT_TRUE(h.logs.lines().empty());
  // The missing entry is noticed before the bus is needed, so not even a connection is opened.
  EXPECT_EQ(h.world->connections_opened, 0);
}

TEST(Disconnect, RefusalAndSilenceAreLoggedAndTheEntryIsGoneAnyway) {
  {
    Harness h;
    auto device = notifying_device(h, kDeviceA);
    ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
    device->disconnect_error = ble::Error::from_reply("org.bluez.Error.Failed", "Not connected");
    h.run(disconnect(h.state, kDeviceA));
    EXPECT_FALSE(h.is_connected_entry(kDeviceA));
    // The order matters: the refusal is logged as a warning, and the closing line still follows
    // because the entry is removed whatever BlueZ answers.
    EXPECT_EQ(h.logs.bluetooth(), (std::vector<std::string>{
                                      "INFO Connected to Some(\"Bike\")",
                                      "WARN Failed to disconnect: error: Bluetooth operation failed: Not connected",
                                      std::string("INFO Disconnected from ") + kDeviceA,
                                  }));
  }
  {
    Timings timings = fast_timings();
    // The fake will not answer in time, so this limit is what ends the wait.
    timings.disconnect_limit = 1s;
    Harness h(timings);
    auto device = notifying_device(h, kDeviceA);
    ASSERT_TRUE(h.run(connect(h.state, kDeviceA, std::nullopt)));
    device->disconnect_delay = kForever;
    const auto begin = rt::Clock::now();
    h.run(disconnect(h.state, kDeviceA));
    const double elapsed = seconds_between(begin, rt::Clock::now());
    // The lower bound allows 10 ms of timing slack below the 1 s limit, and the upper one leaves
    // room for a busy machine while still catching a wait without a limit.
    EXPECT_GE(elapsed, 0.99);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(h.logs.count("Disconnect timed out after 1s"), 1);
    EXPECT_EQ(h.logs.count(std::string("Disconnected from ") + kDeviceA), 1);
  }
}

}  // namespace
}  // namespace velocanto::testing
