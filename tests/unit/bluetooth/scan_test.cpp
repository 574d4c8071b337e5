/*
 * Covers a scan from its filter texts to its end. The texts are parsed into UUIDs, start_scan puts
 * a background task into the scan slot, and that task reports devices from the fake world to the
 * page while filling the discovered table. A scan can end by itself, with a log line, or be
 * aborted by a newer scan or a stop, without one. Since start_scan returns before the task has
 * done its work, the tests wait on logs, events or stream counts. The table and the slot each have
 * a mutex, which the tests take before reading them.
 */
#include <thread>

#include "harness.hpp"

namespace velocanto::testing {
namespace {

using bluetooth::FilterTexts;
using bluetooth::parse_filter_uuids;
using bluetooth::start_scan;
using bluetooth::stop_scan_task;

constexpr const char* kScanningDefault = "Scanning for [00001826-0000-1000-8000-00805f9b34fb]";

// The name is inserted as ready JSON, so the caller supplies the quotes itself: "\"Bike A\""
// becomes a string, while "null" becomes a JSON null.
std::string discovered_payload(const std::string& id, const std::string& name_json) {
  return "{\"deviceId\":\"" + id + "\",\"deviceName\":" + name_json + "}";
}

// Builds the successful kind of scan item. An item can hold an error instead, as the test with
// unreadable UUIDs shows.
ble::ScanItem item(const FakePeripheralPtr& peripheral) { return ble::ScanItem(ble::PeripheralPtr(peripheral)); }

// Counts the lines written when a scan ends by itself. Tests that abort a scan expect 0 here.
int scan_end_lines(const CaptureLogger& logs) {
  int ends = 0;
  for (const auto& line : logs.lines()) {
    // The failure line carries a varying error text, so only its start is compared; rfind with
    // position 0 can match nowhere else.
    if (line.message == "Scan ended" || line.message == "Scan timed out" || line.message.rfind("Scan failed: ", 0) == 0)
      ++ends;
  }
  return ends;
}

TEST(ScanFilter, ParsesValidEntriesAndWarnsOncePerBadOne) {
  Harness h;
  // Five texts give three UUIDs and two warnings: the short "180d" and the empty text are refused,
  // while upper case and braces are accepted. The first and fourth texts are the same UUID and
  // both stay, in their given order.
  const FilterTexts texts{{"0000180D-0000-1000-8000-00805F9B34FB", "180d", "{00001826-0000-1000-8000-00805f9b34fb}",
                           "0000180d-0000-1000-8000-00805f9b34fb", ""}};
  auto uuids = parse_filter_uuids(texts);
  ASSERT_TRUE(uuids);
  EXPECT_EQ(*uuids, (std::vector<ble::Uuid>{kHeartRate, kFtms, kHeartRate}));
  EXPECT_EQ(h.logs.bluetooth(), (std::vector<std::string>{
                                    "WARN Ignoring filter entry: Invalid UUID 180d: invalid length: found 4",
                                    "WARN Ignoring filter entry: Invalid UUID : invalid length: found 0",
                                }));
}

TEST(ScanFilter, NothingUsableGivesNoFilter) {
  Harness h;
  EXPECT_FALSE(parse_filter_uuids(std::nullopt));
  EXPECT_FALSE(parse_filter_uuids(FilterTexts{std::vector<std::string>{}}));
  EXPECT_FALSE(parse_filter_uuids(FilterTexts{{"180d", "not a uuid"}}));
  // Just one of the three calls had a bad entry to warn about. A missing list and an empty list
  // are silent, and all three return no filter rather than an empty one.
  EXPECT_EQ(h.logs.count("Ignoring filter entry: Invalid UUID 180d: invalid length: found 4"), 1);
}

TEST(StartScan, WithoutUsableEntriesScansForTheFitnessMachineService) {
  struct Case {
    FilterTexts texts;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {FilterTexts{std::vector<std::string>{}}, {}},
      {FilterTexts{{"180d", "xyz"}},
       {"WARN Ignoring filter entry: Invalid UUID 180d: invalid length: found 4",
        "WARN Ignoring filter entry: Invalid UUID xyz: invalid character: found `x` at 0"}},
  };
  // Each case gets its own harness, so that log lines and recorded filters do not add up across
  // cases.
  for (const auto& c : cases) {
    Harness h;
    auto started = h.run(start_scan(h.state, c.texts));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(h.logs.wait_for(kScanningDefault));
    // Logging the filter and handing it to the adapter are separate steps of the scan task, so
    // seeing the line does not prove that the second has happened.
    ASSERT_TRUE(eventually([&] { return !h.world->scan_filters().empty(); }));
    ASSERT_EQ(h.world->scan_filters().size(), 1u);
    EXPECT_EQ(h.world->scan_filters()[0], std::vector<ble::Uuid>{kFtms});
    // Warnings come before the scanning line because the texts are parsed before the scan
    // announces its filter.
    auto expected = c.warnings;
    expected.push_back(std::string("INFO ") + kScanningDefault);
    EXPECT_EQ(h.logs.bluetooth(), expected);
  }
}

TEST(StartScan, LogsTheFilterInLowerCaseWithDuplicates) {
  Harness h;
  // Three spellings are mixed here: hyphenated upper case, the urn:uuid prefix and 32 bare digits.
  // The log shows the parsed values, so all come out in one form, and the repeated UUID appears
  // twice.
  auto started = h.run(start_scan(
      h.state, FilterTexts{{"0000180D-0000-1000-8000-00805F9B34FB", "urn:uuid:0000180d-0000-1000-8000-00805f9b34fb",
                            "0000180f00001000800000805f9b34fb"}}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(
      h.logs.wait_for("Scanning for [0000180d-0000-1000-8000-00805f9b34fb, 0000180d-0000-1000-8000-00805f9b34fb, "
                      "0000180f-0000-1000-8000-00805f9b34fb]"));
  ASSERT_TRUE(eventually([&] { return !h.world->scan_filters().empty(); }));
  EXPECT_EQ(h.world->scan_filters().at(0), (std::vector<ble::Uuid>{kHeartRate, kHeartRate, kBattery}));
}

TEST(ScanRoutine, ReportsKnownDevicesThenAddedOnesOncePerScan) {
  Harness h;
  auto a = h.world->add_peripheral(kDeviceA);
  auto b = h.world->add_peripheral(kDeviceB);
  auto c = h.world->add_peripheral(kDeviceC);
  a->alias_result = std::string("Bike A");
  b->alias_result = std::string("Bike B");
  c->alias_result = std::string("Bike C");
  // These are devices known before the scan starts, whereas scan_items delivers those announced
  // while it runs.
  h.world->known_devices = {item(a), item(b)};

  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  // Seeing both known devices first shows that the scan is running and fixes their place ahead of
  // anything pushed below.
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 2));
  h.world->scan_items.push(item(a));  // known and announced again: no second event
  // One bad item must not end the scan: the device pushed after it still has to arrive.
  h.world->scan_items.push(ble::ScanItem(unexpected(fake_error("unreadable UUIDs"))));
  h.world->scan_items.push(item(c));
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 3));
  // Allows time for an unwanted fourth event, such as a repeat for the first device.
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(h.page->events(), (std::vector<Event>{
                                  {"deviceDiscovered", discovered_payload(kDeviceA, "\"Bike A\"")},
                                  {"deviceDiscovered", discovered_payload(kDeviceB, "\"Bike B\"")},
                                  {"deviceDiscovered", discovered_payload(kDeviceC, "\"Bike C\"")},
                              }));
  // The device came up twice but its name was read once, so a repeat is dropped before the alias
  // is asked for.
  EXPECT_EQ(a->alias_reads, 1);
  {
    // The inner scope releases the mutex before the next scan starts, since that scan needs it to
    // write the same table.
    std::lock_guard lock(h.state->devices.mutex);
    const auto& discovered = h.state->devices.value.discovered;
    ASSERT_EQ(discovered.size(), 3u);
    EXPECT_EQ(discovered.at(kDeviceC).name, "Bike C");
    EXPECT_EQ(discovered.at(kDeviceC).address, c->address());
  }
  // A new scan reports every device afresh and overwrites the stored name, also with an absent one.
  a->alias_result = unexpected(fake_error("no alias"));
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  // Three earlier events plus the two known devices make five. The third device came only through
  // the stream and is not announced again, so index 3 below is the first event of the new scan.
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 5));
  auto events = h.page->events();
  EXPECT_EQ(events[3], (Event{"deviceDiscovered", discovered_payload(kDeviceA, "null")}));
  // The lock is declared after the harness and therefore released before the harness is torn down.
  std::lock_guard lock(h.state->devices.mutex);
  EXPECT_EQ(h.state->devices.value.discovered.at(kDeviceA).name, std::nullopt);
}

TEST(ScanRoutine, EmptyAliasIsAnEmptyStringAndAnUnreadableOneIsNull) {
  Harness h;
  auto a = h.world->add_peripheral(kDeviceA);
  auto b = h.world->add_peripheral(kDeviceB);
  // An empty name and an unreadable one must stay distinct in both places: "" against null in the
  // event, and an empty string against nullopt in the table.
  a->alias_result = std::string("");
  b->alias_result = unexpected(fake_error("timeout"));
  h.world->known_devices = {item(a), item(b)};
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 2));
  EXPECT_EQ(h.page->events(), (std::vector<Event>{
                                  {"deviceDiscovered", discovered_payload(kDeviceA, "\"\"")},
                                  {"deviceDiscovered", discovered_payload(kDeviceB, "null")},
                              }));
  std::lock_guard lock(h.state->devices.mutex);
  EXPECT_EQ(h.state->devices.value.discovered.at(kDeviceA).name, std::optional<std::string>(""));
  EXPECT_EQ(h.state->devices.value.discovered.at(kDeviceB).name, std::nullopt);
}

TEST(ScanRoutine, TheTableIsWrittenAndUnlockedBeforeTheEvent) {
  Harness h;
  auto a = h.world->add_peripheral(kDeviceA);
  h.world->known_devices = {item(a)};
  // The callback runs while the scan task sends, hence the atomic. The count also proves that the
  // checks ran at all, since a callback that was not called would fail nothing.
  std::atomic<int> checked{0};
  h.page->on_send([&](const std::string&) {
    // try_lock: a lock still held while emitting would show here instead of hanging the test.
    ASSERT_TRUE(h.state->devices.mutex.try_lock());
    // The entry has to be there before the page hears of the device, so that a page reacting at
    // once can find it.
    EXPECT_TRUE(h.state->devices.value.discovered.contains(kDeviceA));
    h.state->devices.mutex.unlock();
    ++checked;
  });
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 1));
  EXPECT_EQ(checked, 1);
  // The callback refers to the local counter, which is destroyed before the harness, so it is
  // removed while both still exist.
  h.page->on_send(nullptr);
}

TEST(ScanRoutine, EndOfTheDeviceStreamEndsTheScan) {
  Harness h;
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.logs.wait_for(kScanningDefault));
  h.world->scan_items.close_all();
  ASSERT_TRUE(h.logs.wait_for("Scan ended"));
  // Checked without waiting: the stream must already be released when the closing line is logged.
  EXPECT_EQ(h.world->scan_items.live(), 0);
}

TEST(ScanRoutine, RefusedDiscoveryFailsTheScanAtOnce) {
  Harness h;
  auto a = h.world->add_peripheral(kDeviceA);
  h.world->known_devices = {item(a)};
  h.world->scan_error = ble::Error::from_reply("org.bluez.Error.NotReady", "Resource Not Ready");
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));  // the page already has its reply
  ASSERT_TRUE(h.logs.wait_for("Scan failed: not ready: Bluetooth device not ready: Resource Not Ready"));
  // The known device is not reported either, so discovery has to start successfully before
  // anything reaches the page or the table.
  EXPECT_TRUE(h.page->events().empty());
  std::lock_guard lock(h.state->devices.mutex);
  EXPECT_TRUE(h.state->devices.value.discovered.empty());
}

TEST(ScanRoutine, TheScanLimitEndsTheScanAndItsDiscovery) {
  Timings timings = fast_timings();
  timings.scan_limit = 150ms;
  Harness h(timings);
  const auto begin = rt::Clock::now();
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.logs.wait_for("Scan timed out"));
  const double elapsed = seconds_between(begin, rt::Clock::now());
  // Allows 10 ms of slack below the 150 ms limit, with a wide upper bound for slow machines.
  EXPECT_GE(elapsed, 0.14);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(h.world->scan_items.live(), 0);
  EXPECT_EQ(h.logs.bluetooth(),
            (std::vector<std::string>{std::string("INFO ") + kScanningDefault, "INFO Scan timed out"}));
}

TEST(ScanControl, ANewScanAbortsTheOldOneSilently) {
  Harness h;
  auto a = h.world->add_peripheral(kDeviceA);
  h.world->known_devices = {item(a)};
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 1));
  // A different filter is used so that the default scanning line can be counted for the first scan
  // alone.
  ASSERT_TRUE(h.run(start_scan(h.state, FilterTexts{{"0000180d-0000-1000-8000-00805f9b34fb"}})));
  ASSERT_TRUE(h.page->wait_for_events("deviceDiscovered", 2));
  // An aborted task releases its stream in its own time, so the count may briefly be 2. A total of
  // 2 with one live shows that both scans really ran.
  EXPECT_TRUE(eventually([&] { return h.world->scan_items.live() == 1; }));
  EXPECT_EQ(h.world->scan_items.total(), 2);
  EXPECT_EQ(scan_end_lines(h.logs), 0);
  EXPECT_EQ(h.logs.count(kScanningDefault), 1);
}

TEST(ScanControl, StopTwiceIsHarmlessAndSilent) {
  Harness h;
  stop_scan_task(*h.state);  // nothing running
  ASSERT_TRUE(h.run(start_scan(h.state, std::nullopt)));
  ASSERT_TRUE(h.logs.wait_for(kScanningDefault));
  stop_scan_task(*h.state);
  stop_scan_task(*h.state);
  EXPECT_TRUE(eventually([&] { return h.world->scan_items.live() == 0; }));
  EXPECT_EQ(scan_end_lines(h.logs), 0);
  std::lock_guard lock(h.state->scan_task.mutex);
  // Stopping empties the slot; it does not leave a finished handle behind.
  EXPECT_FALSE(h.state->scan_task.value.has_value());
}

TEST(ScanControl, AdapterFailureLeavesTheRunningScanAlone) {
  Harness h;
  // The adapter check fails, and it has to come before the old scan is aborted. In the other order
  // a failed start would cost the user the scan that was running.
  h.world->powered = false;
  // A scan task already in the slot (as one started before the adapter went missing).
  auto running = h.handle().spawn([]() -> rt::Task<void> { co_await rt::sleep(10s); }());
  {
    std::lock_guard lock(h.state->scan_task.mutex);
    // The slot gets a copy of the handle for the same task, so the local one can still tell
    // whether that task was aborted.
    h.state->scan_task.value = running;
  }
  auto started = h.run(start_scan(h.state, std::nullopt));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Bluetooth is turned off");
  // An abort may take a moment to show, so the task is given time before it is checked as
  // unfinished.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(running.is_finished());
  {
    std::lock_guard lock(h.state->scan_task.mutex);
    EXPECT_TRUE(h.state->scan_task.value.has_value());
  }
  EXPECT_EQ(h.logs.count(kScanningDefault), 0);
  running.abort();
}

TEST(ScanControl, OverlappingStartsLeaveExactlyOneScan) {
  Harness h;
  // Fetching the adapter beforehand keeps its first setup out of the rounds, which are about two
  // starts competing for the slot.
  ASSERT_TRUE(h.run(bluetooth::get_adapter(h.state)));
  // Twenty rounds of two starts make 40 scans, of which 39 must end up aborted, whichever start of
  // a pair comes last.
  for (int round = 0; round < 20; ++round) {
    auto first = h.start(start_scan(h.state, std::nullopt));
    auto second = h.start(start_scan(h.state, std::nullopt));
    ASSERT_TRUE(Harness::wait(std::move(first)));
    ASSERT_TRUE(Harness::wait(std::move(second)));
  }
  EXPECT_TRUE(eventually([&] { return h.world->scan_items.live() == 1; }));
  // The live count could pass through 1 while scans are still starting or stopping, so it is read
  // again after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.world->scan_items.live(), 1);
  EXPECT_EQ(scan_end_lines(h.logs), 0);
  std::lock_guard lock(h.state->scan_task.mutex);
  ASSERT_TRUE(h.state->scan_task.value.has_value());
  EXPECT_FALSE(h.state->scan_task.value->is_finished());
}

TEST(ScanControl, AScanAbortedBeforeItRunsLogsNothing) {
  Harness h(fast_timings(), 1);
  ASSERT_TRUE(h.run(bluetooth::get_adapter(h.state)));
  // The one worker is busy while the scan task is started and aborted from this thread.
  std::promise<void> release;
  // The wait blocks the thread itself instead of suspending the coroutine, so the only worker can
  // run nothing else. The future is a parameter, not a capture: parameters live in the coroutine's
  // frame, while captures would vanish with the temporary lambda.
  auto busy = h.handle().spawn([](std::shared_future<void> go) -> rt::Task<void> {
    go.wait();
    co_return;
  }(release.get_future().share()));
  auto scan = h.handle().spawn(bluetooth::run_scan({kFtms}, h.state));
  // The worker is still blocked, so the abort is certain to arrive before the first step of
  // run_scan.
  scan.abort();
  release.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(scan.is_finished());
  EXPECT_TRUE(h.logs.bluetooth().empty());
  // No stream was ever opened, so the task did not merely stop early: its body did not begin.
  EXPECT_EQ(h.world->scan_items.total(), 0);
}

}  // namespace
}  // namespace velocanto::testing
