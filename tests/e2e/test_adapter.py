"""Acquiring the adapter, each case in a program of its own: no adapter, an adapter switched on during the wait
for power, one that stays off, and one removed during the wait. A failure is not kept: the next command tries
again."""

import time

import pytest

import harness
from bt_helpers import ADAPTER, ADAPTER_PATH, BIKE, EVENTS, IPC, Bt, restore_preset

FAKE_BLUEZ = 'fitness'

ADAPTER_IFACE = 'org.bluez.Adapter1'


@pytest.fixture
def fresh(environment, launch):
    """Returns start(): a new program with its Bt view, started once the test has set the fake up."""
    control = environment.fake.control
    control.ClearFaults()
    views = []

    def start():
        control.ClearCalls()
        program = launch()
        page = program.page
        for event in EVENTS:
            page.listen(event)
        view = Bt(program, page, environment.fake)
        views.append(view)
        return view
    yield start
    restore_preset(control)
    for view in views:
        view.teardown()


def attempts(bt):
    """The acquisitions that reached BlueZ: listings of its objects."""
    return len(bt.calls('GetManagedObjects', '/'))


def test_without_an_adapter_commands_fail_at_once_until_one_appears(environment, fresh):
    control = environment.fake.control
    control.RemoveAdapter(ADAPTER)
    bt = fresh()
    started = time.monotonic()
    assert bt.invoke('start_scan') == ('err', 'Bluetooth adapter not found')
    assert time.monotonic() - started < 2.5  # no wait for power
    assert 'Command start_scan failed: Bluetooth adapter not found' in bt.messages(IPC, 'WARN')
    assert bt.events('deviceDiscovered') == []
    assert attempts(bt) >= 1
    restore_preset(control)
    bt.scan()
    assert bt.invoke('stop_scan') == ('ok', None)


def test_an_adapter_switched_on_during_the_wait_is_used(environment, fresh):
    control = environment.fake.control
    control.SetPowered(ADAPTER, False)
    bt = fresh()
    pending = bt.start('start_scan', {})
    harness.wait_until(lambda: bt.property_reads('Powered', ADAPTER_PATH), 10, 'the read of Powered')
    time.sleep(0.3)
    # Powered false again and a change of another property do not end the wait.
    control.SetPowered(ADAPTER, False)
    control.SetProperty(ADAPTER_PATH, ADAPTER_IFACE, 'Alias', 'renamed')
    time.sleep(0.5)
    assert not pending.done()
    control.SetPowered(ADAPTER, True)
    assert pending.settle() == ('ok', None)
    assert 0.7 <= pending.elapsed < 2.9
    bt.wait_event('deviceDiscovered', lambda p: p['deviceId'] == BIKE)
    assert bt.invoke('stop_scan') == ('ok', None)


def test_an_adapter_that_stays_off_fails_after_three_seconds_each_time(environment, fresh):
    control = environment.fake.control
    control.SetPowered(ADAPTER, False)
    bt = fresh()
    for _ in range(2):
        listings = attempts(bt)
        started = time.monotonic()
        assert bt.invoke('start_scan') == ('err', 'Bluetooth is turned off')
        assert 2.8 <= time.monotonic() - started < 5
        # Nothing of the failed attempt is kept: each command lists the adapters and reads Powered again.
        assert attempts(bt) == listings + 1
    assert len(bt.property_reads('Powered', ADAPTER_PATH)) == 2
    assert bt.messages(IPC, 'WARN').count('Command start_scan failed: Bluetooth is turned off') == 2
    control.SetPowered(ADAPTER, True)
    bt.scan()
    assert bt.invoke('stop_scan') == ('ok', None)


def test_an_adapter_removed_during_the_wait_fails_with_the_closed_stream(environment, fresh):
    control = environment.fake.control
    control.SetPowered(ADAPTER, False)
    bt = fresh()
    pending = bt.start('start_scan', {})
    harness.wait_until(lambda: bt.property_reads('Powered', ADAPTER_PATH), 10, 'the read of Powered')
    time.sleep(0.3)
    control.RemoveAdapter(ADAPTER)
    assert pending.settle() == ('err', 'an internal error has occured: adapter event stream closed unexpectedly')
    assert pending.elapsed < 2.5
