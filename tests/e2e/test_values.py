"""Reading, writing and notifications of a connected device, against the fake BlueZ: the UUID forms, the lookup
failures, the refusals of BlueZ in their texts, what reaches BlueZ for each kind of write, and notifyValue."""

import pytest

from bt_helpers import (BIKE, BIKE_CONTROL, BIKE_DATA, BIKE_DATA_UUID, BIKE_FEATURE, CONTROL_POINT_UUID,
                        DEVICE_INFORMATION, FEATURE_UUID, FEATURE_VALUE, FTMS, HEART_RATE, HR, HR_MEASUREMENT,
                        HR_MEASUREMENT_UUID, IPC)
from bt_helpers import bt  # noqa: F401  (the fixture)

FAKE_BLUEZ = 'fitness'


@pytest.fixture
def bike(bt):
    """bt with the bike connected (no filter)."""
    bt.discover(BIKE)
    outcome = bt.connect()
    assert outcome[0] == 'ok', outcome
    bt.wait_notifying(BIKE_DATA)
    bt.wait_notifying(BIKE_CONTROL)
    bt.begin()
    return bt


def characteristic(service=FTMS, char=FEATURE_UUID, device_id=BIKE, **more):
    return dict({'deviceId': device_id, 'serviceUuid': service, 'characteristicUuid': char}, **more)


FORMS = [
    lambda u: u,
    str.upper,
    lambda u: '{%s}' % u,
    lambda u: '{%s}' % u.upper(),
    lambda u: 'urn:uuid:' + u,
    lambda u: 'URN:UUID:' + u.upper(),
    lambda u: u.replace('-', ''),
]


def test_read_value_accepts_every_uuid_form_and_reads_from_bluez_each_time(bike):
    for form in FORMS:
        assert bike.invoke('read_value', characteristic(form(FTMS), form(FEATURE_UUID))) == ('ok', FEATURE_VALUE), \
            form(FTMS)
    assert len(bike.calls('ReadValue', BIKE_FEATURE)) == len(FORMS)
    # Nothing is cached: a new value at BlueZ is what the next read gives.
    bike.control.SetProperty(BIKE_FEATURE, 'org.bluez.GattCharacteristic1', 'Value', [])
    bike.restore.append(lambda: bike.control.SetProperty(BIKE_FEATURE, 'org.bluez.GattCharacteristic1', 'Value',
                                                         FEATURE_VALUE))
    assert bike.invoke('read_value', characteristic()) == ('ok', [])


LOOKUP_FAILURES = [
    # Both texts invalid: the service text is named.
    (characteristic('180d', 'nope'), 'Invalid UUID 180d: invalid length: found 4'),
    (characteristic(FTMS, 'nope'), 'Invalid UUID nope: invalid character: found `n` at 0'),
    (characteristic('{%s' % FTMS, FEATURE_UUID), 'Invalid UUID {%s: invalid character: found `{` at 0' % FTMS),
    (characteristic(device_id=BIKE.lower()), 'Characteristic not found'),
    (characteristic(device_id=HR), 'Characteristic not found'),
    (characteristic(DEVICE_INFORMATION, FEATURE_UUID), 'Characteristic not found'),
    (characteristic(HEART_RATE, HR_MEASUREMENT_UUID), 'Characteristic not found'),
]


@pytest.mark.parametrize('command', ['read_value', 'write_value', 'write_value_without_response'])
def test_lookup_failures_reach_the_page_and_send_nothing(bike, command):
    for args, text in LOOKUP_FAILURES:
        if command != 'read_value':
            args = dict(args, value=[1])
        assert bike.invoke(command, args) == ('err', text), args
        assert 'Command %s failed: %s' % (command, text) in bike.messages(IPC, 'WARN')
    assert [c for c in bike.control.GetCalls() if c['member'] in ('ReadValue', 'WriteValue')] == []


@pytest.mark.parametrize('path, fault, text', [
    (BIKE_FEATURE, {'error': 'org.bluez.Error.NotPermitted', 'message': 'M'},
     'permission denied: Bluetooth operation not permitted: M'),
    (BIKE_FEATURE, {'error': 'org.bluez.Error.NotPermitted', 'message': ''},
     'permission denied: Bluetooth operation not permitted'),
    (BIKE_FEATURE, {'error': 'com.example.Error.Odd', 'message': 'odd'},
     'error: internal error: D-Bus error com.example.Error.Odd: odd'),
    # Without the read flag the read still goes to BlueZ, which refuses it.
    (BIKE_DATA, None, 'permission denied: Bluetooth operation not permitted: Read not permitted'),
])
def test_a_refused_read_fails_with_the_client_text(bike, path, fault, text):
    if fault:
        bike.control.SetFault(path, 'ReadValue', fault)
    char = FEATURE_UUID if path == BIKE_FEATURE else BIKE_DATA_UUID
    assert bike.invoke('read_value', characteristic(char=char)) == ('err', 'Failed to read value: ' + text)
    assert len(bike.calls('ReadValue', path)) == 1


OPTION_TYPES = {'offset': 'q', 'type': 's', 'prepare-authorize': 'b'}


def writes_of(kind, values):
    return [{'value': v, 'options': {'offset': 0, 'type': kind, 'prepare-authorize': False},
             'option_types': OPTION_TYPES} for v in values]


def test_both_kinds_of_write_reach_bluez_whole_including_an_empty_value(bike):
    control_point = characteristic(char=CONTROL_POINT_UUID)
    for value in ([0x00], [], [0x05, 0xFF, 0x00, 0x80]):
        assert bike.invoke('write_value', dict(control_point, value=value)) == ('ok', None)
    assert bike.control.GetWrites(BIKE_CONTROL) == writes_of('request', [[0x00], [], [0x05, 0xFF, 0x00, 0x80]])
    # The properties are not consulted: BlueZ refuses a write without response the characteristic lacks.
    assert bike.invoke('write_value_without_response', dict(control_point, value=[1])) == \
        ('err', 'Failed to write value: the Bluetooth operation is unsupported: Bluetooth operation not supported: '
                'Operation is not supported')
    bike.set_flags(BIKE_CONTROL, ['write', 'write-without-response', 'indicate'], ['write', 'indicate'])
    for value in ([7], []):
        assert bike.invoke('write_value_without_response', dict(control_point, value=value)) == ('ok', None)
    assert bike.control.GetWrites(BIKE_CONTROL)[3:] == writes_of('command', [[7], []])
    assert len(bike.calls('WriteValue', BIKE_CONTROL)) == 6


@pytest.mark.parametrize('fault, text', [
    ({'error': 'org.freedesktop.DBus.Error.UnknownObject', 'message': 'gone'},
     'not found: the target object was either not present or removed'),
    ({'error': 'org.bluez.Error.InvalidLength', 'message': ''},
     'invalid paramter: the data provided is of invalid length'),
])
def test_a_refused_write_fails_with_the_client_text(bike, fault, text):
    bike.control.SetFault(BIKE_CONTROL, 'WriteValue', fault)
    for command in ('write_value', 'write_value_without_response'):
        args = characteristic(char=CONTROL_POINT_UUID, value=[1, 2])
        assert bike.invoke(command, args) == ('err', 'Failed to write value: ' + text), command


def test_notifications_arrive_in_order_per_characteristic_and_device(bike):
    bike.discover(HR)
    outcome = bike.connect(HR)
    assert outcome[0] == 'ok', outcome
    bike.wait_notifying(HR_MEASUREMENT)
    values = [[1, 2, 3], [], [255] * 20, [0]]
    for value in values:
        bike.emit_value(BIKE_DATA, value)
        bike.emit_value(HR_MEASUREMENT, list(reversed(value)))
    bike.emit_value(BIKE_CONTROL, [0x80, 0x00, 0x01])  # an indication comes the same way
    bike.wait_event('notifyValue', lambda p: p['characteristicUuid'] == CONTROL_POINT_UUID)
    bike.wait_event('notifyValue', lambda p: p['deviceId'] == HR, count=len(values))
    bike.wait_event('notifyValue', lambda p: p['characteristicUuid'] == BIKE_DATA_UUID, count=len(values))
    assert bike.notified(BIKE, BIKE_DATA_UUID) == [
        {'deviceId': BIKE, 'serviceUuid': FTMS, 'characteristicUuid': BIKE_DATA_UUID, 'value': v} for v in values]
    assert bike.notified(HR) == [
        {'deviceId': HR, 'serviceUuid': HEART_RATE, 'characteristicUuid': HR_MEASUREMENT_UUID,
         'value': list(reversed(v))} for v in values]
    assert bike.notified(BIKE, CONTROL_POINT_UUID) == [
        {'deviceId': BIKE, 'serviceUuid': FTMS, 'characteristicUuid': CONTROL_POINT_UUID, 'value': [0x80, 0, 1]}]
