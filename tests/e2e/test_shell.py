"""The window's web view as the page sees it: the bridge in the top frame and not in frames, window.ipc, and the
order in which replies settle."""

import harness


def test_the_bridge_in_the_top_frame(page):
    assert page.value('[window.isNative, native.platform, native.version]') == [True, 'linux', '1.1.0']
    assert page.value('["invoke", "listen", "_resolve", "_emit"].map((k) => typeof native[k])') == ['function'] * 4


def test_the_bridge_is_there_before_the_page_s_first_script(page):
    early = page.navigate(harness.DEV_URL + 'early.html')
    assert early.value('window.__early') == {'native': 'object', 'isNative': True, 'ipc': 'object',
                                            'platform': 'linux'}
    assert early.invoke('is_fullscreen') == ('ok', False)


# Records every reply script's arguments as the program calls native._resolve.
RESOLVE_SPY = '''
    if (!window.__replies) {
      const resolve = native._resolve;
      native._resolve = function (id, ok, data) { window.__replies.push([id, ok, data]); return resolve(id, ok, data); };
    }
    window.__replies = [];
'''


def test_each_document_numbers_its_requests_from_1(page):
    page.eval(RESOLVE_SPY)
    page.invoke('is_fullscreen')
    page.invoke('is_fullscreen')
    ids = [r[0] for r in page.value('window.__replies')]
    assert len(ids) == 2 and ids[1] == ids[0] + 1
    fresh = page.reload()
    fresh.eval(RESOLVE_SPY)
    fresh.invoke('is_fullscreen')
    fresh.invoke('is_fullscreen')
    assert fresh.value('window.__replies') == [[1, True, False], [2, True, False]]


def test_frames_get_no_bridge(environment, page):
    other = environment.serve()
    # frame-host.html holds /frame.html of its own origin; the second host holds the same page of another origin.
    environment.server.add_route('/cross-frame-host.html', '''<!DOCTYPE html><html><head><meta charset="utf-8">
        <script src="/control.js"></script></head>
        <body><iframe src="%s"></iframe></body></html>''' % other.url('/frame.html'))
    expected = {'native': 'undefined', 'isNative': 'undefined', 'ipc': 'undefined'}
    for host_page in ['frame-host.html', 'cross-frame-host.html']:
        since = environment.hub_order()
        host = page.navigate(harness.DEV_URL + host_page)
        frame = harness.wait_page(environment.hub, since, harness.START_TIMEOUT, top=False)
        # Neither when the frame's first script ran nor later.
        assert frame.value('window.__early') == expected, host_page
        assert frame.value('({native: typeof window.native, isNative: typeof window.isNative, '
                           'ipc: typeof window.ipc})') == expected, host_page
        # The top frame that holds it has the bridge.
        assert host.value('window.isNative') is True, host_page
        page = host


def test_a_page_that_sets_its_own_native_keeps_it(page):
    own = page.navigate(harness.DEV_URL + 'own-native.html')
    # The bridge came first, then the page replaced it; nothing puts the bridge back.
    assert own.value('window.__seenFirst') == {'isNative': True, 'platform': 'linux'}
    assert own.value('window.native.mine') is True
    assert own.value('"platform" in window.native') is False
    assert own.value('window.isNative') is True


def test_window_ipc_cannot_be_replaced_or_deleted(page):
    result = page.eval('''
        const before = window.ipc;
        const descriptor = Object.getOwnPropertyDescriptor(window, 'ipc');
        const attempts = {};
        window.ipc = { postMessage() {} };
        attempts.assigned = window.ipc === before;
        attempts.deleted = delete window.ipc;
        try { Object.defineProperty(window, 'ipc', { value: 1 }); attempts.redefined = true; }
        catch (e) { attempts.redefined = e.name; }
        try { (function () { 'use strict'; window.ipc = null; })(); attempts.strict = 'no error'; }
        catch (e) { attempts.strict = e.name; }
        try { window.ipc.postMessage = null; } catch (e) {}
        return {
          writable: descriptor.writable, configurable: descriptor.configurable,
          frozen: Object.isFrozen(window.ipc), members: Object.keys(window.ipc),
          same: window.ipc === before, postMessage: typeof window.ipc.postMessage, attempts,
        };
    ''')
    assert result == {
        'writable': False, 'configurable': False, 'frozen': True, 'members': ['postMessage'], 'same': True,
        'postMessage': 'function',
        'attempts': {'assigned': True, 'deleted': False, 'redefined': 'TypeError', 'strict': 'TypeError'},
    }
    assert page.invoke('is_fullscreen') == ('ok', False)


def test_replies_posted_one_after_another_settle_in_that_order(page):
    # The window commands are answered on the main thread as they arrive, so their replies keep the order.
    order = page.eval('''
        const settled = [];
        const all = [];
        for (let i = 0; i < 200; i++) {
          all.push(native.invoke('is_fullscreen', { i }).then(() => settled.push(i)));
        }
        await Promise.all(all);
        return settled;
    ''', timeout=60)
    assert order == list(range(200))


def test_replies_reach_each_request_whatever_their_order(page):
    outcome = page.eval('''
        const calls = [];
        for (let i = 0; i < 300; i++) {
          const cmd = i % 3 === 0 ? 'is_fullscreen' : i % 3 === 1 ? 'get_connected_devices' : 'unknown_' + i;
          calls.push(native.invoke(cmd).then((d) => ['ok', i, d], (e) => ['err', i, e.message]));
        }
        return await Promise.all(calls);
    ''', timeout=90)
    for kind, i, data in outcome:
        if i % 3 == 0:
            assert (kind, data) == ('ok', False), i
        elif i % 3 == 1:
            assert (kind, data) == ('ok', []), i
        else:
            assert (kind, data) == ('err', 'Unknown command: unknown_%d' % i), i
