"""The link of a connected device, against the fake BlueZ: a device that switches off, and disconnect as BlueZ
accepts, refuses or never answers it."""

import time

import pytest

import harness
from bt_helpers import BIKE, BIKE_DATA, BIKE_DATA_UUID, BIKE_PATH, BT, FTMS, HR
from bt_helpers import bt  # noqa: F401  (the fixture)

FAKE_BLUEZ = 'fitness'

# The link is tested every 2 s; the margin covers one test and the road of the event to the page.
DROPOUT_WITHIN = 2 + 2


@pytest.fixture
def bike(bt):
    """bt with the bike connected and its bike data reaching the page."""
    bt.discover(BIKE)
    outcome = bt.connect()
    assert outcome[0] == 'ok', outcome
    bt.wait_notifying(BIKE_DATA)
    bt.emit_value(BIKE_DATA, [1])
    bt.wait_event('notifyValue', lambda p: p['value'] == [1])
    bt.begin()
    return bt


def assert_quiet_after(bt, seconds=1.0):
    """Values emitted at BlueZ for the bike no longer reach the page (emitted only where BlueZ still notifies)."""
    before = len(bt.notified(BIKE))
    if bt.control.IsNotifying(BIKE_DATA):
        bt.control.EmitValue(BIKE_DATA, bytes([99]))
    time.sleep(seconds)
    assert bt.notified(BIKE)[before:] == []


def test_a_device_that_switches_off_drops_out_once(bike):
    bike.control.SetConnected(BIKE_PATH, False)
    switched_off = time.monotonic()
    payload = bike.wait_event('dropout', timeout=DROPOUT_WITHIN + 5)
    assert time.monotonic() - switched_off <= DROPOUT_WITHIN
    assert payload == [{'deviceId': BIKE}]
    assert bike.messages(BT, 'WARN') == ['Device dropout: %s' % BIKE]
    assert bike.connected_ids() == []
    assert bike.invoke('read_value', {'deviceId': BIKE, 'serviceUuid': FTMS, 'characteristicUuid': BIKE_DATA_UUID}) \
        == ('err', 'Characteristic not found')
    # Past the next test of the link: still one line and one event, and nothing was sent to BlueZ for it.
    time.sleep(2.5)
    assert len(bike.events('dropout')) == 1
    assert bike.messages(BT, 'WARN') == ['Device dropout: %s' % BIKE]
    assert bike.calls('Disconnect') == []


def test_disconnect_ends_the_link_and_its_notifications_and_a_second_one_is_silent(bike):
    assert bike.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)
    assert bike.messages(BT, 'INFO') == ['Disconnected from %s' % BIKE]
    assert len(bike.calls('Disconnect', BIKE_PATH)) == 1
    assert bike.connected_ids() == []
    assert_quiet_after(bike)
    marker = len(bike.lines())
    # Ids that are not connected: null, nothing logged, nothing sent.
    for device_id in [BIKE, BIKE.lower(), HR, 'never seen']:
        assert bike.invoke('disconnect', {'deviceId': device_id}) == ('ok', None), device_id
    assert len(bike.calls('Disconnect')) == 1
    # The watcher finds no entry at its next test and ends without an event.
    time.sleep(2.5)
    assert bike.lines()[marker:] == [] and bike.events('dropout') == []


def test_a_refused_disconnect_is_logged_and_the_device_is_released_all_the_same(bike):
    bike.control.SetFault(BIKE_PATH, 'Disconnect', {'error': 'org.bluez.Error.Failed', 'message': 'Busy'})
    assert bike.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)
    assert bike.messages(BT, 'WARN') == ['Failed to disconnect: error: Bluetooth operation failed: Busy']
    assert bike.messages(BT, 'INFO') == ['Disconnected from %s' % BIKE]
    assert bike.connected_ids() == []
    # The link is still up at BlueZ, yet the forwarders ended with the command and notifications were stopped.
    harness.wait_until(lambda: not bike.control.IsNotifying(BIKE_DATA), 5, 'the notifications to stop at BlueZ')
    assert len(bike.calls('StopNotify', BIKE_DATA)) == 1
    assert_quiet_after(bike)
    time.sleep(2)
    assert bike.events('dropout') == []


def test_a_disconnect_that_bluez_never_answers_times_out_after_five_seconds(bike):
    bike.control.SetFault(BIKE_PATH, 'Disconnect', {'no_answer': True})
    started = time.monotonic()
    assert bike.invoke('disconnect', {'deviceId': BIKE}, timeout=20) == ('ok', None)
    assert 4.9 <= time.monotonic() - started <= 7.5
    assert bike.messages(BT, 'WARN') == ['Disconnect timed out after 5s']
    assert bike.messages(BT, 'INFO') == ['Disconnected from %s' % BIKE]
    assert bike.connected_ids() == []
    assert_quiet_after(bike, 0.5)
