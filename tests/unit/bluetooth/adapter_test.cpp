/*
 * Runs get_adapter against a fake Bluetooth world and checks which adapter is picked, how long the
 * wait for power lasts, which error text comes back and what stays in the shared state. The
 * acquisition tests build a Harness, set fields of h.world, run the coroutine to its end with
 * h.run or in the background with h.start and Harness::wait, and then read the world's counters.
 * Success leaves the adapter in h.state->adapter for later callers, while a failed or aborted
 * attempt must leave no live connection. The world is set up before the task starts, except where
 * a test changes it in the middle of a wait.
 */
#include <thread>

#include "harness.hpp"

namespace velocanto::testing {
namespace {

using bluetooth::get_adapter;

TEST(Timings, DefaultsAreTheProgramsLimits) {
  // The plain defaults are checked here because the timed tests below run with shortened limits
  // and would not notice a change to these.
  const Timings timings;
  EXPECT_EQ(timings.power_wait, 3s);
  EXPECT_EQ(timings.scan_limit, 30s);
  EXPECT_EQ(timings.characteristics_retry_pause, 2s);
  EXPECT_EQ(timings.characteristics_attempts, 10);
  EXPECT_EQ(timings.dropout_poll, 2s);
  EXPECT_EQ(timings.disconnect_limit, 5s);
}

struct ChoiceCase {
  std::vector<std::string> names;
  std::string chosen;
};

TEST(AdapterChoice, Hci0WinsElseTheBytewiseSmallestName) {
  // Names stand in the order the world lists them, and pairs appear both ways round to show that
  // the order does not matter. The comparison is by bytes, not by number: "hci10" comes before
  // "hci2" because '1' is less than '2' at the fourth character.
  const std::vector<ChoiceCase> cases{
      {{"hci1", "hci0"}, "hci0"},   {{"hci0", "hci1"}, "hci0"},   {{"hci2", "hci1"}, "hci1"},
      {{"hci2", "hci10"}, "hci10"}, {{"hci10", "hci2"}, "hci10"}, {{"hci3"}, "hci3"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.world->adapter_names = c.names;
    auto adapter = h.run(get_adapter(h.state));
    ASSERT_TRUE(adapter) << adapter.error();
    EXPECT_EQ((*adapter)->name(), c.chosen);
    // The choice is made from the names alone, so no other adapter is opened on the way.
    EXPECT_EQ(h.world->opened_names(), std::vector<std::string>{c.chosen});
  }
}

TEST(AdapterAcquisition, FailuresBeforeTheWaitAreNotFoundAtOnceAndKeepNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeWorld&)> setup;
  };
  const std::vector<Case> cases{
      {"no connection", [](FakeWorld& w) { w.connect_error = fake_error("no bus"); }},
      {"listing fails", [](FakeWorld& w) { w.listing_error = fake_error("no answer"); }},
      {"no adapter", [](FakeWorld& w) { w.adapter_names.clear(); }},
      {"open fails", [](FakeWorld& w) { w.open_error = fake_error("gone"); }},
  };
  Timings timings = fast_timings();
  // With a limit of 2 s, the bound of 1.0 s below tells a failure at once from a wait that ran
  // out.
  timings.power_wait = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(timings);
    h.world->powered = false;  // a wait would take the whole limit
    c.setup(*h.world);
    const auto begin = rt::Clock::now();
    auto adapter = h.run(get_adapter(h.state));
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error(), "Bluetooth adapter not found");
    EXPECT_LT(seconds_between(begin, rt::Clock::now()), 1.0);
    EXPECT_EQ(h.state->adapter.get(), nullptr);
    EXPECT_EQ(*h.world->live_connections, 0);
    // No power read took place, so each of these failures came before the power check.
    EXPECT_EQ(h.world->powered_reads, 0);
  }
}

TEST(AdapterAcquisition, PoweredAtOnceNeedsNoSubscription) {
  Harness h;
  auto adapter = h.run(get_adapter(h.state));
  ASSERT_TRUE(adapter) << adapter.error();
  // total() counts the subscriptions ever made and live() those still open. Zero here means that
  // the first power read was enough.
  EXPECT_EQ(h.world->adapter_changes.total(), 0);
  ASSERT_NE(h.state->adapter.get(), nullptr);
  EXPECT_EQ(*h.state->adapter.get(), *adapter);
  EXPECT_EQ(*h.world->live_connections, 1);

  // A set cell answers without any traffic, also once the adapter is off.
  h.world->powered = false;
  auto again = h.run(get_adapter(h.state));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *adapter);
  EXPECT_EQ(h.world->connections_opened, 1);
  // Still the one read from the first call: the second call neither checks the power again nor
  // notices that it is off.
  EXPECT_EQ(h.world->powered_reads, 1);
}

TEST(AdapterAcquisition, PowerSwitchedOnDuringTheWaitSucceedsThen) {
  Timings timings = fast_timings();
  timings.power_wait = 2s;
  Harness h(timings);
  h.world->powered = false;
  const auto begin = rt::Clock::now();
  auto pending = h.start(get_adapter(h.state));
  // Power may only come on once the subscription exists. Switched on earlier, it could be seen by
  // the first read and the wait would go untested.
  ASSERT_TRUE(eventually([&] { return h.world->adapter_changes.live() == 1; }));
  std::this_thread::sleep_until(begin + 100ms);
  h.world->power_on();
  auto adapter = Harness::wait(std::move(pending));
  const double elapsed = seconds_between(begin, rt::Clock::now());
  ASSERT_TRUE(adapter) << adapter.error();
  EXPECT_GE(elapsed, 0.09);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(h.world->adapter_changes.total(), 1);
  EXPECT_EQ(h.world->adapter_changes.live(), 0);  // the subscription ends with the wait
}

TEST(AdapterAcquisition, OtherChangesDoNotEndTheWait) {
  Timings timings = fast_timings();
  timings.power_wait = 2s;
  Harness h(timings);
  h.world->powered = false;
  auto pending = h.start(get_adapter(h.state));
  ASSERT_TRUE(eventually([&] { return h.world->adapter_changes.live() == 1; }));
  // None of these says that the power came on: the first has the right property but false, the
  // second is true for another property, and the third carries no value.
  h.world->adapter_changes.push(ble::AdapterChange{"Powered", false});
  h.world->adapter_changes.push(ble::AdapterChange{"Discovering", true});
  h.world->adapter_changes.push(ble::AdapterChange{"Alias", std::nullopt});
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  h.world->power_on();
  auto adapter = Harness::wait(std::move(pending));
  EXPECT_TRUE(adapter) << adapter.error();
}

TEST(AdapterAcquisition, StaysOffIsTurnedOffAfterTheLimitAndTheNextCommandTriesAgain) {
  Harness h;
  h.world->powered = false;
  const auto begin = rt::Clock::now();
  auto adapter = h.run(get_adapter(h.state));
  const double elapsed = seconds_between(begin, rt::Clock::now());
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error(), "Bluetooth is turned off");
  // The lower bound shows that the shortened limit was waited out in full, and the upper one that
  // the 3 s default was not in use.
  EXPECT_GE(elapsed, 0.29);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(h.state->adapter.get(), nullptr);
  EXPECT_EQ(*h.world->live_connections, 0);
  EXPECT_EQ(h.world->adapter_changes.live(), 0);

  h.world->powered = true;
  auto second = h.run(get_adapter(h.state));
  ASSERT_TRUE(second) << second.error();
  // The failed attempt kept nothing to build on, so the second one opens its own connection and
  // adapter.
  EXPECT_EQ(h.world->connections_opened, 2);
  EXPECT_EQ(h.world->opened_names().size(), 2u);
}

TEST(AdapterAcquisition, UnansweredPowerReadIsTurnedOff) {
  Harness h;
  // The limit covers the power read itself, not just the wait for a change, so a read without an
  // answer ends the same way as an adapter that stays off.
  h.world->powered_delay = kForever;
  const auto begin = rt::Clock::now();
  auto adapter = h.run(get_adapter(h.state));
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error(), "Bluetooth is turned off");
  EXPECT_LT(seconds_between(begin, rt::Clock::now()), 1.0);
  EXPECT_EQ(*h.world->live_connections, 0);
}

TEST(AdapterAcquisition, ClientFailuresDuringTheWaitPassTheirTextOn) {
  {
    Harness h;
    // The error name picks the leading part of the text and the reply's message is added at its
    // end. This is not reported as "turned off", since the read did answer.
    h.world->powered_error = ble::Error::from_reply("org.bluez.Error.NotReady", "Resource Not Ready");
    auto adapter = h.run(get_adapter(h.state));
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error(), "not ready: Bluetooth device not ready: Resource Not Ready");
    EXPECT_EQ(*h.world->live_connections, 0);
  }
  {
    Harness h;
    // Power has to be off here, because an adapter that is already on never gets as far as
    // subscribing.
    h.world->powered = false;
    h.world->subscribe_error = ble::Error::lost_connection();
    auto adapter = h.run(get_adapter(h.state));
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error(), "error: internal error: lost connection to D-Bus");
  }
}

TEST(AdapterAcquisition, AdapterRemovedDuringTheWaitEndsItAtOnce) {
  Timings timings = fast_timings();
  timings.power_wait = 2s;
  Harness h(timings);
  h.world->powered = false;
  auto pending = h.start(get_adapter(h.state));
  ASSERT_TRUE(eventually([&] { return h.world->adapter_changes.live() == 1; }));
  const auto removed = rt::Clock::now();
  h.world->adapter_changes.close_all();
  auto adapter = Harness::wait(std::move(pending));
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error(), "an internal error has occured: adapter event stream closed unexpectedly");
  // Checked against the literal and against the error's own text, so a change on either side shows
  // up.
  EXPECT_EQ(adapter.error(), ble::Error::adapter_stream_closed().text());
  EXPECT_LT(seconds_between(removed, rt::Clock::now()), 1.0);
  EXPECT_EQ(*h.world->live_connections, 0);
}

TEST(AdapterAcquisition, ConcurrentCallersShareOneConnection) {
  Harness h;
  // The slow answer keeps the first attempt under way while the second call arrives, so the two
  // really overlap.
  h.world->powered_delay = 50ms;
  auto first = h.start(get_adapter(h.state));
  auto second = h.start(get_adapter(h.state));
  auto a = Harness::wait(std::move(first));
  auto b = Harness::wait(std::move(second));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(h.world->connections_opened, 1);
}

TEST(AdapterAcquisition, ConcurrentCallersWithTheAdapterOffEachWaitInTurn) {
  Harness h;
  h.world->powered = false;
  const auto begin = rt::Clock::now();
  auto first = h.start(get_adapter(h.state));
  // The head start makes the first caller the one whose attempt is running when the second asks.
  std::this_thread::sleep_for(20ms);
  const auto second_asked = rt::Clock::now();
  auto second = h.start(get_adapter(h.state));
  auto a = Harness::wait(std::move(first));
  const double first_done = seconds_between(begin, rt::Clock::now());
  auto b = Harness::wait(std::move(second));
  const double second_done = seconds_between(second_asked, rt::Clock::now());
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Bluetooth is turned off");
  // With a limit of about 0.3 s, the first attempt ends near 0.3 s and the second near 0.6 s.
  // Measured from its own start at 0.02 s, the second takes about 0.58 s, just above the lower
  // bound of 0.55.
  EXPECT_LT(first_done, 0.5);
  // The second waits for the first attempt, then makes its own: about two limits after it asked.
  EXPECT_GE(second_done, 0.55);
  EXPECT_LT(second_done, 1.5);
  EXPECT_EQ(h.world->connections_opened, 2);
  EXPECT_EQ(*h.world->live_connections, 0);
}

TEST(AdapterAcquisition, AnAbortedAttemptKeepsNothingAndTheNextCallerTries) {
  Timings timings = fast_timings();
  // Longer than the 5 s that eventually() waits by default, so the task can finish in time only
  // through the abort.
  timings.power_wait = 10s;
  Harness h(timings);
  h.world->powered = false;
  // The state is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures live in the lambda object, which is gone after this statement.
  auto attempt =
      h.handle().spawn([](AppStatePtr state) -> rt::Task<void> { (void)co_await get_adapter(state); }(h.state));
  std::this_thread::sleep_for(50ms);
  attempt.abort();
  EXPECT_TRUE(eventually([&] { return attempt.is_finished(); }));
  EXPECT_EQ(*h.world->live_connections, 0);
  EXPECT_EQ(h.world->adapter_changes.live(), 0);

  h.world->powered = true;
  // This would hang or fail if the aborted attempt still held its turn among the callers.
  auto adapter = h.run(get_adapter(h.state));
  ASSERT_TRUE(adapter) << adapter.error();
  EXPECT_EQ(h.world->connections_opened, 2);
}

}  // namespace
}  // namespace velocanto::testing
