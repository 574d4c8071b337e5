#!/usr/bin/python3
"""Load: many requests at once, and many notifying devices at once. Prints figures; exit status 1 on a failed check.

    tests/load/run_load.py [--short] [--dev-bin PATH] [--requests N] [--devices N] [--rate HZ] [--seconds S]

1. --requests (1,000) concurrent mixed commands from one page: every one settles, with its own answer, and the
   program answers each request number exactly once.
2. --burst (600) writes without response, then as many writes with response and reads, each burst sent at once
   from one page (beyond the 128 replies the bus lets one connection wait for): every one succeeds, and every
   write reaches the device once.
3. --devices (20) simulated devices connected at once, each notifying at --rate (50 Hz) for --seconds (60; 10 with
   --short): every value reaches the page, in order per characteristic (sequence numbers in the values), while the
   page keeps sending requests that must be answered (no deadlock); then all disconnect at once.
CPU and memory of the program (and of WebKit's web process, which runs the page) are printed for phase 2.
Runs the end-to-end harness (tests/e2e/harness.py) in a network namespace of its own.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import procstat  # noqa: E402

HEART_RATE = '0000180d-0000-1000-8000-00805f9b34fb'
HR_MEASUREMENT = '00002a37-0000-1000-8000-00805f9b34fb'
BIKE = 'C0:FF:EE:00:00:01'
FITNESS_SERVICE_PATH = '/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a'
FITNESS_MACHINE = '00001826-0000-1000-8000-00805f9b34fb'
MACHINE_FEATURE = '00002acc-0000-1000-8000-00805f9b34fb'
CONTROL_POINT = '00002ad9-0000-1000-8000-00805f9b34fb'
BURST_TARGET = '0000fff2-0000-1000-8000-00805f9b34fb'  # added to the bike: takes writes of both kinds
FEATURE_VALUE = [0x02, 0x40, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00]

failures = []


def check(condition, what):
    print('  %-4s %s' % ('ok' if condition else 'FAIL', what))
    if not condition:
        failures.append(what)


def device_id(n):
    return 'C0:FF:EE:10:00:%02X' % n


def device_path(n):
    return '/org/bluez/hci0/dev_' + device_id(n).replace(':', '_')


# ---------------------------------------------------------------------------------------------------------------


MIXED = '''
    const spy = [];
    const resolve = native._resolve;
    native._resolve = function (id, ok, data) { spy.push(id); return resolve(id, ok, data); };
    const bike = { deviceId: %(bike)s, serviceUuid: %(fm)s, characteristicUuid: %(feature)s };
    const point = { deviceId: %(bike)s, serviceUuid: %(fm)s, characteristicUuid: %(point)s };
    const kinds = [
      ['is_fullscreen', {}, ['ok', false]],
      ['get_connected_devices', {}, 'list'],
      ['read_value', bike, ['ok', %(value)s]],
      ['write_value', Object.assign({ value: [0] }, point), ['ok', null]],
      ['write_value_without_response', Object.assign({ value: [1] }, bike), 'err'],
      ['disconnect', { deviceId: 'AA:BB:CC:DD:EE:FF' }, ['ok', null]],
      ['read_value', { deviceId: %(bike)s }, ['err', 'Invalid arguments: missing field `serviceUuid`']],
      ['no_such_command', {}, ['err', 'Unknown command: no_such_command']],
    ];
    const started = performance.now();
    const calls = [];
    for (let i = 0; i < %(count)d; i++) {
      const [cmd, args, expect] = kinds[i %% kinds.length];
      calls.push(native.invoke(cmd, Object.assign({ i }, args)).then(
        (d) => [i, 'ok', d], (e) => [i, 'err', e.message]));
    }
    const results = await Promise.all(calls);
    const ms = performance.now() - started;
    native._resolve = resolve;
    let wrong = [];
    for (const [i, status, data] of results) {
      const expect = kinds[i %% kinds.length][2];
      let good;
      if (expect === 'list') good = status === 'ok' && Array.isArray(data) && data.length === 1;
      else if (expect === 'err') good = status === 'err';
      else good = status === expect[0] && JSON.stringify(data) === JSON.stringify(expect[1]);
      if (!good && wrong.length < 5) wrong.push([i, status, data]);
    }
    const ids = new Set(spy);
    return { ms, settled: results.length, wrong, replies: spy.length, distinct: ids.size,
             min: Math.min(...spy), max: Math.max(...spy) };
'''


def mixed_requests(page, count):
    print('Phase 1: %d concurrent mixed requests' % count)
    js = MIXED % {'bike': '"%s"' % BIKE, 'fm': '"%s"' % FITNESS_MACHINE, 'feature': '"%s"' % MACHINE_FEATURE,
                  'point': '"%s"' % CONTROL_POINT, 'value': FEATURE_VALUE, 'count': count}
    outcome = page.eval(js, timeout=300)
    print('  all settled in %.0f ms (%.0f requests/s)' % (outcome['ms'], count / (outcome['ms'] / 1000.0)))
    check(outcome['settled'] == count, '%d of %d requests settled' % (outcome['settled'], count))
    check(outcome['wrong'] == [], 'every request got its own answer %s' % (outcome['wrong'] or ''))
    check(outcome['replies'] == count and outcome['distinct'] == count
          and outcome['max'] - outcome['min'] == count - 1,
          'each request number answered exactly once (%d replies, %d distinct)'
          % (outcome['replies'], outcome['distinct']))


BURST = '''
    const target = { deviceId: %(bike)s, serviceUuid: %(fm)s, characteristicUuid: %(target)s };
    const feature = { deviceId: %(bike)s, serviceUuid: %(fm)s, characteristicUuid: %(feature)s };
    const bursts = [['write_value_without_response', 0], ['write_value', %(count)d], ['read_value', -1]];
    const out = [];
    for (const [cmd, first] of bursts) {
      const started = performance.now();
      const calls = [];
      for (let i = 0; i < %(count)d; i++) {
        const args = first < 0 ? feature : Object.assign({ value: [(first + i) >> 8, (first + i) & 255] }, target);
        calls.push(native.invoke(cmd, args).then(() => null, (e) => e.message));
      }
      const failed = (await Promise.all(calls)).filter((m) => m !== null);
      out.push([cmd, performance.now() - started, failed.length, failed[0] || null]);
    }
    return out;
'''


def bursts(environment, page, count, target_path):
    print('Phase 2: bursts of %d commands at once' % count)
    js = BURST % {'bike': '"%s"' % BIKE, 'fm': '"%s"' % FITNESS_MACHINE, 'target': '"%s"' % BURST_TARGET,
                  'feature': '"%s"' % MACHINE_FEATURE, 'count': count}
    for cmd, ms, failed, first in page.eval(js, timeout=300):
        print('  %-30s %6.0f ms (%.0f commands/s)' % (cmd, ms, count / (ms / 1000.0)))
        check(failed == 0, '%d of %d %s failed%s' % (failed, count, cmd, ' (first: %s)' % first if first else ''))
    writes = environment.fake.control.GetWrites(target_path)
    numbers = sorted(w['value'][0] * 256 + w['value'][1] for w in writes)
    check(numbers == list(range(2 * count)), 'every one of the %d writes reached the device once (%d arrived)'
          % (2 * count, len(numbers)))


# ---------------------------------------------------------------------------------------------------------------

COUNTER = '''
    window.__load = { counts: {}, last: {}, disorder: 0, firstSeq: {}, events: 0 };
    native.listen('notifyValue', (p) => {
      const s = window.__load;
      const key = p.deviceId + ' ' + p.characteristicUuid;
      const v = p.value;
      const seq = v[8] | (v[9] << 8) | (v[10] << 16) | (v[11] * 16777216);
      s.events += 1;
      s.counts[key] = (s.counts[key] || 0) + 1;
      if (key in s.last) { if (seq !== s.last[key] + 1) s.disorder += 1; } else { s.firstSeq[key] = seq; }
      s.last[key] = seq;
    });
'''

PROBE = '''
    const started = performance.now();
    const kinds = [['is_fullscreen', {}], ['get_connected_devices', {}],
                   ['read_value', { deviceId: %s, serviceUuid: %s, characteristicUuid: %s }]];
    const [cmd, args] = kinds[%d %% kinds.length];
    const timer = new Promise((resolve) => setTimeout(() => resolve('timeout'), 10000));
    const r = await Promise.race([native.invoke(cmd, args).then(() => 'ok', (e) => 'err: ' + e.message), timer]);
    return [r, performance.now() - started];
'''


def notifying_devices(environment, app, page, devices, rate, seconds):
    print('Phase 3: %d devices notifying at %g Hz for %g s' % (devices, rate, seconds))
    control = environment.fake.control
    for n in range(devices):
        control.AddDevice('hci0', device_id(n), {'alias': 'Load %02d' % n, 'uuids': [HEART_RATE],
                                                 'gatt': 'heart_rate'})
    page.eval(COUNTER)
    page.listen('deviceDiscovered')
    assert page.invoke('start_scan', {'filterUuids': [HEART_RATE]}) == ('ok', None)
    page.wait_event('deviceDiscovered', lambda p: p['deviceId'].startswith('C0:FF:EE:10:'), count=devices,
                    timeout=60)
    assert page.invoke('stop_scan') == ('ok', None)

    connected = page.eval('''
        const ids = %s;
        const started = performance.now();
        const r = await Promise.all(ids.map((id) => native.invoke('connect', { deviceId: id }).then(
            () => 'ok', (e) => e.message)));
        return [r, performance.now() - started];
    ''' % [device_id(n) for n in range(devices)], timeout=120)
    check(connected[0] == ['ok'] * devices, '%d devices connected at once in %.0f ms' % (devices, connected[1]))
    chars = [device_path(n) + '/service000a/char000b' for n in range(devices)]
    harness.wait_until(lambda: all(control.IsNotifying(c) for c in chars), 30, 'every device notifying')

    web = procstat.group_members(app.pid, 'WebKitWebProces')
    before = procstat.snapshot(app.pid)
    web_before = procstat.cpu_seconds(web[0]) if web else None
    started = time.monotonic()
    for c in chars:
        control.StartStream(c, rate, seconds)
    probes, slowest, n = [], 0.0, 0
    while time.monotonic() - started < seconds + 1:
        result, ms = page.eval(PROBE % ('"%s"' % device_id(n % devices), '"%s"' % HEART_RATE,
                                        '"00002a38-0000-1000-8000-00805f9b34fb"', n), timeout=30)
        probes.append(result)
        slowest = max(slowest, ms)
        n += 1
        time.sleep(0.25)
    expected = sum(control.GetStreamStats(c)['sent'] for c in chars)
    harness.wait_until(lambda: page.value('window.__load.events') >= expected, 30, 'every value delivered')
    elapsed = time.monotonic() - started
    after = procstat.snapshot(app.pid)
    web_after = procstat.cpu_seconds(web[0]) if web else None
    stats = page.value('window.__load')

    scheduled = sum(control.GetStreamStats(c)['scheduled'] for c in chars)
    check(stats['events'] == expected, '%d of %d values sent while notifying reached the page (%d scheduled)'
          % (stats['events'], expected, scheduled))
    check(stats['disorder'] == 0, 'values in order per characteristic (%d out of order)' % stats['disorder'])
    check(len(stats['counts']) == devices, 'values from %d of %d characteristics' % (len(stats['counts']), devices))
    check(all(p == 'ok' for p in probes), '%d requests during the streams all answered (slowest %.0f ms)'
          % (len(probes), slowest))

    leaving = page.eval('''
        const ids = %s;
        const r = await Promise.all(ids.map((id) => native.invoke('disconnect', { deviceId: id }).then(
            () => 'ok', (e) => e.message)));
        return r;
    ''' % [device_id(n) for n in range(devices)], timeout=120)
    check(leaving == ['ok'] * devices, 'all disconnected at once')
    listed = page.invoke('get_connected_devices')
    check(listed[0] == 'ok' and [d['deviceId'] for d in listed[1]] == [BIKE], 'only the bike is left connected')

    cpu = (after['cpu_s'] - before['cpu_s']) / elapsed * 100
    print('  figures over %.1f s, %d events (%.0f events/s):' % (elapsed, stats['events'], stats['events'] / elapsed))
    print('    program CPU           %6.1f %% of one core' % cpu)
    if web:
        print('    web process CPU       %6.1f %% of one core' % ((web_after - web_before) / elapsed * 100))
    print('    program RSS           %6.1f MiB -> %.1f MiB (peak %.1f MiB)'
          % (before['rss_kib'] / 1024, after['rss_kib'] / 1024, after['hwm_kib'] / 1024))
    print('    program threads, fds  %d -> %d, %d -> %d'
          % (before['threads'], after['threads'], before['fds'], after['fds']))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--short', action='store_true')
    parser.add_argument('--dev-bin')
    parser.add_argument('--requests', type=int, default=1000)
    parser.add_argument('--burst', type=int, default=600)
    parser.add_argument('--devices', type=int, default=20)
    parser.add_argument('--rate', type=float, default=50.0)
    parser.add_argument('--seconds', type=float)
    options = parser.parse_args()
    seconds = options.seconds or (10.0 if options.short else 60.0)
    binary = options.dev_bin or harness.program_binary()
    if not binary:
        print('velocanto-dev not found: pass --dev-bin or set VELOCANTO_DEV_BIN', file=sys.stderr)
        return 2
    procstat.reexec_isolated(__file__, sys.argv[1:])

    with tempfile.TemporaryDirectory(prefix='velocanto-load-') as tmp:
        environment = harness.Environment(tmp, binary=os.path.abspath(binary))
        try:
            environment.start_fake('fitness')
            target_path = environment.fake.control.AddCharacteristic(
                FITNESS_SERVICE_PATH, BURST_TARGET, ['write', 'write-without-response'], [])
            app = environment.launch()
            page = app.page
            page.listen('deviceDiscovered')
            assert page.invoke('start_scan', {}) == ('ok', None)
            page.wait_event('deviceDiscovered', lambda p: p['deviceId'] == BIKE, timeout=30)
            assert page.invoke('stop_scan') == ('ok', None)
            assert page.invoke('connect', {'deviceId': BIKE}, timeout=30)[0] == 'ok'
            mixed_requests(page, options.requests)
            bursts(environment, page, options.burst, target_path)
            notifying_devices(environment, app, page, options.devices, options.rate, seconds)
            check(app.running(), 'the program is still running')
        except Exception as e:  # a step that could not run at all
            failures.append('%s: %s' % (type(e).__name__, e))
            print('  FAIL %s: %s' % (type(e).__name__, e))
        finally:
            environment.stop()
    print('load: %s' % ('passed' if not failures else 'FAILED (%d)' % len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
