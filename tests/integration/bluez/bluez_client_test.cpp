// The BlueZ client over a real bus against the fake BlueZ: the messages it sends, what it makes of the replies and
// signals, and how it behaves when BlueZ or the bus misbehave.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

#include "bluez/bluez_client.hpp"
#include "fake_env.hpp"
#include "runtime/time.hpp"

namespace velocanto {
namespace {

using namespace std::chrono_literals;
using testing::FakeBluez;
using testing::json;
using testing::run;

// The "fitness" fake starts with this device and the next one on hci0; tests use both without
// adding them. Where a test expects both, the bike comes first, because it is listed first.
constexpr ble::Address kBikeAddress{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01};
constexpr ble::Address kHeartRateAddress{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x02};
// from_short widens the 16-bit number into the Bluetooth base UUID, giving
// 00001826-0000-1000-8000-00805f9b34fb. The bike lists this service and the heart-rate sensor does
// not, so a scan filtered on it tells the two apart.
const ble::Uuid kFitnessMachine = ble::Uuid::from_short(0x1826);

// Lets a test compare a failure with one exact string. A success becomes "(success)", so an
// unexpected success shows up as a plain mismatch and error() is not called on a result that holds
// none.
template <class T>
std::string error_text(const ble::Result<T>& result) {
  return result ? std::string("(success)") : result.error().text();
}

std::string uuid_text(std::uint16_t value) { return ble::Uuid::from_short(value).to_string(); }

// Gives each test its own fake and its own runtime, so recorded calls, faults and discovery state
// do not carry over from one test to the next.
class BluezClient : public ::testing::Test {
 protected:
  // The fake is made here and not by a member initializer, so that a derived fixture can override
  // this and start one with other limits.
  void SetUp() override { fake_ = std::make_unique<FakeBluez>("fitness"); }

  // Every call makes a connection of its own: a test that opens twice has two clients on the same
  // bus. A failure is thrown with its text, since this helper returns a value and has no other way
  // to stop the test.
  ble::ClientPtr open(bluez::ClientOptions options = {}) {
    auto client = run(rt_, bluez::system_bus_connector(rt_, options)());
    if (!client) throw std::runtime_error("open failed: " + client.error().text());
    return *client;
  }

  // The result is used unchecked, so this is for tests where hci0 is there to be opened.
  ble::AdapterPtr hci0(const ble::ClientPtr& client) { return *run(rt_, client->open_adapter("hci0")); }

  // Getting a peripheral does not require BlueZ to know the address: for an unknown one this still
  // succeeds, and the first real call on it reports "not found".
  ble::PeripheralPtr device(const ble::AdapterPtr& adapter, const ble::Address& address) {
    return *run(rt_, adapter->device(address));
  }

  // The next stream item, or none when nothing arrives within `limit`; an ended stream gives an empty optional
  // inside.
  template <class T>
  std::optional<std::optional<T>> next(ble::Stream<T>& stream, std::chrono::milliseconds limit = 3000ms) {
    // Two kinds of empty must be kept apart. EXPECT_FALSE(next(s, 300ms)) asserts silence on an
    // open stream, while a set outer value with an empty inner one asserts the end. A scan adds a
    // third layer, as its items are results: in ***item the stars strip arrival, end of stream and
    // read error in turn.
    return run(rt_, rt::with_timeout(limit, stream.next()));
  }

  // True when the stream ends within a few items, each handed to `seen`.
  template <class T>
  bool drains(ble::Stream<T>& stream, const std::type_identity_t<std::function<void(const T&)>>& seen = {}) {
    // Ten items bound the loop, so a stream that never ends cannot hang the test. The callback
    // parameter is wrapped in type_identity_t, which keeps it out of template deduction: T comes
    // from the stream alone and a bare lambda can be passed.
    for (int i = 0; i < 10; ++i) {
      auto item = next(stream);
      // Silence for the whole waiting time is a failure, not an end.
      if (!item) return false;
      if (!*item) return true;
      if (seen) seen(**item);
    }
    return false;
  }

  // Connects the bike and returns its characteristics by UUID.
  std::map<ble::Uuid, ble::CharacteristicPtr> connect_bike(const ble::PeripheralPtr& bike) {
    // The connection has to come first, as the services can be listed only once BlueZ has resolved
    // them. The checks are EXPECT because ASSERT needs a function returning void.
    EXPECT_TRUE(run(rt_, bike->connect()));
    auto services = run(rt_, bike->discover_services());
    EXPECT_TRUE(services) << error_text(services);
    std::map<ble::Uuid, ble::CharacteristicPtr> out;
    // The characteristics of all services go into one flat map, so of two with the same UUID only
    // the last would remain. The bike's are all different.
    for (const auto& service : *services) {
      auto characteristics = run(rt_, service->characteristics());
      for (const auto& characteristic : *characteristics) out[*run(rt_, characteristic->uuid())] = characteristic;
    }
    return out;
  }

  // Order matters here: rt_ is taken from runtime_ and must be declared after it. Members are
  // destroyed in reverse, so the fake goes away while the runtime still exists.
  rt::Runtime runtime_{4, 2};
  rt::Handle rt_ = runtime_.handle();
  std::unique_ptr<FakeBluez> fake_;
};

TEST_F(BluezClient, AdaptersAreTheDirectChildrenOfOrgBluezInBluezOrder) {
  // hci10 is added before hci1 on purpose. Sorted names would give hci0, hci1, hci10, so the
  // expected hci0, hci10, hci1 shows that the client keeps the order of the reply.
  fake_->add_adapter("hci10", true);
  fake_->add_adapter("hci1", false);
  // A device path lies below its adapter's, two levels under /org/bluez. It must not turn up among
  // the adapter names.
  fake_->add_device("hci1", "AA:BB:CC:DD:EE:01", {{"alias", "below an adapter"}});
  auto client = open();
  auto names = run(rt_, client->adapter_names());
  ASSERT_TRUE(names) << error_text(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"hci0", "hci10", "hci1"}));
  // One listing of the whole object tree from the root path answers the question; there is no call
  // per adapter.
  const auto calls = fake_->calls_of("GetManagedObjects");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/");

  // No adapter at all.
  fake_->remove_adapter("hci0");
  fake_->remove_adapter("hci10");
  fake_->remove_adapter("hci1");
  // The same client is asked again and sees the removals, so the names are not remembered from the
  // first call. An empty list is a success, not an error.
  names = run(rt_, client->adapter_names());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(BluezClient, PoweredAndPropertyChangesUntilTheAdapterIsRemoved) {
  fake_->add_adapter("hci1", true);
  auto client = open();
  auto adapter = hci0(client);
  EXPECT_EQ(adapter->name(), "hci0");
  EXPECT_EQ(*run(rt_, adapter->powered()), true);

  // The subscription is made before the first change, so that change cannot slip by unseen.
  auto stream = std::move(*run(rt_, adapter->property_changes()));
  fake_->set_powered("hci1", false);  // another adapter: not in this stream
  fake_->set_powered("hci0", false);
  // Both adapters were switched off, so this item alone would not reveal a leak from hci1. A
  // leaked change would leave a second "Powered" in the stream, and the check for "Alias" further
  // down would fail on it.
  auto change = next(*stream);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->property, "Powered");
  EXPECT_EQ((*change)->value, false);
  EXPECT_EQ(*run(rt_, adapter->powered()), false);

  fake_->set_property(testing::kHci0, "org.bluez.Adapter1", "Alias", "renamed");
  change = next(*stream);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->property, "Alias");
  // Only a boolean fits in value. A change of a text property is still reported by name, with no
  // value attached.
  EXPECT_EQ((*change)->value, std::nullopt);

  fake_->set_powered("hci0", true);
  change = next(*stream);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->property, "Powered");
  EXPECT_EQ((*change)->value, true);

  fake_->remove_adapter("hci1");  // another adapter's removal does not end it
  // No item within 300 ms means that the stream is silent but open. Had it ended, next would
  // return a set outer optional and this check would fail.
  EXPECT_FALSE(next(*stream, 300ms));
  fake_->remove_adapter("hci0");
  change = next(*stream);
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change) << "the stream ends with its adapter";
}

TEST_F(BluezClient, ScanReportsKnownDevicesThenAddedOnesThatShareAFilterUuid) {
  fake_->add_adapter("hci01", true);  // "/org/bluez/hci01" is not below "/org/bluez/hci0"
  auto client = open();
  auto adapter = hci0(client);
  auto scan = run(rt_, adapter->scan({kFitnessMachine}));
  ASSERT_TRUE(scan) << error_text(scan);
  auto stream = std::move(*scan);

  // The wanted UUID is not passed on: BlueZ gets an empty UUIDs list and the client does the
  // filtering itself, by reading each device's own list.
  const auto filters = fake_->calls_of("SetDiscoveryFilter");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["path"], testing::kHci0);
  EXPECT_EQ(filters[0]["signature"], "a{sv}");
  EXPECT_EQ(filters[0]["args"][0],
            (json{{"UUIDs", json::array()}, {"Transport", "auto"}, {"DuplicateData", true}, {"Discoverable", false}}));
  EXPECT_EQ(fake_->calls_of("StartDiscovery").size(), 1u);
  EXPECT_TRUE(fake_->is_discovering("hci0"));

  auto item = next(*stream);
  ASSERT_TRUE(item && *item && **item) << "the known bike comes first";
  EXPECT_EQ((***item)->address(), kBikeAddress);

  // Three devices that must not appear come before the one that must. As the next item is the one
  // ending in 06, the others were dropped without leaving even an error item; a device with no
  // UUIDs property simply does not match.
  fake_->add_device("hci0", "C0:FF:EE:00:00:03", {{"alias", "no list"}, {"uuids", nullptr}});
  fake_->add_device("hci0", "C0:FF:EE:00:00:04", {{"alias", "other service"}, {"uuids", {"180d"}}});
  fake_->add_device("hci01", "C0:FF:EE:00:00:05", {{"alias", "other adapter"}, {"uuids", {"1826"}}});
  fake_->add_device("hci0", "C0:FF:EE:00:00:06", {{"alias", "match"}, {"uuids", {"180d", "1826"}}});
  item = next(*stream);
  ASSERT_TRUE(item && *item && **item) << (item && *item && !**item ? (**item).error().text() : "nothing");
  EXPECT_EQ(ble::address_text((***item)->address()), "C0:FF:EE:00:00:06");
  EXPECT_EQ(*run(rt_, (***item)->alias()), "match");
  // Silence after the match rules out a second report of it and a late report of the ones passed
  // over.
  EXPECT_FALSE(next(*stream, 300ms));

  // The list was read for each device of hci0 and for none elsewhere.
  std::vector<std::string> read;
  // The arguments of a property Get are the interface and then the property name, so args[1] picks
  // out the reads of the UUIDs list.
  for (const auto& call : fake_->calls_of("Get"))
    if (call["args"][1] == "UUIDs") read.push_back(call["path"]);
  // The paths are in the order in which the devices were decided. The one on hci01 is missing: its
  // path rules it out before any read is made.
  EXPECT_EQ(read, (std::vector<std::string>{testing::kBike, testing::kHeartRate, "/org/bluez/hci0/dev_C0_FF_EE_00_00_03",
                                            "/org/bluez/hci0/dev_C0_FF_EE_00_00_04",
                                            "/org/bluez/hci0/dev_C0_FF_EE_00_00_06"}));

  stream.reset();
  // Releasing the stream does not wait for BlueZ. The stop goes out in the background, so its
  // effect has to be polled for.
  EXPECT_TRUE(testing::eventually([&] { return !fake_->is_discovering("hci0"); }));
  EXPECT_EQ(fake_->calls_of("StopDiscovery").size(), 1u);
}

TEST_F(BluezClient, ScanItemsForUnreadableListsAndEmptyFilters) {
  auto client = open();
  auto adapter = hci0(client);
  // The fault hits only reads of UUIDs on this one device and has no count, so it stays in force
  // for the rest of the test.
  fake_->set_fault(testing::kHeartRate, "Get", {{"error", "org.bluez.Error.Failed"}, {"message", "boom"}, {"property", "UUIDs"}});
  {
    auto stream = std::move(*run(rt_, adapter->scan({kFitnessMachine})));
    auto item = next(*stream);
    ASSERT_TRUE(item && *item && **item);
    EXPECT_EQ((***item)->address(), kBikeAddress);
    // A list that cannot be read becomes an error item inside the stream. It neither fails the
    // scan nor hides the device silently, and the bike before it is delivered as usual.
    item = next(*stream);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(error_text(**item), "error: Bluetooth operation failed: boom");
  }
  // Forgets the reads of the first scan, so the check at the end sees only those of the second.
  // The fault on the sensor stays set, yet the sensor arrives as a device, because nothing reads
  // its list.
  fake_->clear_calls();
  {
    // An empty filter passes every device and reads no list.
    auto stream = std::move(*run(rt_, adapter->scan({})));
    std::vector<ble::Address> seen;
    for (int i = 0; i < 2; ++i) {
      auto item = next(*stream);
      ASSERT_TRUE(item && *item && **item);
      seen.push_back((***item)->address());
    }
    EXPECT_EQ(seen, (std::vector<ble::Address>{kBikeAddress, kHeartRateAddress}));
    for (const auto& call : fake_->calls_of("Get")) EXPECT_NE(call["args"][1], "UUIDs");
  }
}

TEST_F(BluezClient, ARefusedDiscoveryFailsTheScanAndHoldsNothing) {
  auto client = open();
  auto adapter = hci0(client);
  // With a count of 1 the fault is used up by the first StartDiscovery, and the second scan meets
  // a willing BlueZ.
  fake_->set_fault(testing::kHci0, "StartDiscovery",
                   {{"error", "org.bluez.Error.NotReady"}, {"message", "Resource Not Ready"}, {"count", 1}});
  auto scan = run(rt_, adapter->scan({kFitnessMachine}));
  EXPECT_EQ(error_text(scan), "not ready: Bluetooth device not ready: Resource Not Ready");
  EXPECT_FALSE(fake_->is_discovering("hci0"));
  // The next scan starts afresh.
  scan = run(rt_, adapter->scan({kFitnessMachine}));
  ASSERT_TRUE(scan) << error_text(scan);
  // One refused start and one accepted start. If the failed scan had still counted as a running
  // discovery, the second would have joined it and no further call would have been sent.
  EXPECT_EQ(fake_->calls_of("StartDiscovery").size(), 2u);
  EXPECT_TRUE(fake_->is_discovering("hci0"));
}

TEST_F(BluezClient, OverlappingScansShareOneDiscovery) {
  auto client = open();
  auto other_client = open();  // another connection to the same bus joins too
  auto adapter = hci0(client);
  auto first = std::move(*run(rt_, adapter->scan({kFitnessMachine})));
  auto second = std::move(*run(rt_, adapter->scan({kFitnessMachine})));
  // An empty filter and another client make no difference to the sharing: the calls counted below
  // remain at one each.
  auto third = std::move(*run(rt_, hci0(other_client)->scan({})));
  EXPECT_EQ(fake_->calls_of("StartDiscovery").size(), 1u);
  EXPECT_EQ(fake_->calls_of("SetDiscoveryFilter").size(), 1u);

  // The scan that started the discovery goes first, and the one from the other connection goes
  // too. The discovery belongs to whoever is left, not to its starter.
  first.reset();
  third.reset();
  // A call that must not happen cannot be polled for, so the test gives a wrong stop 300 ms to
  // show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_->calls_of("StopDiscovery").size(), 0u);
  EXPECT_TRUE(fake_->is_discovering("hci0"));
  auto item = next(*second);  // the remaining scan still delivers
  ASSERT_TRUE(item && *item && **item);

  second.reset();
  EXPECT_TRUE(testing::eventually([&] { return fake_->calls_of("StopDiscovery").size() == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return !fake_->is_discovering("hci0"); }));
}

TEST_F(BluezClient, AScanThatStartsWhileTheStopIsInFlightWaitsForIt) {
  auto client = open();
  auto adapter = hci0(client);
  // Only the first stop is slow, which opens a window of one second in which the second scan can
  // arrive.
  fake_->set_fault(testing::kHci0, "StopDiscovery", {{"delay_ms", 1000}, {"count", 1}});
  auto first = std::move(*run(rt_, adapter->scan({kFitnessMachine})));
  // The stop is answered 1 s after the fake took it, so no earlier than 1 s after this point.
  const auto started = std::chrono::steady_clock::now();
  first.reset();
  // The second scan may begin only once the fake has taken the stop. Without this wait the stop
  // might not be in flight yet, and the case under test would not arise.
  ASSERT_TRUE(testing::eventually([&] { return fake_->calls_of("StopDiscovery").size() == 1; }));
  // Had the start overtaken the stop, BlueZ would refuse it as InProgress and then stop it.
  auto second = run(rt_, adapter->scan({kFitnessMachine}));
  ASSERT_TRUE(second) << error_text(second);
  // The scan came back successfully, but not before the stop was answered, so it was held back and
  // did not merely retry or join.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_TRUE(fake_->is_discovering("hci0"));
  // The order of the calls is the real proof: the new start follows the stop, and a fresh
  // discovery sets its filter again before it starts.
  std::vector<std::string> members;
  for (const auto& call : fake_->calls()) {
    const std::string member = call["member"];
    if (member == "StartDiscovery" || member == "StopDiscovery" || member == "SetDiscoveryFilter")
      members.push_back(member);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                               "SetDiscoveryFilter", "StartDiscovery"}));
}

TEST_F(BluezClient, DeviceLinkServicesAndValues) {
  // Adds a characteristic that takes nothing but writes without response. This is done before the
  // client opens and connects, so the later service discovery lists it with the others.
  const std::string extra =
      *fake_->control("AddCharacteristic", {dbus::Value::object_path(testing::kFitnessService),
                                            dbus::Value::string("0000fff1-0000-1000-8000-00805f9b34fb"),
                                            dbus::Value::strings({"write-without-response"}), dbus::Value::bytes({})})
           .to_object_path();
  auto client = open();
  auto bike = device(hci0(client), kBikeAddress);
  EXPECT_EQ(bike->address(), kBikeAddress);
  EXPECT_EQ(*run(rt_, bike->alias()), "Velocanto Bike");
  EXPECT_EQ(*run(rt_, bike->is_connected()), false);
  // Before the connection the services are an error and not an empty list, so a caller can tell
  // "not known yet" from "has none".
  EXPECT_EQ(error_text(run(rt_, bike->services())),
            "not ready: GATT services have not been resolved for that Bluetooth device");

  auto characteristics = connect_bike(bike);
  EXPECT_EQ(*run(rt_, bike->is_connected()), true);
  auto services = *run(rt_, bike->services());
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(run(rt_, services[0]->uuid())->to_string(), uuid_text(0x1826));
  EXPECT_EQ(run(rt_, services[1]->uuid())->to_string(), uuid_text(0x180a));
  EXPECT_EQ(run(rt_, services[0]->characteristics())->size(), 4u);  // the three of the profile and the extra one
  // Four in the fitness service, with the added one, and two in the service 180a make six distinct
  // UUIDs.
  ASSERT_EQ(characteristics.size(), 6u);

  auto& feature = characteristics.at(ble::Uuid::from_short(0x2acc));
  auto flags = *run(rt_, feature->flags());
  EXPECT_TRUE(flags.has(ble::CharacteristicFlag::Read));
  EXPECT_FALSE(flags.has(ble::CharacteristicFlag::Notify));
  auto control_flags = *run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad9))->flags());
  EXPECT_TRUE(control_flags.has(ble::CharacteristicFlag::Write));
  EXPECT_TRUE(control_flags.has(ble::CharacteristicFlag::Indicate));
  // Every read is a call of its own with the same arguments.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(*run(rt_, feature->read()), (ble::Bytes{0x02, 0x40, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}));
  // Two reads of an unchanged value still give two calls: the client does not answer from a
  // remembered value.
  const auto reads = fake_->calls_of("ReadValue");
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& read : reads) {
    EXPECT_EQ(read["path"], testing::kFeature);
    EXPECT_EQ(read["args"][0], (json{{"offset", 0}}));
  }

  auto& control_point = characteristics.at(ble::Uuid::from_short(0x2ad9));
  EXPECT_TRUE(run(rt_, control_point->write({0x00}, ble::WriteType::WithResponse)));
  // An empty value is a valid write. It must reach BlueZ as an empty array and not be skipped.
  EXPECT_TRUE(run(rt_, control_point->write({}, ble::WriteType::WithResponse)));
  auto writes = fake_->writes(testing::kControlPoint);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["value"], json::array({0}));
  EXPECT_EQ(writes[1]["value"], json::array());
  // WriteType::WithResponse becomes the type "request", and WithoutResponse becomes "command"
  // further down.
  EXPECT_EQ(writes[0]["options"], (json{{"offset", 0}, {"type", "request"}, {"prepare-authorize", false}}));
  // The D-Bus types count as well as the values: "q" is an unsigned 16-bit integer, "s" a string
  // and "b" a boolean. An offset sent as another integer type would look the same in the JSON
  // above.
  EXPECT_EQ(writes[0]["option_types"], (json{{"offset", "q"}, {"type", "s"}, {"prepare-authorize", "b"}}));
  // BlueZ refuses a write without response where the characteristic has no such property.
  EXPECT_EQ(error_text(run(rt_, control_point->write({1}, ble::WriteType::WithoutResponse))),
            "the Bluetooth operation is unsupported: Bluetooth operation not supported: Operation is not supported");
  auto& unacknowledged = characteristics.at(*ble::Uuid::from_hyphenated("0000fff1-0000-1000-8000-00805f9b34fb"));
  EXPECT_TRUE(run(rt_, unacknowledged->write({7, 8}, ble::WriteType::WithoutResponse)));
  writes = fake_->writes(extra);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["options"]["type"], "command");

  EXPECT_TRUE(run(rt_, bike->disconnect()));
  EXPECT_EQ(*run(rt_, bike->is_connected()), false);
  // Its GATT objects are gone from BlueZ now.
  EXPECT_EQ(error_text(run(rt_, control_point->write({0}, ble::WriteType::WithResponse))),
            "not found: the target object was either not present or removed");
  // This error name has no text of its own in the client, so it falls back to the general form
  // with the D-Bus name and the message.
  EXPECT_EQ(error_text(run(rt_, bike->disconnect())),
            "error: internal error: D-Bus error org.bluez.Error.NotConnected: Not Connected");
}

TEST_F(BluezClient, PropertiesOfTheWrongTypeOrMissing) {
  // A null alias makes a device that lacks the property. BlueZ then answers the read with an
  // error, and its message is passed on.
  fake_->add_device("hci0", "C0:FF:EE:00:00:07", {{"alias", nullptr}});
  auto client = open();
  auto adapter = hci0(client);
  auto nameless = device(adapter, {0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x07});
  EXPECT_EQ(error_text(run(rt_, nameless->alias())), "error: Bluetooth operation failed: Alias not available");
  fake_->set_property("/org/bluez/hci0/dev_C0_FF_EE_00_00_07", "org.bluez.Device1", "Alias", 5);  // an int32
  // Here the read succeeds but yields an integer where text is expected. The client reports this
  // as an invalid value, apart from the missing property above.
  EXPECT_EQ(error_text(run(rt_, nameless->alias())), "error: internal error: invalid value");
  // A device BlueZ does not know.
  auto unknown = device(adapter, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  // The peripheral object itself could be made; only this first call to BlueZ shows that nothing
  // is there.
  EXPECT_EQ(error_text(run(rt_, unknown->connect())), "not found: the target object was either not present or removed");
  EXPECT_EQ(error_text(run(rt_, unknown->is_connected())),
            "not found: the target object was either not present or removed");
}

TEST_F(BluezClient, DiscoverServicesWaitsForResolution) {
  fake_->add_device("hci0", "C0:FF:EE:00:00:08", {{"alias", "slow"}, {"gatt", "heart_rate"}, {"resolve_delay_ms", 400}});
  auto client = open();
  auto slow = device(hci0(client), {0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x08});
  // The fake resolves 400 ms after it took the Connect, so no earlier than 400 ms after it was sent.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(rt_, slow->connect()));
  auto services = run(rt_, slow->discover_services());
  ASSERT_TRUE(services) << error_text(services);
  // The time covers the connect and the discovery together, so it holds wherever the wait takes
  // place. A discovery that did not wait would come back early or fail with "not resolved".
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ(run(rt_, (*services)[0]->uuid())->to_string(), uuid_text(0x180d));
}

TEST_F(BluezClient, TheServicesRightAfterADiscoveryAreItsListingOnceThenAskedAgain) {
  auto client = open();
  auto bike = device(hci0(client), kBikeAddress);
  ASSERT_TRUE(run(rt_, bike->connect()));
  auto discovered = run(rt_, bike->discover_services());
  ASSERT_TRUE(discovered) << error_text(discovered);
  // From here on only the calls made by services() are counted.
  fake_->clear_calls();
  auto first = run(rt_, bike->services());
  ASSERT_TRUE(first) << error_text(first);
  // The elements are pointers, so equality means the very same objects and not just equal
  // contents.
  EXPECT_EQ(*first, *discovered) << "the same service objects";
  EXPECT_TRUE(fake_->calls().empty()) << fake_->calls().dump();
  auto second = run(rt_, bike->services());
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(second->size(), discovered->size());
  // The listing kept from the discovery serves one call. The second asks BlueZ twice: once whether
  // the services are still resolved and once for the objects, so later changes on the device are
  // not missed for long.
  EXPECT_EQ(fake_->calls_of("Get").size(), 1u) << "ServicesResolved is asked again";
  EXPECT_EQ(fake_->calls_of("GetManagedObjects").size(), 1u);
}

TEST_F(BluezClient, DiscoverServicesGivesUpAtItsLimit) {
  fake_->add_device("hci0", "C0:FF:EE:00:00:09", {{"alias", "never"}, {"gatt", "heart_rate"}, {"resolve_delay_ms", 10000}});
  bluez::ClientOptions options;
  // The limit of 300 ms is far below the 10 s the fake takes to resolve, so only the client's own
  // limit can end the wait.
  options.services_resolved_timeout = 300ms;
  auto client = open(options);
  auto never = device(hci0(client), {0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x09});
  ASSERT_TRUE(run(rt_, never->connect()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(run(rt_, never->discover_services())),
            "not ready: GATT services have not been resolved for that Bluetooth device");
  // The bound leaves room for a slow machine and still lies well below the 10 s of the fake.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(BluezClient, NotificationsShareOneStartAndStopAfterTheLast) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto& bike_data = characteristics.at(ble::Uuid::from_short(0x2ad2));
  auto first = std::move(*run(rt_, bike_data->notify()));
  auto second = std::move(*run(rt_, bike_data->notify()));
  // The second subscription joins the first and sends no start of its own.
  EXPECT_EQ(fake_->calls_of("StartNotify").size(), 1u);
  ASSERT_TRUE(fake_->emit_value(testing::kIndoorBikeData, {1, 2, 3}));
  ASSERT_TRUE(fake_->emit_value(testing::kIndoorBikeData, {}));
  // Both values were sent before either stream was read. Each stream still yields both in order,
  // so each has a queue of its own and reading one takes nothing from the other. The empty value
  // arrives as a value and is not taken for the end.
  for (auto* stream : {first.get(), second.get()}) {
    auto value = next(*stream);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, (ble::Bytes{1, 2, 3}));
    value = next(*stream);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, ble::Bytes{});
  }

  first.reset();
  // Gives a stop sent too early the time to appear before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_->calls_of("StopNotify").size(), 0u);
  ASSERT_TRUE(fake_->emit_value(testing::kIndoorBikeData, {4}));
  auto value = next(*second);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, ble::Bytes{4});

  second.reset();
  // The stop is sent in the background after the release, so the test waits for its effect and
  // then counts the calls.
  EXPECT_TRUE(testing::eventually([&] { return !fake_->is_notifying(testing::kIndoorBikeData); }));
  EXPECT_EQ(fake_->calls_of("StopNotify").size(), 1u);
  EXPECT_EQ(fake_->calls_of("StopNotify")[0]["path"], testing::kIndoorBikeData);
}

TEST_F(BluezClient, ANotifyStartWaitsForAStopInFlight) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto& bike_data = characteristics.at(ble::Uuid::from_short(0x2ad2));
  fake_->set_fault(testing::kIndoorBikeData, "StopNotify", {{"delay_ms", 1000}, {"count", 1}});
  auto first = std::move(*run(rt_, bike_data->notify()));
  // The stop is answered 1 s after the fake took it, so no earlier than 1 s after this point.
  const auto started = std::chrono::steady_clock::now();
  first.reset();
  // Makes sure that the stop has reached the fake before the new subscription is asked for.
  ASSERT_TRUE(testing::eventually([&] { return fake_->calls_of("StopNotify").size() == 1; }));
  auto second = run(rt_, bike_data->notify());
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  // The fake applies the stop when it answers: a start that overtook it would be undone once the delay is over.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(fake_->is_notifying(testing::kIndoorBikeData));
  // Two starts show that the second subscription did not attach itself to the one being stopped,
  // which would have left it without values.
  EXPECT_EQ(fake_->calls_of("StartNotify").size(), 2u);
  ASSERT_TRUE(fake_->emit_value(testing::kIndoorBikeData, {9}));
  auto value = next(**second);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, ble::Bytes{9});
}

TEST_F(BluezClient, ARefusedNotifyStartIsAnErrorAndTheNextOneStartsAgain) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto& feature = characteristics.at(ble::Uuid::from_short(0x2acc));  // read only
  EXPECT_EQ(error_text(run(rt_, feature->notify())),
            "the Bluetooth operation is unsupported: Bluetooth operation not supported: Operation is not supported");
  EXPECT_EQ(error_text(run(rt_, feature->notify())),
            "the Bluetooth operation is unsupported: Bluetooth operation not supported: Operation is not supported");
  // Each attempt sends a start of its own, so the first refusal is not remembered. No stop
  // follows, because nothing was started.
  EXPECT_EQ(fake_->calls_of("StartNotify").size(), 2u);
  EXPECT_EQ(fake_->calls_of("StopNotify").size(), 0u);
}

TEST_F(BluezClient, ANotifyStreamEndsWhenItsCharacteristicGoes) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto stream = std::move(*run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad2))->notify()));
  fake_->set_connected(testing::kBike, false);  // a drop-out removes the GATT objects
  // The end comes as a set outer optional with an empty inner one. A timeout would fail the ASSERT
  // instead, so a stream left hanging is not mistaken for an ended one.
  auto value = next(*stream);
  ASSERT_TRUE(value);
  EXPECT_FALSE(*value);
}

TEST_F(BluezClient, ABurstOfNotificationsArrivesCompleteAndInOrder) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto stream = std::move(*run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad2))->notify()));
  constexpr std::uint32_t kCount = 3000;
  // The stream has to bring at least kCount values; if one fails to come, next gives up after its
  // 3 s and the message says how far it got.
  fake_->start_stream(testing::kIndoorBikeData, 3000.0, 1.0);
  for (std::uint32_t expected = 0; expected < kCount; ++expected) {
    auto value = next(*stream);
    ASSERT_TRUE(value && *value) << "stalled after " << expected << " values";
    ASSERT_EQ((*value)->size(), 12u);
    std::uint32_t sequence = 0;
    // Bytes 8 to 11 carry the sequence number, lowest byte first. For 300 they are 2C 01 00 00,
    // which gives 44 | (1 << 8) = 300.
    for (int i = 0; i < 4; ++i) sequence |= std::uint32_t{(**value)[8 + i]} << (8 * i);
    // Comparing with the running count catches a lost, a repeated and a swapped value alike, at
    // the first place where it occurs.
    ASSERT_EQ(sequence, expected);
  }
}

// Every row of the error table, reached through a real error reply.
TEST_F(BluezClient, ErrorRepliesBecomeTheClientsTexts) {
  struct Row {
    const char* name;
    const char* message;
    const char* text;
  };
  // Three forms differ from the usual "text: message". An empty message drops the colon as well,
  // UnknownObject leaves its message out, and a name the client does not know is shown in full as
  // an internal error.
  const Row rows[] = {
      {"org.bluez.Error.AlreadyConnected", "M", "error: Bluetooth device already connected: M"},
      {"org.bluez.Error.AlreadyExists", "M", "error: Bluetooth device already exists: M"},
      {"org.bluez.Error.AuthenticationCanceled", "M", "error: Bluetooth authentication canceled: M"},
      {"org.bluez.Error.AuthenticationFailed", "M", "error: Bluetooth authentication failed: M"},
      {"org.bluez.Error.AuthenticationRejected", "M", "error: Bluetooth authentication rejected: M"},
      {"org.bluez.Error.AuthenticationTimeout", "M", "error: Bluetooth authentication timeout: M"},
      {"org.bluez.Error.ConnectionAttemptFailed", "M", "connection failed: Bluetooth connection attempt failed: M"},
      {"org.bluez.Error.DoesNotExist", "M", "error: Bluetooth device does not exist: M"},
      {"org.bluez.Error.Failed", "M", "error: Bluetooth operation failed: M"},
      {"org.bluez.Error.InProgress", "M", "error: Bluetooth operation in progress: M"},
      {"org.bluez.Error.InvalidArguments", "M", "invalid paramter: Invalid arguments for Bluetooth operation: M"},
      {"org.bluez.Error.InvalidLength", "M", "invalid paramter: the data provided is of invalid length: M"},
      {"org.bluez.Error.InvalidOffset", "M", "invalid paramter: invalid offset for Bluetooth GATT property: M"},
      {"org.bluez.Error.NotAvailable", "M", "error: Bluetooth operation not available: M"},
      {"org.bluez.Error.NotAuthorized", "M", "permission denied: Bluetooth operation not authorized: M"},
      {"org.bluez.Error.NotPermitted", "M", "permission denied: Bluetooth operation not permitted: M"},
      {"org.bluez.Error.NotPermitted", "", "permission denied: Bluetooth operation not permitted"},
      {"org.bluez.Error.NotReady", "M", "not ready: Bluetooth device not ready: M"},
      {"org.bluez.Error.NotSupported", "M", "the Bluetooth operation is unsupported: Bluetooth operation not supported: M"},
      {"org.freedesktop.DBus.Error.UnknownObject", "dropped", "not found: the target object was either not present or removed"},
      {"com.example.Error.Strange", "M", "error: internal error: D-Bus error com.example.Error.Strange: M"},
      {"com.example.Error.Strange", "", "error: internal error: D-Bus error com.example.Error.Strange"},
  };
  auto client = open();
  auto adapter = hci0(client);
  auto bike = device(adapter, kBikeAddress);
  auto characteristics = connect_bike(bike);
  auto& feature = characteristics.at(ble::Uuid::from_short(0x2acc));
  auto& control_point = characteristics.at(ble::Uuid::from_short(0x2ad9));
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The count of 1 makes each fault last for a single call, so a row cannot disturb a later one
    // that uses the same path.
    const json fault{{"error", row.name}, {"message", row.message}, {"count", 1}};
    // Each row through another kind of call: a method with a reply, a property read, one without reply data.
    switch (index++ % 4) {
      case 0:
        fake_->set_fault(testing::kFeature, "ReadValue", fault);
        EXPECT_EQ(error_text(run(rt_, feature->read())), row.text);
        break;
      case 1:
        fake_->set_fault(testing::kBike, "Get", fault);
        EXPECT_EQ(error_text(run(rt_, bike->alias())), row.text);
        break;
      case 2:
        fake_->set_fault(testing::kControlPoint, "WriteValue", fault);
        EXPECT_EQ(error_text(run(rt_, control_point->write({1}, ble::WriteType::WithResponse))), row.text);
        break;
      case 3:
        fake_->set_fault(testing::kHci0, "StartDiscovery", fault);
        // This way of reaching a row works repeatedly only because a refused scan leaves no
        // discovery behind. Otherwise the next scan would join it, and StartDiscovery would not be
        // sent.
        EXPECT_EQ(error_text(run(rt_, adapter->scan({kFitnessMachine}))), row.text);
        break;
    }
  }
}

TEST_F(BluezClient, NoAnswerWithinTheReplyLimit) {
  bluez::ClientOptions options;
  options.reply_timeout = 300ms;
  auto client = open(options);
  auto adapter = hci0(client);
  // The fake swallows one read of Powered without replying. The count of 1 lets the same read
  // succeed at the end of the test.
  fake_->set_fault(testing::kHci0, "Get", {{"no_answer", true}, {"property", "Powered"}, {"count", 1}});
  const auto started = std::chrono::steady_clock::now();
  const std::string text = error_text(run(rt_, adapter->powered()));
  const auto took = std::chrono::steady_clock::now() - started;
  // Only the start of the text is compared, up to the D-Bus error name; the wording of the message
  // after it is left open.
  EXPECT_EQ(text.rfind("error: internal error: D-Bus error org.freedesktop.DBus.Error.NoReply", 0), 0u) << text;
  // The two bounds show that the configured limit was used: the call did not fail at once, nor did
  // it run on to some much longer limit.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(*run(rt_, adapter->powered()), true) << "the connection is still usable";
}

TEST_F(BluezClient, LosingTheBusEndsWaitingCallsAndStreams) {
  auto client = open();
  auto adapter = hci0(client);
  auto bike = device(adapter, kBikeAddress);
  auto characteristics = connect_bike(bike);
  auto changes = std::move(*run(rt_, adapter->property_changes()));
  auto values = std::move(*run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad2))->notify()));
  auto scan = std::move(*run(rt_, adapter->scan({kFitnessMachine})));
  ASSERT_TRUE(next(*scan));  // the bike

  // Without a count and without an answer, the read is certain to be still waiting when the bus
  // goes.
  fake_->set_fault(testing::kFeature, "ReadValue", {{"no_answer", true}});
  auto [waiting, handle] = testing::start(rt_, characteristics.at(ble::Uuid::from_short(0x2acc))->read());
  // Gives the read time to be sent. Otherwise it might fail as a call made after the loss, which
  // is a different case, checked further down.
  std::this_thread::sleep_for(200ms);
  fake_->kill_bus();

  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const auto lost = ble::Error::lost_connection().text();
  // The text is pinned once here and then used for every comparison below.
  EXPECT_EQ(lost, "error: internal error: lost connection to D-Bus");
  EXPECT_EQ(error_text(waiting.get()), lost);
  // Each stream hands out what it had queued, then ends.
  EXPECT_TRUE(drains(*changes));
  EXPECT_TRUE(drains(*values));
  std::vector<std::string> failures;
  EXPECT_TRUE(drains(*scan, [&](const ble::ScanItem& item) { failures.push_back(error_text(item)); }));
  // The heart-rate sensor was still to be decided: its list could not be read any more.
  EXPECT_EQ(failures, std::vector<std::string>{lost});
  // A call made after the loss gets the same error as the one that was waiting. Streams, in
  // contrast, report the loss by ending.
  EXPECT_EQ(error_text(run(rt_, bike->is_connected())), lost);
  // A subscription made after the loss ends at once.
  auto late = std::move(*run(rt_, adapter->property_changes()));
  auto change = next(*late);
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change);
}

TEST_F(BluezClient, AnAbortCancelsTheWaitingCall) {
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto& feature = characteristics.at(ble::Uuid::from_short(0x2acc));
  fake_->set_fault(testing::kFeature, "ReadValue", {{"delay_ms", 800}, {"count", 1}});
  // Yields a future for the outcome and a handle to the running task, so the call can be aborted
  // while the test goes on.
  auto [waiting, handle] = testing::start(rt_, feature->read());
  std::this_thread::sleep_for(100ms);
  const auto aborted = std::chrono::steady_clock::now();
  handle.abort();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  // About 700 ms of the reply's delay remain at the abort, so finishing within 300 ms means that
  // the reply was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 300ms) << "the abort does not wait for the reply";
  try {
    (void)waiting.get();
    ADD_FAILURE() << "the aborted read returned";
  } catch (const boost::system::system_error& e) {
    // An abort surfaces as an exception and not as an error inside the result, so code that checks
    // only the result does not see it.
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_TRUE(testing::eventually([&] { return handle.is_finished(); }));
  // The late reply finds no taker; the connection goes on serving.
  std::this_thread::sleep_for(900ms);
  // The reply to the aborted read, due 800 ms after it was sent, has arrived by now. The new read
  // must get its own eight bytes, undisturbed by that earlier reply.
  EXPECT_EQ(run(rt_, feature->read())->size(), 8u);
  EXPECT_EQ(fake_->calls_of("ReadValue").size(), 2u);
}

TEST_F(BluezClient, ReleasingTheLastHandleClosesTheConnectionAfterItsBackgroundWork) {
  // The fake's side may hold names on the bus too, so the test compares with this count and not
  // with a fixed number.
  const std::size_t names_before = fake_->bus_name_count();
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto stream = std::move(*run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad2))->notify()));
  EXPECT_EQ(fake_->bus_name_count(), names_before + 1);
  // The slow stop keeps background work alive for 2 s after the last handle is gone.
  fake_->set_fault(testing::kIndoorBikeData, "StopNotify", {{"delay_ms", 2000}, {"count", 1}});
  // The stream goes first, which sets off the StopNotify; then the remaining handles are released.
  // The characteristics have to be cleared along with the client, as they still refer to the
  // connection.
  stream.reset();
  characteristics.clear();
  client.reset();
  ASSERT_TRUE(testing::eventually([&] { return fake_->calls_of("StopNotify").size() == 1; }));
  std::this_thread::sleep_for(200ms);
  // At this point the stop has been taken but not answered, so the connection must still hold its
  // name.
  EXPECT_EQ(fake_->bus_name_count(), names_before + 1) << "closed before StopNotify was answered";
  EXPECT_TRUE(testing::eventually([&] { return fake_->bus_name_count() == names_before; }));

  // Without background work it closes at once.
  auto second = open();
  EXPECT_EQ(fake_->bus_name_count(), names_before + 1);
  second.reset();
  EXPECT_TRUE(testing::eventually([&] { return fake_->bus_name_count() == names_before; }, 2000ms));
}

// A bus that lets one connection wait for 16 replies at a time: the client holds back what goes beyond it.
class BluezClientLowLimit : public BluezClient {
 protected:
  // Does not call the base SetUp, so only one fake is started, the one with the limit.
  void SetUp() override { fake_ = std::make_unique<FakeBluez>("fitness", 16); }

  // A characteristic of the fitness service that takes writes of both kinds; its object path.
  std::string add_writable() {
    // Call this before connecting: connect_bike collects the characteristics it finds at that
    // moment, and the tests look this one up in its map.
    return *fake_
                ->control("AddCharacteristic", {dbus::Value::object_path(testing::kFitnessService),
                                                dbus::Value::string("0000fff2-0000-1000-8000-00805f9b34fb"),
                                                dbus::Value::strings({"write", "write-without-response"}),
                                                dbus::Value::bytes({})})
                .to_object_path();
  }
  static const ble::Uuid& writable_uuid() {
    // Built on first use and kept for the rest of the run, which makes it possible to return a
    // reference.
    static const ble::Uuid uuid = *ble::Uuid::from_hyphenated("0000fff2-0000-1000-8000-00805f9b34fb");
    return uuid;
  }
  // Packs a number into two bytes, high byte first: 599 becomes {2, 87}, and 2 * 256 + 87 = 599
  // again in written_numbers. It holds for 0 to 65535.
  static ble::Bytes numbered(int i) { return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }
  // The numbers of the writes that reached the fake, in arrival order, from the `from`th on.
  std::vector<int> written_numbers(const std::string& path, std::size_t from = 0) {
    // Every write on this path must carry at least two bytes, as numbered makes them. A `from` at
    // or beyond the end gives an empty list.
    std::vector<int> out;
    const auto writes = fake_->writes(path);
    for (std::size_t i = from; i < writes.size(); ++i)
      out.push_back(writes[i]["value"][0].get<int>() * 256 + writes[i]["value"][1].get<int>());
    return out;
  }
};

TEST_F(BluezClientLowLimit, BurstsBeyondTheBusLimitAllSucceedAndEveryWriteArrives) {
  const std::string path = add_writable();
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto writable = characteristics.at(writable_uuid());
  auto feature = characteristics.at(ble::Uuid::from_short(0x2acc));
  // Far more than the 16 calls the bus lets through at a time, so most of them have to wait in the
  // client.
  constexpr int kBurst = 600;
  struct Case {
    const char* name;
    std::function<rt::Task<ble::Result<void>>(int)> command;
  };
  const std::vector<Case> cases{
      {"write without response", [&](int i) { return writable->write(numbered(i), ble::WriteType::WithoutResponse); }},
      {"write with response", [&](int i) { return writable->write(numbered(i), ble::WriteType::WithResponse); }},
  };
  for (const auto& c : cases) {
    // The fake's record grows from case to case. After the first case it holds 600 writes, so the
    // second looks only at those from index 600 on.
    const std::size_t before = fake_->writes(path).size();
    std::vector<std::pair<std::future<ble::Result<void>>, rt::TaskHandle>> started;
    // All are started before any is waited for; run one by one, they would never come near the
    // limit.
    for (int i = 0; i < kBurst; ++i) started.push_back(testing::start(rt_, c.command(i)));
    int failed = 0;
    std::string first_failure;
    for (auto& [future, handle] : started) {
      ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.name;
      auto result = future.get();
      // The increment happens only for a failed result, and the text is kept only when the count
      // was still 0, so the first failure is the one shown.
      if (!result && failed++ == 0) first_failure = result.error().text();
    }
    EXPECT_EQ(failed, 0) << c.name << ": " << first_failure;
    auto numbers = written_numbers(path, before);
    // Sorted first, because the order of arrival is not part of this test. Compared with 0 to 599,
    // a lost write and a doubled one both show up.
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(kBurst);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected) << c.name << ": every write reaches the device once";
  }

  // The same burst with calls that return data: each caller has to get the full eight bytes of the
  // value.
  std::vector<std::pair<std::future<ble::Result<ble::Bytes>>, rt::TaskHandle>> reads;
  for (int i = 0; i < kBurst; ++i) reads.push_back(testing::start(rt_, feature->read()));
  int failed_reads = 0;
  for (auto& [future, handle] : reads) {
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto value = future.get();
    if (!value || value->size() != 8u) ++failed_reads;
  }
  EXPECT_EQ(failed_reads, 0);
}

TEST_F(BluezClientLowLimit, WaitingCallsKeepTheirAbortAndLetSignalsThrough) {
  const std::string path = add_writable();
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto writable = characteristics.at(writable_uuid());
  auto values = std::move(*run(rt_, characteristics.at(ble::Uuid::from_short(0x2ad2))->notify()));
  // There is no count, so every write taken by the fake keeps its place for 1.5 s, and the places
  // stay occupied while the checks below run.
  fake_->set_fault(path, "WriteValue", {{"delay_ms", 1500}});
  std::vector<std::pair<std::future<ble::Result<void>>, rt::TaskHandle>> started;
  for (int i = 0; i < 40; ++i)
    started.push_back(testing::start(rt_, writable->write(numbered(i), ble::WriteType::WithResponse)));
  ASSERT_TRUE(testing::eventually([&] { return fake_->calls_of("WriteValue").size() >= 16; }));
  std::this_thread::sleep_for(200ms);
  // The poll above stops at 16 or more; this check after a pause shows that it stayed at 16. Of
  // the 40 writes, 24 are still held in the client.
  EXPECT_EQ(fake_->calls_of("WriteValue").size(), 16u) << "the bus lets 16 through";

  // Notifications arrive while 24 calls wait for their turn.
  ASSERT_TRUE(fake_->emit_value(testing::kIndoorBikeData, {1, 2, 3}));
  auto value = next(*values);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, (ble::Bytes{1, 2, 3}));

  // All are aborted before any is collected, so none of the held calls is left to move up while
  // the others are being waited for.
  for (auto& [future, handle] : started) handle.abort();
  for (auto& [future, handle] : started) {
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    // Calls already sent and calls still held end in the same way: the caller sees the exception
    // in both cases.
    EXPECT_THROW((void)future.get(), boost::system::system_error);
  }
  // The sent ones are answered after their delay; none of the waiting ones is sent after that.
  std::this_thread::sleep_for(2000ms);
  // By now the 16 replies have come and freed their places. A held call that had survived its
  // abort would have used one, and the count would be higher.
  EXPECT_EQ(fake_->calls_of("WriteValue").size(), 16u);
  fake_->clear_faults();
  // After the faults are lifted a new write goes through, so the places taken by aborted calls
  // were given back. It is the 17th to reach the fake.
  EXPECT_TRUE(run(rt_, writable->write(numbered(1000), ble::WriteType::WithResponse)));
  EXPECT_EQ(fake_->calls_of("WriteValue").size(), 17u);
}

TEST_F(BluezClientLowLimit, AWaitingCallKeepsItsReplyLimit) {
  const std::string path = add_writable();
  bluez::ClientOptions options;
  options.reply_timeout = 400ms;
  auto client = open(options);
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  auto writable = characteristics.at(writable_uuid());
  // No write is ever answered, so no reply makes room for the calls that are held back.
  fake_->set_fault(path, "WriteValue", {{"no_answer", true}});
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<std::pair<std::future<ble::Result<void>>, rt::TaskHandle>> started;
  for (int i = 0; i < 40; ++i)
    started.push_back(testing::start(rt_, writable->write(numbered(i), ble::WriteType::WithResponse)));
  for (auto& [future, handle] : started) {
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const std::string text = error_text(future.get());
    EXPECT_EQ(text.rfind("error: internal error: D-Bus error org.freedesktop.DBus.Error.NoReply", 0), 0u) << text;
  }
  // Each call counts its limit from when it was made, not from when its turn came.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 1500ms);
  // A call that started its limit only at its turn could still have been sent once earlier ones
  // had timed out, and would raise this count above 16.
  EXPECT_EQ(fake_->calls_of("WriteValue").size(), 16u) << "the waiting ones ran out of time before their turn";
}

TEST_F(BluezClientLowLimit, ALimitErrorFromBluezItselfReachesTheCaller) {
  const std::string path = add_writable();
  auto client = open();
  auto characteristics = connect_bike(device(hci0(client), kBikeAddress));
  // The error name is the one a bus uses for its own limit, but here it comes from the service.
  // With a count of 1 a second attempt would succeed, so a hidden retry would turn the expected
  // error into a success.
  fake_->set_fault(path, "WriteValue",
                   {{"error", "org.freedesktop.DBus.Error.LimitsExceeded"}, {"message", "busy"}, {"count", 1}});
  EXPECT_EQ(error_text(run(rt_, characteristics.at(writable_uuid())->write({1}, ble::WriteType::WithResponse))),
            "error: internal error: D-Bus error org.freedesktop.DBus.Error.LimitsExceeded: busy");
  // One call only: the error was handed to the caller and the write was not sent again.
  EXPECT_EQ(fake_->calls_of("WriteValue").size(), 1u);
}

TEST_F(BluezClient, OpeningWithoutABusFails) {
  // The fake goes first, so that the address set next is the one the connector finds, and nothing
  // listens there.
  fake_.reset();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velocanto-bus", 1);
  auto client = run(rt_, bluez::system_bus_connector(rt_)());
  EXPECT_FALSE(client);
  // Only the common prefix is compared, which leaves open the particular D-Bus error name. Both
  // checks are EXPECT, so the address is unset even when one of them fails.
  EXPECT_EQ(client.error().text().rfind("error: internal error: D-Bus error org.freedesktop.DBus.Error.", 0), 0u)
      << client.error().text();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace velocanto
