"""Request intake as the page meets it: the window commands, unknown commands, the origin rule, malformed
messages, and many requests at once."""

import json
import re
import socket

import pytest

import harness

# Records every reply as the program calls native._resolve(id, ok, data).
RESOLVE_SPY = '''
    if (!window.__replies) {
      const resolve = native._resolve;
      native._resolve = function (id, ok, data) { window.__replies.push([id, ok, data]); return resolve(id, ok, data); };
    }
    window.__replies = [];
'''
POSITION = r' at line \d+ column \d+$'


def new_lines(app, mark):
    return app.stdout_lines()[mark:]


def test_fullscreen_round_trip(page):
    assert page.invoke('is_fullscreen') == ('ok', False)
    try:
        assert page.invoke('set_fullscreen', {'fullscreen': True}) == ('ok', None)
        assert page.invoke('is_fullscreen') == ('ok', True)
        # Asking again for the mode already set is answered the same.
        assert page.invoke('set_fullscreen', [True]) == ('ok', None)
        assert page.invoke('is_fullscreen') == ('ok', True)
    finally:
        assert page.invoke('set_fullscreen', {'fullscreen': False, 'other': 1}) == ('ok', None)
    assert page.invoke('is_fullscreen') == ('ok', False)


SET_FULLSCREEN_ERRORS = [
    ({}, 'missing field `fullscreen`'),
    (None, 'missing field `fullscreen`'),
    ('omitted', 'missing field `fullscreen`'),
    ({'fullscreen': 'yes'}, 'invalid type: string "yes", expected a boolean'),
    ({'fullscreen': 1}, 'invalid type: integer `1`, expected a boolean'),
    ([], 'invalid length 0, expected struct FullscreenArgs with 1 element'),
    (['true'], 'invalid type: string "true", expected a boolean'),
    ([True, False], 'invalid length 2, expected fewer elements in array'),
    (True, 'invalid type: boolean `true`, expected struct FullscreenArgs'),
    ('full', 'invalid type: string "full", expected struct FullscreenArgs'),
]


def test_set_fullscreen_with_bad_arguments_is_answered_and_not_logged(app, page):
    mark = len(app.stdout_lines())
    for args, reason in SET_FULLSCREEN_ERRORS:
        if args == 'omitted':
            outcome = page.invoke('set_fullscreen', omit_args=True)
        else:
            outcome = page.invoke('set_fullscreen', args)
        assert outcome == ('err', 'Invalid arguments: ' + reason), args
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert not [line for line in new_lines(app, mark) if 'fullscreen' in line.lower()]


def test_is_fullscreen_ignores_its_arguments(page):
    for args in [None, {}, [1, 2, 3], 'garbage', {'fullscreen': 'no'}]:
        assert page.invoke('is_fullscreen', args) == ('ok', False), args
    assert page.invoke('is_fullscreen', omit_args=True) == ('ok', False)


@pytest.mark.parametrize('cmd', ['SET_FULLSCREEN', 'Is_Fullscreen', 'get_connected_devices ', ''])
def test_unknown_commands_fail_after_their_warning(app, page, cmd):
    outcome = page.invoke(cmd, {'fullscreen': True})
    assert outcome == ('err', 'Unknown command: ' + cmd)
    # The warning is written before the reply leaves, so it is there as soon as the page has the answer.
    warning = 'Command %s failed: Unknown command: %s' % (cmd, cmd)
    assert warning in app.log_messages('velocanto::ipc', 'WARN')
    if cmd == 'SET_FULLSCREEN':
        assert page.invoke('is_fullscreen') == ('ok', False)


def test_failure_texts_reach_the_page_unchanged(page):
    # The dispatcher's failure holds the name as sent; the reply quotes it, and the page reads back the same text.
    names = ['quote " backslash \\ slash /', 'line\nfeed\ttab\rreturn\b\f', 'ctl \x01\x1f del \x7f',
             'non-ASCII é ü 漢字 \u2028 \u2029 😀', '</script><script>throw 1</script>']
    for name in names:
        assert page.invoke(name) == ('err', 'Unknown command: ' + name), repr(name)


def _free_port_extending_5173():
    """A free port whose number begins with 5173 (51730..51739), or None."""
    for port in range(51730, 51740):
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
                return port
            except OSError:
                continue
    return None


def _rejected(app, page, url, logged):
    target = page.navigate(url)
    target.eval(RESOLVE_SPY)
    mark = len(app.stdout_lines())
    assert target.invoke('is_fullscreen', timeout=2) == ('timeout',), url
    assert target.invoke('get_connected_devices', timeout=1) == ('timeout',), url
    assert target.value('window.__replies') == [], url
    expected = 'Rejected IPC from disallowed origin: ' + logged
    harness.wait_until(lambda: app.log_messages('velocanto::ipc', 'WARN').count(expected) >= 2, 30,
                       'two rejections of %s' % logged)
    rejected = [m for m in app.log_messages('velocanto::ipc', 'WARN') if m.startswith('Rejected IPC')]
    assert set(rejected[-2:]) == {expected}, new_lines(app, mark)
    # Nothing else was logged for these requests.
    assert not [line for line in new_lines(app, mark) if 'Command ' in line]
    return target


def test_pages_outside_the_allowed_origins_get_no_reply(environment, app, page):
    other = environment.serve()
    urls = [
        # The loopback address instead of the host name of the development origin.
        ('http://127.0.0.1:%d/' % harness.DEV_PORT, None),
        # Another port; the fragment never reaches the program.
        ('http://localhost:%d/index.html?q=1#frag' % other.port,
         'http://localhost:%d/index.html?q=1' % other.port),
    ]
    extended = _free_port_extending_5173()
    if extended is not None:
        urls.append(('http://localhost:%d/' % environment.serve(extended).port, None))
    current = page
    for url, logged in urls:
        current = _rejected(app, current, url, logged or url)


def test_allowed_origin_with_path_query_and_fragment(page):
    for suffix in ['index.html', 'index.html?x=1&y=2', '?only=query', 'index.html#section']:
        current = page.navigate(harness.DEV_URL + suffix)
        assert current.invoke('is_fullscreen') == ('ok', False), suffix
        page = current


MALFORMED = [
    ('', 'EOF while parsing a value'),
    ('   \n\t', 'EOF while parsing a value'),
    ('"text"', 'invalid type: string "text", expected struct Request'),
    ('42', 'invalid type: integer `42`, expected struct Request'),
    ('{"cmd":"is_fullscreen"}', 'missing field `id`'),
    ('{"id":1}', 'missing field `cmd`'),
    ('{}', 'missing field `id`'),
    ('[7]', 'invalid length 1, expected struct Request with 3 elements'),
    ('{"id":1,"cmd":"is_fullscreen","id":2}', 'duplicate field `id`'),
    ('{"id":-1,"cmd":"is_fullscreen"}', 'invalid value: integer `-1`, expected u64'),
    ('{"id":1,"cmd":"is_fullscreen"} x', 'trailing characters'),
    ('{"id":1,"cmd":"is_fullscreen"', 'EOF while parsing an object'),
]


def test_malformed_messages_are_logged_with_their_position_and_never_answered(app, page):
    page.eval(RESOLVE_SPY)
    mark = len(app.stdout_lines())
    for body, _ in MALFORMED:
        page.eval('window.ipc.postMessage(%s);' % json.dumps(body))
    # A good request after them is still served, and its reply comes after every malformed message was read.
    assert page.invoke('is_fullscreen') == ('ok', False)
    logged = [m for m in app.log_messages('velocanto::ipc', 'WARN')
              if m.startswith('Malformed IPC message: ')][-len(MALFORMED):]
    assert len(logged) == len(MALFORMED), new_lines(app, mark)
    for (body, reason), message in zip(MALFORMED, logged):
        assert re.fullmatch(re.escape('Malformed IPC message: ' + reason) + POSITION, message), (body, message)
    replies = page.value('window.__replies')
    assert len(replies) == 1 and replies[0][1:] == [True, False]


def test_raw_requests_in_every_accepted_form(page):
    page.eval(RESOLVE_SPY)
    bodies = [
        '[7,"is_fullscreen"]',
        '[8,"is_fullscreen",null]',
        ' {"cmd":"is_fullscreen","id":0,"args":{"a":1,"a":2}} ',
        '{"id":9,"cmd":"is_fullscreen","extra":[1,2]}',
        '{"id":18446744073709551615,"cmd":"is_fullscreen"}',
        '{"id":10,"cmd":"set_fullscreen","args":{"fullscreen":false,"fullscreen":"x"}}',
        '{"id":11,"cmd":"set_fullscreen","args":{"fullscreen":"x","fullscreen":false}}',
    ]
    for body in bodies:
        page.eval('window.ipc.postMessage(%s);' % json.dumps(body))
    harness.wait_until(lambda: len(page.value('window.__replies')) >= len(bodies), 20, 'the replies')
    replies = page.value('window.__replies')
    assert replies[:4] == [[7, True, False], [8, True, False], [0, True, False], [9, True, False]]
    # The largest request number is written in full (it reads back as the nearest double, 2**64).
    assert float(replies[4][0]) == 2.0 ** 64 and replies[4][1:] == [True, False]
    # A repeated key in args keeps its last value.
    assert replies[5] == [10, False, 'Invalid arguments: invalid type: string "x", expected a boolean']
    assert replies[6] == [11, True, None]


def test_a_thousand_requests_at_once_all_settle_with_their_own_answers(page):
    outcome = page.eval('''
        const calls = [];
        for (let i = 0; i < 1000; i++) {
          const cmd = i % 4 === 0 ? 'is_fullscreen' : i % 4 === 1 ? 'get_connected_devices' : 'nope_' + i;
          calls.push(native.invoke(cmd, { i }).then((d) => [i, 'ok', d], (e) => [i, 'err', e.message]));
        }
        return await Promise.all(calls);
    ''', timeout=120)
    assert len(outcome) == 1000
    for i, kind, data in outcome:
        expected = {0: ('ok', False), 1: ('ok', [])}.get(i % 4, ('err', 'Unknown command: nope_%d' % i))
        assert (kind, data) == expected, i
