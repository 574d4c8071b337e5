"""Events take the replies' road to the page: through native._emit to every listener, in order, with the payload
as JSON. Driven by a scan against the fake BlueZ."""

import harness

FAKE_BLUEZ = 'fitness'

BIKE = 'C0:FF:EE:00:00:01'


def test_a_discovered_device_reaches_every_listener(page):
    page.eval('''
        window.__seen = [];
        native.listen('deviceDiscovered', (p) => window.__seen.push(['first', p.deviceId]));
        native.listen('deviceDiscovered', () => { throw new Error('a broken listener'); });
        native.listen('deviceDiscovered', (p) => window.__seen.push(['last', p.deviceId]));
    ''')
    page.listen('deviceDiscovered')
    try:
        assert page.invoke('start_scan', {}) == ('ok', None)
        payload = page.wait_event('deviceDiscovered', lambda p: p.get('deviceId') == BIKE, timeout=30)[0]
    finally:
        page.invoke('stop_scan')
    assert list(payload) == ['deviceId', 'deviceName']
    assert payload == {'deviceId': BIKE, 'deviceName': 'Velocanto Bike'}
    # The listeners before and after the one that threw both had the event, in the order they were added.
    seen = page.value('window.__seen')
    assert ['first', BIKE] in seen and ['last', BIKE] in seen
    assert seen.index(['first', BIKE]) + 1 == seen.index(['last', BIKE])


def test_events_stop_once_the_listener_is_removed(page):
    page.eval('''
        window.__count = 0;
        window.__remove = native.listen('deviceDiscovered', () => { window.__count += 1; });
    ''')
    page.listen('deviceDiscovered')
    page.clear_events()
    try:
        assert page.invoke('start_scan', {}) == ('ok', None)
        page.wait_event('deviceDiscovered', timeout=30)
        harness.wait_until(lambda: page.value('window.__count') >= 1, 10, 'the listener to run')
        page.eval('window.__remove(); window.__remove(); window.__count = 0;')
        # A new scan reports the devices again; the removed listener hears none of it.
        page.clear_events()
        assert page.invoke('start_scan', {}) == ('ok', None)
        page.wait_event('deviceDiscovered', timeout=30)
    finally:
        page.invoke('stop_scan')
    assert page.value('window.__count') == 0
