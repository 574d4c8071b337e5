"""Acquiring the adapter against a BlueZ that is missing, has no adapter, has it switched off, loses it during the
wait for power or never answers: each failure reaches the page with its text, nothing is kept, and the next
command tries again. The 3-second wait for power is tested at its real length."""

import time

import faultkit as fk
from faultkit import BIKE, Pending

# No preset: each test starts the fake BlueZ itself, at the moment it needs it.
FAKE_BLUEZ = None

POWER_WAIT = 3.0


def add_bike(control):
    control.AddDevice('hci0', BIKE, {'alias': 'Velocanto Bike', 'uuids': [fk.FITNESS_MACHINE], 'gatt': 'fitness'})


def test_bluez_absent_at_first_then_present(environment, app, page):
    # Nobody owns org.bluez on the system bus.
    assert page.invoke('start_scan', {}) == ('err', 'Bluetooth adapter not found')
    assert page.invoke('connect', {'deviceId': BIKE}) == ('err', 'Device not found: scan first')
    assert page.invoke('get_connected_devices') == ('ok', [])
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert 'Command start_scan failed: Bluetooth adapter not found' in app.log_messages('velocanto::ipc', 'WARN')

    # BlueZ without an adapter: the same text as soon as the listing answers, without the wait for power.
    control = environment.start_fake('none').control
    started = time.monotonic()
    assert page.invoke('start_scan', {}) == ('err', 'Bluetooth adapter not found')
    assert time.monotonic() - started < POWER_WAIT - 0.5

    # An adapter that is off: the whole wait, then "turned off"; the next command waits again.
    control.AddAdapter('hci0', False)
    add_bike(control)
    for _ in range(2):
        attempt = Pending(page, 'start_scan', {})
        assert attempt.result() == ('err', 'Bluetooth is turned off')
        assert POWER_WAIT - 0.1 <= attempt.elapsed < POWER_WAIT + 1.5, attempt.elapsed

    # Switched on a second into the wait: the scan starts then, and the device is found.
    page.listen('deviceDiscovered')
    attempt = Pending(page, 'start_scan', {})
    time.sleep(1.0)
    control.SetPowered('hci0', True)
    assert attempt.result() == ('ok', None)
    assert 0.9 <= attempt.elapsed < POWER_WAIT - 0.5, attempt.elapsed
    page.wait_event('deviceDiscovered', lambda p: p['deviceId'] == BIKE, timeout=30)
    assert fk.connect(page, BIKE)['deviceName'] == 'Velocanto Bike'


def test_adapter_removed_during_the_wait_for_power(environment, app, page):
    control = environment.start_fake('none').control
    control.AddAdapter('hci0', False)
    attempt = Pending(page, 'start_scan', {})
    time.sleep(0.7)
    control.RemoveAdapter('hci0')
    # The stream of the adapter's changes ends: the wait fails at once, not with "turned off" after 3 seconds.
    assert attempt.result() == ('err', 'an internal error has occured: adapter event stream closed unexpectedly')
    assert attempt.elapsed < POWER_WAIT - 0.5, attempt.elapsed
    # Nothing was kept: the next command finds the adapter that is there now.
    control.AddAdapter('hci0', True)
    assert page.invoke('start_scan', {}) == ('ok', None)
    assert page.invoke('stop_scan') == ('ok', None)


def test_unanswered_calls_while_acquiring(environment, app, page):
    control = environment.start_fake('fitness').control
    # A Powered read that BlueZ never answers is bounded by the 3-second wait: "turned off", though it is on.
    control.SetFault(fk.ADAPTER_PATH, 'Get', {'no_answer': True, 'property': 'Powered', 'count': 1})
    attempt = Pending(page, 'start_scan', {})
    assert attempt.result() == ('err', 'Bluetooth is turned off')
    assert POWER_WAIT - 0.1 <= attempt.elapsed < POWER_WAIT + 1.5, attempt.elapsed
    assert page.invoke('start_scan', {}) == ('ok', None)
    assert page.invoke('stop_scan') == ('ok', None)


def test_an_unanswered_listing_holds_only_its_own_command(environment, app, page):
    control = environment.start_fake('fitness').control
    # The listing has no limit of the program's own (only the client's 120-second reply limit, not waited for
    # here): the command waits, while the commands that need no adapter are served.
    control.SetFault('/', 'GetManagedObjects', {'no_answer': True, 'count': 1})
    scan = Pending(page, 'start_scan', {})
    time.sleep(POWER_WAIT + 1)
    assert scan.settled() is None
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert page.invoke('get_connected_devices') == ('ok', [])
    assert page.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)
    assert page.invoke('stop_scan') == ('ok', None)
