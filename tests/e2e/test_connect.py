"""Connecting as the page meets it, against the fake BlueZ: the device record with its first values, filters,
notifications that come before the reply, a repeated connect and a connect with another filter."""

import time

import pytest

import harness
from bt_helpers import (BIKE, BIKE_CONTROL, BIKE_DATA, BIKE_DATA_UUID, BIKE_FEATURE, BIKE_INFO, BIKE_MAKER,
                        BIKE_MODEL, BIKE_PATH, BT, CHARACTERISTIC_IFACE, DEVICE_IFACE, FEATURE_UUID, FEATURE_VALUE,
                        FTMS, HEART_RATE, HR_LOCATION_UUID, HR_MEASUREMENT_UUID)
from bt_helpers import bt  # noqa: F401  (the fixture)

FAKE_BLUEZ = 'fitness'

EVERYTHING = {service: list(chars) for service, chars in BIKE_INFO['services'].items()}


def only(info, wanted):
    """BIKE_INFO cut down to {service: [characteristics]}."""
    services = {s: {c: BIKE_INFO['services'][s][c] for c in chars} for s, chars in wanted.items()}
    return dict(BIKE_INFO, services=services)


def bluez_work(bt, path_prefix):
    """The calls below path_prefix since the test began other than reads of a device's Connected."""
    return [c for c in bt.control.GetCalls() if c['path'].startswith(path_prefix)
            and not (c['member'] == 'Get' and c['args'][1:] == ['Connected'])]


def wait_forwarding(bt, path, device_id, characteristic):
    """Emits marker values until one reaches the page, so the characteristic's forwarder is known to be live."""
    def arrived():
        marker = [0xEE, len(bt.notified(device_id, characteristic)) & 0xFF]
        bt.control.EmitValue(path, bytes(marker))
        time.sleep(0.1)
        return any(p['value'][:1] == [0xEE] for p in bt.notified(device_id, characteristic))
    harness.wait_until(arrived, 15, 'notifications of %s to reach the page' % characteristic, interval=0.1)


def test_connect_replies_with_the_whole_record_and_the_first_values(bt):
    bt.discover(BIKE)
    # The name is the one the scan saw.
    bt.control.SetProperty(BIKE_PATH, DEVICE_IFACE, 'Alias', 'Renamed Bike')
    bt.restore.append(lambda: bt.control.SetProperty(BIKE_PATH, DEVICE_IFACE, 'Alias', 'Velocanto Bike'))
    assert bt.connect() == ('ok', BIKE_INFO)
    assert bt.invoke('get_connected_devices') == ('ok', [BIKE_INFO])
    connected = [m for m in bt.messages(BT, 'INFO') if m.startswith('Connected to ')]
    assert len(connected) == 1 and '"Velocanto Bike"' in connected[0], connected
    # Each readable characteristic was read once; the others were not read. Notify and indicate are started.
    reads = sorted(c['path'] for c in bt.calls('ReadValue'))
    assert reads == sorted([BIKE_FEATURE, BIKE_MAKER, BIKE_MODEL])
    harness.wait_until(lambda: len(bt.calls('StartNotify')) >= 2, 10, 'two starts of notifications')
    assert sorted(c['path'] for c in bt.calls('StartNotify')) == sorted([BIKE_DATA, BIKE_CONTROL])
    assert bt.calls('Connect', BIKE_PATH) and not bt.calls('Disconnect')


@pytest.mark.parametrize('filter_uuids, wanted, ignored', [
    (None, EVERYTHING, []),
    ([], EVERYTHING, []),
    (['bogus'], EVERYTHING, ['Invalid UUID bogus: invalid character: found `o` at 1']),
    # A service named alone keeps none of its characteristics and is left out.
    ([FTMS], {}, []),
    ([FTMS.upper(), BIKE_DATA_UUID, '{%s}' % FEATURE_UUID, HEART_RATE], {FTMS: [BIKE_DATA_UUID, FEATURE_UUID]}, []),
])
def test_a_filter_selects_services_and_their_characteristics(bt, filter_uuids, wanted, ignored):
    bt.discover(BIKE)
    assert bt.connect(filter_uuids=filter_uuids) == ('ok', only(BIKE_INFO, wanted))
    assert bt.messages(BT, 'WARN') == ['Ignoring filter entry: ' + text for text in ignored]
    if not wanted:
        time.sleep(0.5)
        assert bt.calls('StartNotify') == [] and bt.calls('ReadValue') == []


def test_a_refused_link_fails_the_connect_and_stores_nothing(bt):
    bt.discover(BIKE)
    bt.control.SetFault(BIKE_PATH, 'Connect', {'error': 'org.bluez.Error.ConnectionAttemptFailed',
                                               'message': 'Page Timeout'})
    assert bt.connect() == ('err', 'Failed to connect: connection failed: Bluetooth connection attempt failed: '
                                   'Page Timeout')
    assert bt.connected_ids() == []
    assert bt.calls('Disconnect') == [] and bt.calls('StartNotify') == []
    # The next connect tries again.
    bt.control.ClearFaults()
    assert bt.connect() == ('ok', BIKE_INFO)


def test_connect_of_an_undiscovered_id_fails(bt):
    bt.discover(BIKE)
    for device_id in [BIKE.lower(), 'C0:FF:EE:99:99:99', '']:
        assert bt.connect(device_id) == ('err', 'Device not found: scan first'), device_id
    assert bt.calls('Connect') == []


def test_notifications_can_arrive_before_the_connect_reply(bt):
    """Forwarders run from discovery on, while later reads still wait: values reach the page before the reply,
    and reads of the device still find nothing."""
    address = 'C0:FF:EE:00:10:01'
    path = bt.add_device(address, alias='Slow Reader', uuids=[FTMS])
    notifying = []
    for service_uuid, notify_uuid, read_uuid in [(FTMS, BIKE_DATA_UUID, FEATURE_UUID),
                                                 (HEART_RATE, HR_MEASUREMENT_UUID, HR_LOCATION_UUID)]:
        service = bt.control.AddService(path, service_uuid)
        notifying.append((bt.control.AddCharacteristic(service, notify_uuid, ['notify'], b''), service_uuid,
                          notify_uuid))
        readable = bt.control.AddCharacteristic(service, read_uuid, ['read'], b'\x07')
        bt.control.SetFault(readable, 'ReadValue', {'delay_ms': 1500})
    bt.discover(address)
    bt.track_order('notifyValue')
    pending = bt.start('connect', {'deviceId': address})

    def live():
        return next((n for n in notifying if bt.control.IsNotifying(n[0])), None)
    char_path, service_uuid, char_uuid = harness.wait_until(live, 10, 'a forwarder during discovery')
    time.sleep(0.2)
    bt.emit_value(char_path, [1, 2, 3])
    bt.emit_value(char_path, b'')
    early = bt.invoke('read_value', {'deviceId': address, 'serviceUuid': service_uuid, 'characteristicUuid': char_uuid})
    assert early == ('err', 'Characteristic not found')
    outcome = pending.settle()
    assert outcome[0] == 'ok', outcome
    assert pending.order[-3:] == ['notifyValue:[1,2,3]', 'notifyValue:[]', 'reply:' + pending.key]
    events = bt.wait_event('notifyValue', count=2)
    assert [list(p) for p in events] == [['deviceId', 'serviceUuid', 'characteristicUuid', 'value']] * 2
    assert events == [{'deviceId': address, 'serviceUuid': service_uuid, 'characteristicUuid': char_uuid, 'value': v}
                      for v in ([1, 2, 3], [])]
    assert sorted(outcome[1]['services']) == sorted([FTMS, HEART_RATE])


def test_a_second_connect_with_an_equal_filter_reuses_the_connection(bt):
    bt.discover(BIKE)
    first = bt.connect(filter_uuids=[FTMS, BIKE_DATA_UUID, FEATURE_UUID])
    assert first == ('ok', only(BIKE_INFO, {FTMS: [BIKE_DATA_UUID, FEATURE_UUID]}))
    wait_forwarding(bt, BIKE_DATA, BIKE, BIKE_DATA_UUID)
    # The value at the fake changes; the stored record keeps the one read at the first connect.
    bt.control.SetProperty(BIKE_FEATURE, CHARACTERISTIC_IFACE, 'Value', [9, 9])
    bt.restore.append(lambda: bt.control.SetProperty(BIKE_FEATURE, CHARACTERISTIC_IFACE, 'Value', FEATURE_VALUE))
    bt.control.ClearCalls()
    # The same set of UUIDs, written otherwise, repeated and with an invalid entry.
    again = [FEATURE_UUID.upper(), '{%s}' % FTMS, BIKE_DATA_UUID, 'bogus', FTMS]
    assert bt.connect(filter_uuids=again) == first
    assert bt.messages(BT, 'INFO').count('Device %s is already connected' % BIKE) == 1
    assert len([m for m in bt.messages(BT, 'INFO') if m.startswith('Connected to ')]) == 1  # the first connect
    assert bt.property_reads('Connected', BIKE_PATH)
    assert bluez_work(bt, BIKE_PATH) == []
    # Nothing was started twice: one value, one event.
    before = len(bt.notified(BIKE))
    bt.emit_value(BIKE_DATA, [42])
    bt.emit_value(BIKE_DATA, [43])
    bt.wait_event('notifyValue', lambda p: p['value'] == [43])
    time.sleep(0.5)
    assert [p['value'] for p in bt.notified(BIKE)[before:]] == [[42], [43]]


def test_a_connect_with_another_filter_replaces_the_connection_and_its_forwarders(bt):
    bt.discover(BIKE)
    assert bt.connect() == ('ok', BIKE_INFO)
    bt.wait_notifying(BIKE_CONTROL)
    assert bt.connect(filter_uuids=[FTMS, BIKE_DATA_UUID]) == ('ok', only(BIKE_INFO, {FTMS: [BIKE_DATA_UUID]}))
    assert bt.calls('Disconnect') == []
    assert 'Device %s is already connected' % BIKE not in bt.messages(BT)
    # The control point is no longer wanted: its notifications are stopped at BlueZ.
    harness.wait_until(lambda: not bt.control.IsNotifying(BIKE_CONTROL), 10, 'the control point to stop')
    wait_forwarding(bt, BIKE_DATA, BIKE, BIKE_DATA_UUID)
    before = len(bt.notified(BIKE))
    bt.emit_value(BIKE_DATA, [1])
    bt.emit_value(BIKE_DATA, [2])
    bt.wait_event('notifyValue', lambda p: p['value'] == [2])
    time.sleep(0.5)
    assert [p['value'] for p in bt.notified(BIKE)[before:]] == [[1], [2]]
    assert bt.invoke('get_connected_devices') == ('ok', [only(BIKE_INFO, {FTMS: [BIKE_DATA_UUID]})])


# A GATT object that went away between discovery steps, as BlueZ answers for it.
GONE = {'error': 'org.freedesktop.DBus.Error.UnknownObject', 'message': 'no such object', 'property': 'UUID'}
GONE_TEXT = 'not found: the target object was either not present or removed'


def test_a_service_uuid_that_cannot_be_read_fails_the_connect_and_releases_the_link(bt):
    bt.discover(BIKE)
    bt.control.SetFault(BIKE_PATH + '/service0011', 'Get', GONE)
    failure = 'Failed to get services: ' + GONE_TEXT
    assert bt.connect() == ('err', failure)
    assert bt.messages(BT, 'WARN') == ['Connect failed for %s, releasing link: %s' % (BIKE, failure)]
    assert bt.calls('Disconnect', BIKE_PATH)
    assert bt.connected_ids() == []


def test_a_characteristic_uuid_that_fails_once_repeats_the_whole_listing_after_the_pause(bt):
    bt.discover(BIKE)
    bt.control.SetFault(BIKE_FEATURE, 'Get', dict(GONE, count=1))
    started = time.monotonic()
    assert bt.connect() == ('ok', BIKE_INFO)
    assert time.monotonic() - started >= 2
    assert bt.messages(BT, 'WARN') == ['Failed to get characteristics (attempt 1/10): ' + GONE_TEXT]
    # The attempt read the UUIDs again from the first characteristic on; nothing was started twice.
    assert len(bt.property_reads('UUID', BIKE_DATA)) == 2
    assert len(bt.property_reads('UUID', BIKE_FEATURE)) == 2
    harness.wait_until(lambda: len(bt.calls('StartNotify')) >= 2, 10, 'two starts of notifications')
    assert sorted(c['path'] for c in bt.calls('StartNotify')) == sorted([BIKE_DATA, BIKE_CONTROL])
    assert bt.calls('Disconnect') == []


@pytest.mark.slow
def test_a_characteristic_uuid_that_never_reads_fails_the_connect_after_ten_attempts(bt):
    bt.discover(BIKE)
    bt.control.SetFault(BIKE_MAKER, 'Get', GONE)
    started = time.monotonic()
    failure = 'Failed to get characteristics: ' + GONE_TEXT
    assert bt.connect(timeout=60) == ('err', failure)
    assert time.monotonic() - started >= 18  # nine pauses of 2 s
    assert bt.messages(BT, 'WARN') == (['Failed to get characteristics (attempt %d/10): %s' % (n, GONE_TEXT)
                                        for n in range(1, 11)] +
                                       ['Connect failed for %s, releasing link: %s' % (BIKE, failure)])
    assert len(bt.property_reads('UUID', BIKE_MAKER)) == 10
    assert bt.calls('Disconnect', BIKE_PATH)
    assert bt.connected_ids() == []
