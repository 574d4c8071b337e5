#!/usr/bin/python3
"""Soak: many connect/notify/disconnect cycles of one device and many scans; the program's open descriptors
(/proc/<pid>/fd), threads (/proc/<pid>/task; the JavaScript garbage collector's are counted apart) and resident
memory must stay flat. Prints the figures.

    tests/soak/run_soak.py [--cycles N] [--scans N] [--dev-bin PATH]

With a velocanto-dev built with AddressSanitizer (the asan preset), the program is closed normally at the end so
that LeakSanitizer checks it; its report, if any, is printed. Default sanitizer settings are those of the asan
test preset. Exit status 1 when a cycle failed, a figure grew, or the sanitizer reported.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'load'))
import harness  # noqa: E402
import procstat  # noqa: E402

BIKE = 'C0:FF:EE:00:00:01'
BIKE_DATA_PATH = '/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a/char000b'
BATCH = 100
# Allowed growth from the first sample (taken after the first batch, once the first connect has opened the
# program's BlueZ connection and WebKit has warmed up).
FD_SLACK = 2
THREAD_SLACK = 0
RSS_SLACK_MIB = 16

SCANS = '''
    window.__soak = window.__soak || {};
    if (!window.__soak.listening) {
      window.__soak.listening = true;
      native.listen('deviceDiscovered', (p) => {
        const w = window.__soak.found;
        if (w && p.deviceId === %(bike)s) { window.__soak.found = null; w(p); }
      });
    }
    for (let i = 0; i < %(count)d; i++) {
      const found = new Promise((resolve) => { window.__soak.found = resolve; });
      await native.invoke('start_scan', {});
      await Promise.race([found, new Promise((_, reject) =>
          setTimeout(() => reject(new Error('scan ' + i + ' found nothing')), 15000))]);
      await native.invoke('stop_scan');
    }
'''


def cycle(page, fake):
    """Connect, one notification (the fake's link goes down with each disconnect, and its stream with it), and
    disconnect."""
    page.clear_events()
    outcome = page.invoke('connect', {'deviceId': BIKE}, timeout=30)
    if outcome[0] != 'ok':
        raise RuntimeError('connect failed: %r' % (outcome,))
    harness.wait_until(lambda: fake.IsNotifying(BIKE_DATA_PATH), 15, 'notifications on', interval=0.005)
    fake.EmitValue(BIKE_DATA_PATH, [1, 2, 3])
    page.wait_event('notifyValue', timeout=15)
    outcome = page.invoke('disconnect', {'deviceId': BIKE}, timeout=30)
    if outcome != ('ok', None):
        raise RuntimeError('disconnect failed: %r' % (outcome,))


def built_with_asan(binary):
    """True for an AddressSanitizer build (it links libasan)."""
    with open(binary, 'rb') as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return False
            if b'libasan.so' in chunk:
                return True


# JavaScriptCore's garbage collector in the UI process starts its threads at its first collection, which comes at no
# fixed cycle (one collector and a helper per CPU at most), and lets helpers end when idle: they are counted apart.
GC_THREAD_NAMES = ('HeapHelper', 'Collector Thread', 'ollector Thread')  # WTF keeps the last 15 characters


def gc_threads(pid):
    count = 0
    for tid in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/comm' % (pid, tid)) as f:
                count += f.read().strip() in GC_THREAD_NAMES
        except OSError:
            pass  # the thread ended meanwhile
    return count


def sample(pid):
    s = procstat.snapshot(pid)
    gc = gc_threads(pid)
    return s['fds'], s['threads'] - gc, s['rss_kib'] / 1024.0, gc


def run_batches(page, fake, pid, total, scan, samples, label):
    done = 0
    started = time.monotonic()
    while done < total:
        count = min(BATCH, total - done)
        if scan:
            page.eval(SCANS % {'bike': '"%s"' % BIKE, 'count': count}, timeout=600)
        else:
            for _ in range(count):
                cycle(page, fake)
        done += count
        fds, threads, rss, gc = sample(pid)
        samples.append((label, done, fds, threads, rss, gc))
        print('  %-8s %5d  fds %3d  threads %3d (and %d of the GC)  rss %7.1f MiB'
              % (label, done, fds, threads, gc, rss), flush=True)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--cycles', type=int, default=1000)
    parser.add_argument('--scans', type=int, default=1000)
    parser.add_argument('--dev-bin')
    options = parser.parse_args()
    binary = options.dev_bin or harness.program_binary()
    if not binary:
        print('velocanto-dev not found: pass --dev-bin or set VELOCANTO_DEV_BIN', file=sys.stderr)
        return 2
    os.environ.setdefault('ASAN_OPTIONS', 'detect_leaks=1:detect_stack_use_after_return=1')
    os.environ.setdefault('LSAN_OPTIONS', 'suppressions=%s:print_suppressions=0'
                          % os.path.join(ROOT, 'tests', 'sanitizers', 'lsan.supp'))
    os.environ.setdefault('UBSAN_OPTIONS', 'print_stacktrace=1:halt_on_error=1')
    procstat.reexec_isolated(__file__, sys.argv[1:])
    asan = built_with_asan(binary)

    problems = []
    with tempfile.TemporaryDirectory(prefix='velocanto-soak-') as tmp:
        environment = harness.Environment(tmp, binary=os.path.abspath(binary))
        try:
            fake = environment.start_fake('fitness').control
            app = environment.launch()
            page = app.page
            # The device must have been discovered before it can be connected.
            page.eval(SCANS % {'bike': '"%s"' % BIKE, 'count': 1}, timeout=60)
            page.listen('notifyValue')
            samples = []
            print('connect/notify/disconnect cycles, then scans (sampled every %d):' % BATCH)
            cycle_s = run_batches(page, fake, app.pid, options.cycles, False, samples, 'cycles')
            scan_s = run_batches(page, fake, app.pid, options.scans, True, samples, 'scans')
            first, last = samples[0], samples[-1]
            print('cycles: %d in %.1f s (%.1f ms each); scans: %d in %.1f s (%.1f ms each)'
                  % (options.cycles, cycle_s, cycle_s * 1000 / max(1, options.cycles), options.scans, scan_s,
                     scan_s * 1000 / max(1, options.scans)))
            print('first sample: fds %d, threads %d, rss %.1f MiB' % first[2:5])
            print('last sample:  fds %d, threads %d, rss %.1f MiB' % last[2:5])
            cpus = os.cpu_count() or 1
            if max(s[5] for s in samples) > cpus + 1:
                problems.append('%d garbage collector threads, more than %d' % (max(s[5] for s in samples), cpus + 1))
            if last[2] > first[2] + FD_SLACK:
                problems.append('open descriptors grew from %d to %d' % (first[2], last[2]))
            if last[3] > first[3] + THREAD_SLACK:
                problems.append('threads grew from %d to %d' % (first[3], last[3]))
            if asan:
                # AddressSanitizer keeps freed memory in its quarantine (256 MiB by default), so resident memory
                # climbs until that is full: the figure is printed, not judged.
                print('(asan build: resident memory is not judged)')
            elif last[4] > first[4] + RSS_SLACK_MIB:
                problems.append('resident memory grew from %.1f to %.1f MiB' % (first[4], last[4]))

            # A normal end, so that LeakSanitizer (in an asan build) checks the program.
            app.close_window()
            status = app.wait_exit(120)
            report = [line for line in app.stderr().splitlines()
                      if 'Sanitizer' in line or 'runtime error:' in line or line.startswith(('Direct leak',
                                                                                             'Indirect leak'))]
            print('exit status %s; sanitizer report lines: %d' % (status, len(report)))
            for line in report[:40]:
                print('  ' + line)
            if status != 0:
                problems.append('exit status %s' % status)
            if report:
                problems.append('sanitizer report at exit')
        except Exception as e:  # a cycle that failed or timed out
            problems.append('%s: %s' % (type(e).__name__, e))
        finally:
            environment.stop()
    for problem in problems:
        print('FAIL ' + problem)
    print('soak: %s' % ('passed' if not problems else 'FAILED'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
