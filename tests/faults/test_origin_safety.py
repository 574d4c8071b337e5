"""Origin and page safety: which documents the program serves, and what a page can do to the bridge."""

import socket
import time

import pytest

import harness

import faultkit as fk
from faultkit import BIKE

FAKE_BLUEZ = 'fitness'

ATTEMPTS = [('is_fullscreen', {}), ('get_connected_devices', {}), ('start_scan', {}),
            ('set_fullscreen', {'fullscreen': True})]


def rejected_lines(app, url):
    return app.log_messages('velocanto::ipc', 'WARN').count('Rejected IPC from disallowed origin: ' + url)


def assert_refused(app, page, url):
    """Every request of the page goes unanswered and is logged once, with the page's URL; nothing is done."""
    page.eval(fk.RESOLVE_SPY)
    before = rejected_lines(app, url)
    scans = len(app.log_messages('velocanto::bluetooth'))
    for cmd, args in ATTEMPTS:
        fk.Pending(page, cmd, args)
    harness.wait_until(lambda: rejected_lines(app, url) >= before + len(ATTEMPTS), 10, 'the rejections')
    time.sleep(0.5)
    assert rejected_lines(app, url) == before + len(ATTEMPTS)
    assert page.value('window.__replies') == []
    assert not [m for m in app.log_messages('velocanto::ipc') if m.startswith('Command ')]
    assert len(app.log_messages('velocanto::bluetooth')) == scans


def free_port(first, last):
    for port in range(first, last):
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
                return port
            except OSError:
                continue
    return None


def test_disallowed_origins_get_no_reply_and_one_warning_per_request(environment, app, page):
    other = environment.serve()
    urls = ['http://127.0.0.1:%d/' % harness.DEV_PORT,  # the loopback address instead of the host name
            'http://localhost:%d/index.html' % other.port]  # another port
    extended = free_port(51730, 51740)  # a port that begins with the allowed one
    if extended is not None:
        urls.append('http://localhost:%d/' % environment.serve(extended).port)
    assert len(urls) == 3, 'no free port 51730..51739'
    current = page
    for url in urls:
        current = current.navigate(url)
        assert_refused(app, current, url)
        # The bridge is there all the same: it is the program that refuses.
        assert current.value('window.isNative') is True
    # Back on the allowed origin, the same document kind is served again.
    back = current.navigate(harness.DEV_URL)
    assert back.invoke('is_fullscreen') == ('ok', False)
    assert app.log_messages('velocanto::ipc', 'WARN').count('Rejected IPC from disallowed origin: ' +
                                                            harness.DEV_URL) == 0


def test_navigating_from_the_allowed_origin_to_another_is_refused_from_then_on(app, page):
    assert page.invoke('is_fullscreen') == ('ok', False)
    away = page.navigate('http://127.0.0.1:%d/early.html' % harness.DEV_PORT)
    assert_refused(app, away, 'http://127.0.0.1:%d/early.html' % harness.DEV_PORT)
    further = away.navigate('http://127.0.0.1:%d/index.html?from=away' % harness.DEV_PORT)
    assert_refused(app, further, 'http://127.0.0.1:%d/index.html?from=away' % harness.DEV_PORT)


def _frame_page(host_server, host_name, frame_url):
    path = '/frame-of-%d.html' % int(time.monotonic() * 1000)
    host_server.add_route(path, '''<!DOCTYPE html><html><head><meta charset="utf-8">
        <script src="/control.js"></script></head>
        <body><iframe src="%s"></iframe></body></html>''' % frame_url)
    return 'http://%s:%d%s' % (host_name, host_server.port, path)


def test_the_allowed_origin_framed_by_another_page_gets_no_bridge(environment, app, page):
    # The top page is on the loopback address (not allowed); the frame is on the allowed origin.
    top_url = _frame_page(environment.server, '127.0.0.1', harness.DEV_URL + 'frame.html')
    since = environment.hub_order()
    top = page.navigate(top_url)
    frame = harness.wait_page(environment.hub, since, harness.START_TIMEOUT, top=False)
    assert frame.href == harness.DEV_URL + 'frame.html'
    expected = {'native': 'undefined', 'isNative': 'undefined', 'ipc': 'undefined'}
    assert frame.value('window.__early') == expected
    assert frame.value('({native: typeof window.native, isNative: typeof window.isNative, '
                       'ipc: typeof window.ipc})') == expected
    # A message that the frame posts to the handler itself lacks the top frame's key: never served.
    top.eval(fk.RESOLVE_SPY)
    frame.eval('window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({id: 1, cmd: "is_fullscreen"}));')
    time.sleep(2)
    assert top.value('window.__replies') == []


def test_a_frame_of_another_origin_inside_the_allowed_page_is_not_served(environment, app, page):
    other = environment.serve()
    top_url = _frame_page(environment.server, 'localhost', other.url('/frame.html'))
    since = environment.hub_order()
    top = page.navigate(top_url)
    frame = harness.wait_page(environment.hub, since, harness.START_TIMEOUT, top=False)
    assert frame.value('typeof window.ipc') == 'undefined'
    top.eval(fk.RESOLVE_SPY)
    frame.eval('''window.webkit.messageHandlers.ipc.postMessage(
                      JSON.stringify({id: 77, cmd: "write_value", args: {deviceId: "x", serviceUuid: "y",
                                                                        characteristicUuid: "z", value: [1]}}));''')
    time.sleep(2)
    assert not [m for m in app.log_messages('velocanto::ipc') if m.startswith('Command write_value')]
    assert top.value('window.__replies') == []


def test_a_disallowed_page_receives_no_events_or_replies_of_the_allowed_one(environment, app, page, bluez):
    fk.scan_for(page, [BIKE])
    fk.connect(page, BIKE)
    bluez.control.StartStream(fk.BIKE_DATA_PATH, 20, 0)
    bluez.control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'delay_ms': 3000, 'count': 1})
    fk.Pending(page.reload(), 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))
    away = app.page.navigate('http://127.0.0.1:%d/' % harness.DEV_PORT)
    away.eval(fk.RESOLVE_SPY)
    away.listen('notifyValue')
    time.sleep(4)
    bluez.control.StopStream(fk.BIKE_DATA_PATH)
    assert away.events('notifyValue') == []
    assert away.value('window.__replies') == []


# A document whose first script notes every reply and event that is evaluated in it.
SEEN_PAGE = '''<!DOCTYPE html><html><head><meta charset="utf-8">
<script>
  window.__seen = [];
  for (const name of ['_emit', '_resolve']) {
    const original = native[name];
    native[name] = function (...args) { window.__seen.push(name); return original.apply(this, args); };
  }
</script>
<script src="/control.js"></script></head><body>seen</body></html>'''


def test_replies_and_events_stop_at_a_navigation_to_another_origin_and_resume_on_the_allowed_one(
        environment, app, page, bluez):
    environment.server.add_route('/seen.html', SEEN_PAGE)
    away_url = 'http://127.0.0.1:%d/seen.html' % harness.DEV_PORT
    fk.scan_for(page, [BIKE])
    fk.connect(page, BIKE)
    bluez.control.StartStream(fk.BIKE_DATA_PATH, 200, 0)
    try:
        page.listen('notifyValue')
        harness.wait_until(lambda: page.events('notifyValue'), 10, 'values on the allowed page')
        home = page
        for round_trip in range(2):
            bluez.control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'delay_ms': 1500, 'count': 1})
            fk.Pending(home, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))
            # Values every 5 ms: any that the guard let through after the navigation would land here.
            away = home.navigate(away_url + '?round=%d' % round_trip)
            time.sleep(2.5)
            assert away.value('window.__seen') == []
            home = away.navigate(harness.DEV_URL + 'seen.html?round=%d' % round_trip)
            harness.wait_until(lambda: '_emit' in home.value('window.__seen'), 10, 'values on the allowed page again')
    finally:
        bluez.control.StopStream(fk.BIKE_DATA_PATH)


def test_the_page_cannot_replace_window_ipc(environment, app, page):
    since = environment.hub_order()
    host = page.navigate(harness.DEV_URL + 'frame-host.html')
    frame = harness.wait_page(environment.hub, since, harness.START_TIMEOUT, top=False)
    tampered = host.eval('''
        const original = window.ipc;
        const results = {};
        const attempts = {
          assign: () => { window.ipc = { postMessage() {} }; },
          strictAssign: () => { 'use strict'; window.ipc = null; },
          remove: () => { delete window.ipc; },
          redefine: () => Object.defineProperty(window, 'ipc', { value: { postMessage() {} } }),
          member: () => { 'use strict'; window.ipc.postMessage = () => {}; },
          extend: () => { 'use strict'; window.ipc.extra = 1; },
          prototype: () => Object.setPrototypeOf(window.ipc, { postMessage() {} }),
          globalThis: () => { globalThis.ipc = 5; },
        };
        for (const [name, attempt] of Object.entries(attempts)) {
          try { attempt(); results[name] = 'no error'; } catch (e) { results[name] = e.name; }
        }
        return { results, same: window.ipc === original, keys: Object.keys(window.ipc),
                 frozen: Object.isFrozen(window.ipc) };
    ''')
    assert tampered['same'] is True and tampered['frozen'] is True and tampered['keys'] == ['postMessage']
    assert tampered['results']['strictAssign'] == 'TypeError'
    assert tampered['results']['member'] == 'TypeError'
    assert tampered['results']['redefine'] == 'TypeError'
    # A same-origin frame cannot replace its parent's either.
    assert frame.eval('''
        try { parent.ipc = { postMessage() {} }; } catch (e) {}
        try { Object.defineProperty(parent, 'ipc', { value: 1 }); } catch (e) {}
        return parent.ipc === parent.ipc && typeof parent.ipc.postMessage === 'function' &&
               Object.isFrozen(parent.ipc);
    ''') is True
    # Requests still travel through the original, and a new document gets a fresh one.
    assert host.invoke('is_fullscreen') == ('ok', False)
    fresh = host.reload()
    assert fresh.value('Object.isFrozen(window.ipc) && typeof window.ipc.postMessage') == 'function'
    assert fresh.invoke('get_connected_devices') == ('ok', [])
