"""Scanning as the page meets it, against the fake BlueZ: the filter, which devices are reported and how, restarts
and stops, a refused discovery and the 30-second limit."""

import time

import pytest

import harness
from bt_helpers import ADAPTER, ADAPTER_PATH, BIKE, BT, DEVICE_INFORMATION, FTMS, HEART_RATE, HR, IPC
from bt_helpers import bt  # noqa: F401  (the fixture)

FAKE_BLUEZ = 'fitness'

DEFAULT_SCAN = 'Scanning for [%s]' % FTMS
END_LINES = ('Scan ended', 'Scan timed out')


def scan_ends(bt):
    """The lines by which scans ended since the test began."""
    return [m for m in bt.messages(BT) if m in END_LINES or m.startswith('Scan failed: ')]


def wait_discovery_released(bt, timeout=10):
    """Waits until BlueZ stopped discovering and every StartDiscovery since the test began had its StopDiscovery."""
    def released():
        starts = len(bt.calls('StartDiscovery', ADAPTER_PATH))
        stops = len(bt.calls('StopDiscovery', ADAPTER_PATH))
        return starts == stops and not bt.control.IsDiscovering(ADAPTER)
    harness.wait_until(released, timeout, 'the discovery to be stopped')


@pytest.mark.parametrize('args, ignored', [
    ('omitted', []),
    (None, []),
    ({}, []),
    ([], []),
    ({'filterUuids': None}, []),
    ({'filterUuids': []}, []),
    ({'filterUuids': ['180d']}, ['Invalid UUID 180d: invalid length: found 4']),
    ({'filterUuids': ['180d', 'not-a-uuid', '']},
     ['Invalid UUID 180d: invalid length: found 4', 'Invalid UUID not-a-uuid: invalid character: found `n` at 0',
      'Invalid UUID : invalid length: found 0']),
])
def test_without_a_usable_filter_the_fitness_machine_service_is_scanned_for(bt, args, ignored):
    if args == 'omitted':
        outcome = bt.invoke('start_scan', omit_args=True)
    else:
        outcome = bt.invoke('start_scan', args)
    assert outcome == ('ok', None)
    bt.wait_log(DEFAULT_SCAN, level='INFO')
    bt.wait_event('deviceDiscovered', lambda p: p['deviceId'] == BIKE)
    assert bt.messages(BT, 'WARN') == ['Ignoring filter entry: ' + text for text in ignored]
    # BlueZ is asked for every device; the service match is made per device.
    filters = [c['args'] for c in bt.calls('SetDiscoveryFilter', ADAPTER_PATH)]
    assert filters == [[{'UUIDs': [], 'Transport': 'auto', 'DuplicateData': True, 'Discoverable': False}]]
    assert bt.invoke('stop_scan') == ('ok', None)


def test_filter_entries_are_logged_in_lower_case_hyphenated_form(bt):
    filter_uuids = ['0000180D-0000-1000-8000-00805F9B34FB', '{00001826-0000-1000-8000-00805F9B34FB}', 'x',
                    'URN:UUID:0000180d-0000-1000-8000-00805f9b34fb', '0000180a00001000800000805F9B34FB']
    bt.scan({'filterUuids': filter_uuids}, wait_for=(BIKE, HR))
    bt.wait_log('Scanning for [%s, %s, %s, %s]' % (HEART_RATE, FTMS, HEART_RATE, DEVICE_INFORMATION))
    assert bt.messages(BT, 'WARN') == ['Ignoring filter entry: Invalid UUID x: invalid character: found `x` at 0']
    # A device matching two of the filter's services is still reported once.
    time.sleep(0.5)
    assert len(bt.discovered(BIKE)) == 1 and len(bt.discovered(HR)) == 1


def test_a_known_matching_device_is_reported_right_after_the_scan_starts(bt):
    paired = 'C0:FF:EE:00:01:01'
    bt.add_device(paired, alias='Paired Trainer', uuids=[HEART_RATE, FTMS], paired=True)
    started = time.monotonic()
    bt.scan(wait_for=(paired, BIKE), timeout=10)
    assert time.monotonic() - started < 5
    assert bt.discovered(paired) == [{'deviceId': paired, 'deviceName': 'Paired Trainer'}]


def test_devices_added_during_a_scan(bt):
    """Reported once even when removed and added again; only those with a matching service list; an empty alias
    is an empty name, an unreadable one no name."""
    bt.scan()
    again = 'C0:FF:EE:00:02:01'
    bt.add_device(again, alias='Comes Back', uuids=[FTMS])
    bt.wait_event('deviceDiscovered', lambda p: p['deviceId'] == again)
    bt.remove_device(again)
    bt.add_device(again, alias='Came Back', uuids=[FTMS])
    without_list = 'C0:FF:EE:00:02:02'
    other_service = 'C0:FF:EE:00:02:03'
    empty_alias = 'C0:FF:EE:00:02:04'
    no_alias = 'C0:FF:EE:00:02:05'
    last = 'C0:FF:EE:00:02:06'
    bt.add_device(without_list, alias='No List', uuids=None)
    bt.add_device(other_service, alias='Heart Only', uuids=[HEART_RATE, DEVICE_INFORMATION])
    bt.add_device(empty_alias, alias='', uuids=[FTMS])
    bt.add_device(no_alias, alias=None, uuids=[DEVICE_INFORMATION, FTMS])
    # Devices are handled in the order BlueZ announced them: once the last one is reported, so are the others.
    bt.add_device(last, alias='Last', uuids=[FTMS])
    bt.wait_event('deviceDiscovered', lambda p: p['deviceId'] == last)
    time.sleep(0.5)
    assert bt.discovered(again) == [{'deviceId': again, 'deviceName': 'Comes Back'}]
    assert bt.discovered(without_list) == [] and bt.discovered(other_service) == []
    assert bt.discovered(empty_alias) == [{'deviceId': empty_alias, 'deviceName': ''}]
    assert bt.discovered(no_alias) == [{'deviceId': no_alias, 'deviceName': None}]
    assert len(bt.discovered(BIKE)) == 1
    assert scan_ends(bt) == []


def test_start_scan_during_a_scan_restarts_it_silently_and_reports_every_device_again(bt):
    bt.scan()
    bt.scan()
    bt.wait_log(DEFAULT_SCAN, count=2)
    assert len(bt.discovered(BIKE)) == 2
    assert bt.invoke('stop_scan') == ('ok', None)
    wait_discovery_released(bt)
    assert scan_ends(bt) == []


def test_stop_scan_twice_answers_null_both_times_and_stops_the_discovery(bt):
    assert bt.invoke('stop_scan') == ('ok', None)  # nothing running
    bt.scan()
    assert bt.invoke('stop_scan') == ('ok', None)
    wait_discovery_released(bt)
    assert len(bt.calls('StopDiscovery', ADAPTER_PATH)) == 1
    assert bt.invoke('stop_scan', {'filterUuids': 7}) == ('ok', None)
    time.sleep(0.5)
    assert len(bt.calls('StopDiscovery', ADAPTER_PATH)) == 1
    assert scan_ends(bt) == []
    assert not [m for m in bt.messages(IPC) if 'stop_scan' in m]


@pytest.mark.parametrize('error, message, text', [
    ('org.bluez.Error.NotReady', 'Resource Not Ready', 'not ready: Bluetooth device not ready: Resource Not Ready'),
    ('org.bluez.Error.Failed', '', 'error: Bluetooth operation failed'),
])
def test_a_refused_start_of_discovery_fails_the_scan_in_the_log_only(bt, error, message, text):
    bt.control.SetFault(ADAPTER_PATH, 'StartDiscovery', {'error': error, 'message': message})
    assert bt.invoke('start_scan') == ('ok', None)
    bt.wait_log('Scan failed: ' + text, level='WARN')
    time.sleep(1)
    assert bt.events('deviceDiscovered') == []
    assert scan_ends(bt) == ['Scan failed: ' + text]


@pytest.mark.slow
def test_a_scan_left_alone_times_out_after_30_seconds(bt):
    started = time.monotonic()
    bt.scan()
    bt.wait_log('Scan timed out', level='INFO', timeout=45)
    assert 29.5 <= time.monotonic() - started <= 35
    wait_discovery_released(bt)
    reported = len(bt.events('deviceDiscovered'))
    # A late device is no longer reported, and the time-out is logged once.
    bt.add_device('C0:FF:EE:00:03:01', alias='Too Late', uuids=[FTMS])
    time.sleep(1.5)
    assert len(bt.events('deviceDiscovered')) == reported
    assert scan_ends(bt) == ['Scan timed out']
