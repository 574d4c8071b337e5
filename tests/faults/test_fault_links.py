"""A connected device that vanishes or loses its link, and a page that reloads while its requests are pending."""

import struct
import time

import pytest

import faultkit as fk
from faultkit import BIKE, HR, Pending

FAKE_BLUEZ = 'fitness'

DROPOUT_WITHIN = 2.0 + 2.5  # the watcher's 2-second poll, one check and the road to the page


def removed(control):
    control.RemoveDevice('hci0', BIKE)


def restore_removed(control):
    control.AddDevice('hci0', BIKE, {'alias': 'Velocanto Bike', 'uuids': [fk.FITNESS_MACHINE, fk.DEVICE_INFORMATION],
                                     'gatt': 'fitness'})


def link_down(control):
    control.SetConnected(fk.BIKE_PATH, False)


@pytest.mark.parametrize('vanish, restore', [(removed, restore_removed), (link_down, None)],
                         ids=['removed from BlueZ', 'link down'])
def test_a_connected_device_that_vanishes_drops_out_once(app, page, bluez, vanish, restore):
    control = bluez.control
    fk.scan_for(page, [BIKE, HR])
    fk.connect(page, BIKE)
    fk.connect(page, HR)
    page.listen('notifyValue')
    page.listen('dropout')
    control.StartStream(fk.BIKE_DATA_PATH, 20, 0)
    control.StartStream(fk.HR_MEASUREMENT_PATH, 20, 0)
    page.wait_event('notifyValue', lambda p: p['deviceId'] == BIKE, timeout=10)
    # A read that is on its way when the device goes.
    control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'delay_ms': 1000, 'count': 1})
    reading = Pending(page, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))
    time.sleep(0.2)

    vanish(control)
    gone_at = time.monotonic()
    page.wait_event('dropout', timeout=DROPOUT_WITHIN + 2)
    assert time.monotonic() - gone_at < DROPOUT_WITHIN + 0.5
    assert reading.result()[0] == 'err'
    assert reading.result()[1].startswith('Failed to read value: ')
    assert [d['deviceId'] for d in page.invoke('get_connected_devices')[1]] == [HR]
    assert page.invoke('read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)) == \
        ('err', 'Characteristic not found')
    assert page.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)

    # One report only, and the bike's values have stopped; the heart rate sensor goes on.
    page.clear_events()
    time.sleep(DROPOUT_WITHIN)
    assert page.events('dropout') == []
    assert {p['deviceId'] for p in page.events('notifyValue')} == {HR}
    assert fk.count_lines(app, 'Device dropout: ' + BIKE, 'WARN') == 1
    assert fk.count_lines(app, 'Device dropout: ' + HR, 'WARN') == 0

    # The device comes back: the page connects it again (it is still among the discovered devices).
    if restore:
        restore(control)
    info = fk.connect(page, BIKE)
    assert info['services'][fk.FITNESS_MACHINE][fk.MACHINE_FEATURE]['value'] == fk.FEATURE_VALUE
    assert sorted(d['deviceId'] for d in page.invoke('get_connected_devices')[1]) == [BIKE, HR]
    control.StopStream(fk.HR_MEASUREMENT_PATH)


def _fresh_document(page):
    """A reloaded page: its request numbers start at 1 again."""
    fresh = page.reload()
    fresh.eval(fk.RESOLVE_SPY)
    return fresh


def test_a_late_reply_after_a_reload_is_ignored_when_no_request_has_its_number(page, bluez):
    fk.scan_for(page, [BIKE])
    fk.connect(page, BIKE)
    bluez.control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'delay_ms': 3000, 'count': 1})
    old = _fresh_document(page)
    Pending(old, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))
    assert old.value('window.__replies') == []

    new = _fresh_document(old)
    # The old document's request 1 is answered into the new document, which has no request 1: nothing happens.
    fk.harness.wait_until(lambda: new.value('window.__replies'), 10, 'the late reply')
    assert new.value('window.__replies') == [[1, True, fk.FEATURE_VALUE]]
    assert new.value('native.invoke("is_fullscreen")') is False
    assert new.value('window.__replies')[1] == [1, True, False]
    assert new.invoke('read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE)) == \
        ('ok', fk.FEATURE_VALUE)


def test_a_late_reply_after_a_reload_settles_the_request_with_the_same_number(page, bluez):
    control = bluez.control
    fk.scan_for(page, [BIKE, HR])
    fk.connect(page, BIKE)
    control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'delay_ms': 4000, 'count': 1})
    control.SetFault(fk.HR_PATH, 'Connect', {'no_answer': True})
    old = _fresh_document(page)
    Pending(old, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))

    new = _fresh_document(old)
    # The new document's request 1 waits on BlueZ; the old document's reply carries the same number and settles
    # it, as the page script documents (the program does not tell documents apart).
    connecting = Pending(new, 'connect', {'deviceId': HR})
    assert connecting.settled() is None
    assert connecting.result(timeout=10) == ('ok', fk.FEATURE_VALUE)
    # Events reach whichever document is loaded now.
    new.listen('notifyValue')
    control.StartStream(fk.BIKE_DATA_PATH, 20, 1)
    values = new.wait_event('notifyValue', count=20, timeout=10)
    sequence = [struct.unpack('<Q I', bytes(p['value']))[1] for p in values]
    assert sequence == list(range(20))
