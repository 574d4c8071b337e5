"""BlueZ never answering: each waiting command is bounded by the limit that applies to it, and holds up nothing
else while it waits.

The limits, and what the tests here wait for:
- Disconnect: the program's own 5-second limit ("Disconnect timed out after 5s", reply null): real length.
- Connect, ReadValue, WriteValue, StartNotify: no limit of the program's own, only the client's 120-second reply
  limit. The first test checks that they wait without blocking the rest; the last waits the real 120 seconds for
  all of them at once (and for the 120-second wait for ServicesResolved), so the suite pays it once.
- The Powered read during acquisition: the 3-second wait (test_fault_acquisition.py).
"""

import time

import faultkit as fk
from faultkit import BIKE, HR, Pending

FAKE_BLUEZ = 'fitness'

CLIENT_REPLY_LIMIT = 120.0
SLOW = 'C0:FF:EE:00:00:03'
SLOW_PATH = fk.ADAPTER_PATH + '/dev_C0_FF_EE_00_00_03'

NEVER = {'no_answer': True}


def test_unanswered_disconnect_times_out_after_5_seconds(app, page, bluez):
    fk.scan_for(page, [BIKE])
    fk.connect(page, BIKE)
    page.listen('notifyValue')
    bluez.control.StartStream(fk.BIKE_DATA_PATH, 20, 0)
    page.wait_event('notifyValue', timeout=10)
    bluez.control.SetFault(fk.BIKE_PATH, 'Disconnect', NEVER)
    leaving = Pending(page, 'disconnect', {'deviceId': BIKE})
    # The entry is gone and its forwarders stopped before BlueZ was asked: nothing more arrives meanwhile.
    fk.harness.wait_until(lambda: page.invoke('get_connected_devices') == ('ok', []), 3, 'the entry removed')
    time.sleep(0.3)
    page.clear_events()
    time.sleep(1.0)
    assert page.events('notifyValue') == []
    assert page.invoke('read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)) == \
        ('err', 'Characteristic not found')
    assert leaving.result() == ('ok', None)
    assert 4.9 <= leaving.elapsed < 7.5, leaving.elapsed
    assert fk.count_lines(app, 'Disconnect timed out after 5s', 'WARN') == 1
    assert fk.count_lines(app, 'Disconnected from ' + BIKE, 'INFO') == 1
    bluez.control.StopStream(fk.BIKE_DATA_PATH)


def _start_unanswered(page, bluez):
    """The bike connected with its Indoor Bike Data start unanswered; then a connect of the HR sensor, a read and a
    write of the bike left unanswered. Returns the pending requests by name."""
    control = bluez.control
    fk.scan_for(page, [BIKE, HR])
    control.SetFault(fk.BIKE_DATA_PATH, 'StartNotify', NEVER)
    # Discovery does not wait for the forwarder's start.
    fk.connect(page, BIKE)
    control.SetFault(fk.HR_PATH, 'Connect', NEVER)
    control.SetFault(fk.FEATURE_PATH, 'ReadValue', NEVER)
    control.SetFault(fk.CONTROL_POINT_PATH, 'WriteValue', NEVER)
    return {
        'connect': Pending(page, 'connect', {'deviceId': HR}),
        'read': Pending(page, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)),
        'write': Pending(page, 'write_value',
                         dict(fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.CONTROL_POINT), value=[0x00])),
    }


def test_unanswered_calls_wait_without_holding_up_the_rest(app, page, bluez):
    control = bluez.control
    waiting = _start_unanswered(page, bluez)
    # A second connect of the same device waits behind the first (its connect lock).
    waiting['connect again'] = Pending(page, 'connect', {'deviceId': HR})
    time.sleep(2.0)

    # Everything else is served meanwhile.
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert [d['deviceId'] for d in page.invoke('get_connected_devices')[1]] == [BIKE]
    assert page.invoke('read_value', fk.characteristic(BIKE, fk.DEVICE_INFORMATION, fk.MANUFACTURER)) == \
        ('ok', list(b'Velocanto'))
    assert page.invoke('write_value_without_response',
                       dict(fk.characteristic(BIKE, fk.DEVICE_INFORMATION, fk.MANUFACTURER), value=[1])) == \
        ('err', 'Failed to write value: the Bluetooth operation is unsupported: Bluetooth operation not supported: '
                'Operation is not supported')
    assert page.invoke('disconnect', {'deviceId': HR}) == ('ok', None)
    page.listen('notifyValue')
    fk.harness.wait_until(lambda: control.EmitValue(fk.CONTROL_POINT_PATH, [9]), 10, 'the indication session')
    assert page.wait_event('notifyValue', timeout=10)[0]['characteristicUuid'] == fk.CONTROL_POINT

    # Still waiting: no program limit applies to these.
    time.sleep(2.0)
    assert {name: p.settled() for name, p in waiting.items()} == {name: None for name in waiting}
    assert fk.count_lines(app, 'Notifications unavailable for ' + fk.INDOOR_BIKE_DATA) == 0
    failed = [m for m in app.log_messages('velocanto::ipc', 'WARN') if m.startswith('Command ')]
    assert not [m for m in failed if m.split()[1] in ('connect', 'read_value', 'write_value')], failed


def test_unanswered_calls_end_at_the_clients_reply_limit(app, page, bluez):
    control = bluez.control
    # A device whose services BlueZ never resolves: discovery waits for them up to 120 seconds.
    control.AddDevice('hci0', SLOW, {'alias': 'Slow Bike', 'uuids': [fk.FITNESS_MACHINE], 'gatt': 'fitness',
                                     'resolve_delay_ms': 3600 * 1000})
    fk.scan_for(page, [SLOW])
    resolving = Pending(page, 'connect', {'deviceId': SLOW})
    waiting = _start_unanswered(page, bluez)
    started = time.monotonic()

    outcomes = {name: p.result(timeout=CLIENT_REPLY_LIMIT + 30) for name, p in waiting.items()}
    assert outcomes['connect'][0] == 'err' and outcomes['connect'][1].startswith('Failed to connect: ' + fk.NO_REPLY)
    assert outcomes['read'][0] == 'err' and outcomes['read'][1].startswith('Failed to read value: ' + fk.NO_REPLY)
    assert outcomes['write'][0] == 'err' and outcomes['write'][1].startswith('Failed to write value: ' + fk.NO_REPLY)
    for name, p in waiting.items():
        assert CLIENT_REPLY_LIMIT - 1 <= p.elapsed < CLIENT_REPLY_LIMIT + 10, (name, p.elapsed)
    fk.wait_count(app, 'Notifications unavailable for ' + fk.INDOOR_BIKE_DATA, 1, 'WARN', timeout=15)
    assert time.monotonic() - started >= CLIENT_REPLY_LIMIT - 5

    not_resolved = 'not ready: GATT services have not been resolved for that Bluetooth device'
    assert resolving.result(timeout=30) == ('err', not_resolved)
    assert CLIENT_REPLY_LIMIT - 1 <= resolving.elapsed < CLIENT_REPLY_LIMIT + 10, resolving.elapsed
    # The link is released after the failed discovery.
    assert 'Connect failed for %s, releasing link: %s' % (SLOW, not_resolved) in app.log_messages(
        'velocanto::bluetooth', 'WARN')
    fk.harness.wait_until(lambda: any(c['member'] == 'Disconnect' and c['path'] == SLOW_PATH
                                      for c in control.GetCalls()), 10, 'the disconnect of the slow device')
    # The program is unharmed: the bike still works once BlueZ answers again.
    control.ClearFaults()
    assert page.invoke('read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)) == \
        ('ok', fk.FEATURE_VALUE)
