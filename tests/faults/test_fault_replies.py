"""BlueZ's error replies on every call the page's commands make: each error name reaches the page (or the log,
where the page is not told) as the client's fixed text inside the command's own message."""

import faultkit as fk
from faultkit import BIKE

FAKE_BLUEZ = 'fitness'


def check_table(run_case):
    """Runs run_case(fault, expected) for every case; returns the mismatches as (fault, expected, got)."""
    wrong = []
    for fault, expected in fk.error_cases():
        got, want = run_case(fk.once(fault), expected)
        if got != want:
            wrong.append((fault['error'], fault['message'], want, got))
    return wrong


def test_connect_refused_with_each_error(app, page, bluez):
    fk.scan_for(page, [BIKE])
    control = bluez.control

    def case(fault, expected):
        control.SetFault(fk.BIKE_PATH, 'Connect', fault)
        return page.invoke('connect', {'deviceId': BIKE}), ('err', 'Failed to connect: ' + expected)

    assert check_table(case) == []
    # Each failure was logged once by the command task, before its reply; nothing was kept.
    failures = [m for m in app.log_messages('velocanto::ipc', 'WARN') if m.startswith('Command connect failed: ')]
    assert len(failures) == len(fk.error_cases())
    assert failures[0] == 'Command connect failed: Failed to connect: ' + fk.error_cases()[0][1]
    assert page.invoke('get_connected_devices') == ('ok', [])
    # No disconnect is sent for a refused connect, and the next connect works.
    assert not [c for c in control.GetCalls() if c['member'] == 'Disconnect']
    assert fk.connect(page, BIKE)['deviceId'] == BIKE


def test_read_and_write_refused_with_each_error(page, bluez):
    fk.scan_for(page, [BIKE])
    fk.connect(page, BIKE)
    control = bluez.control
    feature = fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)
    control_point = fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.CONTROL_POINT)

    def read(fault, expected):
        control.SetFault(fk.FEATURE_PATH, 'ReadValue', fault)
        return page.invoke('read_value', feature), ('err', 'Failed to read value: ' + expected)

    def write(fault, expected):
        control.SetFault(fk.CONTROL_POINT_PATH, 'WriteValue', fault)
        return (page.invoke('write_value', dict(control_point, value=[0x00])),
                ('err', 'Failed to write value: ' + expected))

    def write_without_response(fault, expected):
        control.SetFault(fk.CONTROL_POINT_PATH, 'WriteValue', fault)
        return (page.invoke('write_value_without_response', dict(control_point, value=[1, 2])),
                ('err', 'Failed to write value: ' + expected))

    assert check_table(read) == []
    assert check_table(write) == []
    assert check_table(write_without_response) == []
    # The faults were used up one by one: the characteristics work again and the device stayed connected.
    assert page.invoke('read_value', feature) == ('ok', fk.FEATURE_VALUE)
    assert page.invoke('write_value', dict(control_point, value=[0x07])) == ('ok', None)
    assert [d['deviceId'] for d in page.invoke('get_connected_devices')[1]] == [BIKE]


def test_refused_notifications_are_logged_once_and_leave_the_device_working(app, page, bluez):
    fk.scan_for(page, [BIKE])
    control = bluez.control
    page.listen('notifyValue')
    unavailable = 'Notifications unavailable for ' + fk.INDOOR_BIKE_DATA
    wrong = []
    for n, (fault, _) in enumerate(fk.error_cases(), start=1):
        control.SetFault(fk.BIKE_DATA_PATH, 'StartNotify', fk.once(fault))
        info = fk.connect(page, BIKE)
        # Discovery does not wait for the forwarders: the connect succeeds and lists the characteristic.
        assert info['services'][fk.FITNESS_MACHINE][fk.INDOOR_BIKE_DATA]['props'] == ['notify']
        fk.wait_count(app, unavailable, n, 'WARN')
        # The control point's forwarder is not affected: an indication still reaches the page.
        page.clear_events()
        fk.harness.wait_until(lambda: control.EmitValue(fk.CONTROL_POINT_PATH, [n]), 10, 'the indication session')
        event = page.wait_event('notifyValue', timeout=10)[0]
        if event != {'deviceId': BIKE, 'serviceUuid': fk.FITNESS_MACHINE, 'characteristicUuid': fk.CONTROL_POINT,
                     'value': [n]}:
            wrong.append((fault, event))
        assert not control.IsNotifying(fk.BIKE_DATA_PATH), fault
        assert page.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)
    assert wrong == []
    # Exactly one warning per refusal, and the client's text is not part of it.
    assert fk.count_lines(app, unavailable, 'WARN') == len(fk.error_cases())
    assert not [m for m in app.log_messages() if fk.MESSAGE in m]


def test_refused_disconnect_is_logged_and_still_answered(app, page, bluez):
    fk.scan_for(page, [BIKE])
    control = bluez.control

    def case(fault, expected):
        fk.connect(page, BIKE)
        control.SetFault(fk.BIKE_PATH, 'Disconnect', fault)
        before = fk.count_lines(app, 'Failed to disconnect: ' + expected, 'WARN')
        reply = page.invoke('disconnect', {'deviceId': BIKE})
        after = fk.count_lines(app, 'Failed to disconnect: ' + expected, 'WARN')
        listed = page.invoke('get_connected_devices')
        return (reply, after - before, listed), (('ok', None), 1, ('ok', []))

    assert check_table(case) == []
    # The page was never told: no command failed.
    assert not [m for m in app.log_messages('velocanto::ipc', 'WARN') if m.startswith('Command disconnect failed')]
    assert fk.count_lines(app, 'Disconnected from ' + BIKE, 'INFO') == len(fk.error_cases())
