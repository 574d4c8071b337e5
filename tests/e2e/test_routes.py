"""Routes of a single-page app as the page meets them: a '%' that starts no escape in the path, the query or the
fragment of the page's URL (WebKit keeps it as written) changes nothing for requests, replies and events."""

import json
import os

import pytest

import harness
from bt_helpers import BIKE, BIKE_DATA, BIKE_DATA_UUID, BIKE_FEATURE, FEATURE_UUID, FEATURE_VALUE, FTMS, IPC
from bt_helpers import bt  # noqa: F401  (the fixture)

FAKE_BLUEZ = 'fitness'

REJECTED = 'Rejected IPC from disallowed origin: '

# A route the page moves to within its document, as a single-page app does.
PUSHED = ['#/search?q=100%', '/ride/50%/summary', '?off=50%&q=%zz#%', '/%2?%']
# A route loaded as a new document: a query, and a path that the page server serves as written.
LOADED = ['index.html?off=50%', 'ride/50%/index.html?q=100%#/x%']


def serve_control_page(environment, path):
    with open(os.path.join(harness.PAGES, 'index.html'), 'rb') as f:
        environment.server.add_route(path, f.read())


def push_route(page, route):
    page.eval('history.pushState(null, "", %s);' % json.dumps(route))
    return page.value('location.href')


def back_home(page):
    page.eval('history.replaceState(null, "", "/");')


def assert_answered(app, page):
    """A window command (answered on the main thread) and a command task both come back; nothing is rejected."""
    before = len([m for m in app.log_messages(IPC, 'WARN') if m.startswith(REJECTED)])
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert page.invoke('get_connected_devices') == ('ok', [])
    assert len([m for m in app.log_messages(IPC, 'WARN') if m.startswith(REJECTED)]) == before


@pytest.mark.parametrize('route', PUSHED)
def test_a_route_pushed_with_stray_percent_signs_is_answered(app, page, route):
    try:
        href = push_route(page, route)
        # WebKit reports the URL with the '%' as written.
        assert href == harness.DEV_URL + route.lstrip('/'), href
        assert_answered(app, page)
    finally:
        back_home(page)


@pytest.mark.parametrize('route', LOADED)
def test_a_document_loaded_with_stray_percent_signs_is_answered(environment, app, page, route):
    serve_control_page(environment, '/ride/50%/index.html')
    loaded = page.navigate(harness.DEV_URL + route)
    assert loaded.value('location.href') == harness.DEV_URL + route
    assert_answered(app, loaded)


def test_a_disallowed_origin_with_stray_percent_signs_is_rejected_with_a_warning(app, page):
    url = 'http://127.0.0.1:%d/index.html?q=100%%#/x%%' % harness.DEV_PORT
    away = page.navigate(url)
    assert away.value('location.href') == url
    # The URL as the rule reads it: without its fragment, the stray '%' escaped.
    logged = REJECTED + 'http://127.0.0.1:%d/index.html?q=100%%25' % harness.DEV_PORT
    assert away.invoke('is_fullscreen', timeout=2) == ('timeout',)
    harness.wait_until(lambda: logged in app.log_messages(IPC, 'WARN'), 15, 'the rejection')


def test_replies_and_events_follow_the_page_to_a_route_with_stray_percent_signs(bt):
    bt.discover(BIKE)
    assert bt.connect(filter_uuids=[FTMS, BIKE_DATA_UUID, FEATURE_UUID])[0] == 'ok'
    bt.wait_notifying(BIKE_DATA)
    bt.control.SetFault(BIKE_FEATURE, 'ReadValue', {'delay_ms': 1500, 'count': 1})
    try:
        # Accepted on the plain route, still in flight when the route changes.
        pending = bt.start('read_value', {'deviceId': BIKE, 'serviceUuid': FTMS, 'characteristicUuid': FEATURE_UUID})
        harness.wait_until(lambda: bt.calls('ReadValue', BIKE_FEATURE), 10, 'the read at the fake')
        assert push_route(bt.page, '#/ride?power=100%').endswith('#/ride?power=100%')
        assert not pending.done()
        assert pending.settle() == ('ok', FEATURE_VALUE)
        bt.emit_value(BIKE_DATA, [1, 2, 3])
        assert bt.wait_event('notifyValue', lambda p: p['value'] == [1, 2, 3])
    finally:
        back_home(bt.page)
