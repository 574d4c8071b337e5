#!/usr/bin/python3
"""Try the Bluetooth bridge without hardware: a fake BlueZ with a simulated bike and heart-rate sensor, the demo page
on the development origin and velocanto-dev showing the live ride.

    demo/demo.py [--screenshot PATH] [--xvfb] [--stay] [--timeout SECONDS] [--quiet]

Starts a private system bus with the fake BlueZ (preset `fitness`), drives the bike's Indoor Bike Data and the
sensor's Heart Rate Measurement about four times a second, serves demo/index.html on 127.0.0.1:5173, and runs
velocanto-dev on $DISPLAY (or under Xvfb when there is none, or with --xvfb). Once the page shows live speed,
cadence, power and heart rate it saves a screenshot, prints its path and ends everything it started. With --stay
on a real display the window stays until it is closed.

scripts/demo builds the program first and runs this with VELOCANTO_DEV_BIN set.
"""

import argparse
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKEBLUEZ = os.path.join(ROOT, 'tests', 'fixtures', 'fakebluez')
SYSTEM_BUS_CONF = os.path.join(FAKEBLUEZ, 'system-bus.conf')
SESSION_BUS_CONF = os.path.join(HERE, 'session-bus.conf')
PYTHON = '/usr/bin/python3'

sys.path.insert(0, HERE)
import ride  # noqa: E402
import server  # noqa: E402

DEFAULT_SCREENSHOT = '/tmp/velocanto-demo.png'
# Notifications of each device that must have reached the page before the screenshot (about five seconds).
UPDATES_SHOWN = 20
NO_VALUE = '–'


class DemoError(Exception):
    pass


def say(text):
    print('demo: ' + text, flush=True)


class Child:
    """A child process in its own process group, ended with its group by its PID."""

    def __init__(self, name, argv, env=None, stdout=None, stderr=None, pass_fds=()):
        self.name = name
        try:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                            pass_fds=pass_fds, start_new_session=True)
        except OSError as e:
            raise DemoError('cannot start %s (%s): %s' % (name, argv[0], e.strerror)) from None
        self.pid = self.process.pid

    def running(self):
        return self.process.poll() is None

    def stop(self, timeout=10):
        if self.process.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.process.wait(timeout)
        # What the child started itself (WebKit's processes) is left in its group.
        self._signal(signal.SIGKILL)

    def _signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


def read_line(fd, timeout, what):
    """The first line written to fd, within timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b''
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while not data.endswith(b'\n'):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not selector.select(remaining):
                raise DemoError('%s did not report within %s s' % (what, timeout))
            chunk = os.read(fd, 256)
            if not chunk:
                raise DemoError('%s ended before it reported' % what)
            data += chunk
    return data.decode().strip()


def start_reporting_child(name, argv_for, log_path):
    """A child that reports one line (an address, a display number) on the descriptor it is told in argv_for(fd)."""
    read_end, write_end = os.pipe()
    try:
        with open(log_path, 'wb') as log:
            child = Child(name, argv_for(write_end), stdout=log, stderr=log, pass_fds=(write_end,))
    finally:
        os.close(write_end)
    try:
        line = read_line(read_end, 30, name)
    except Exception:
        child.stop()
        raise
    finally:
        os.close(read_end)
    return child, line


class Demo:
    def __init__(self, options):
        self.options = options
        self.children = []
        self.server = None
        self.driver = None
        self.echo = None
        self.app = None
        self.tmp = tempfile.mkdtemp(prefix='velocanto-demo-')

    def path(self, name):
        return os.path.join(self.tmp, name)

    def own(self, child):
        self.children.append(child)
        return child

    # ---- the pieces ----

    def start_server(self):
        try:
            self.server = server.PageServer()
        except OSError as e:
            raise DemoError('cannot listen on %s:%d (%s); is another development server running?'
                            % (server.HOST, server.PORT, e.strerror)) from None
        self.server.start()
        say('page on http://localhost:%d/' % server.PORT)

    def start_buses(self):
        def daemon(config):
            return lambda fd: ['dbus-daemon', '--nofork', '--config-file=' + config, '--print-address=%d' % fd]
        bus, self.system_bus = start_reporting_child('system bus', daemon(SYSTEM_BUS_CONF),
                                                     self.path('system-bus.log'))
        self.own(bus)
        bus, self.session_bus = start_reporting_child('session bus', daemon(SESSION_BUS_CONF),
                                                      self.path('session-bus.log'))
        self.own(bus)

    def start_fake(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.system_bus)
        with open(self.path('fake-bluez.log'), 'wb') as log:
            argv = [PYTHON, os.path.join(FAKEBLUEZ, 'fake_bluez.py'), '--preset', 'fitness']
            fake = self.own(Child('fake BlueZ', argv, env=env, stdout=subprocess.PIPE, stderr=log))
        line = read_line(fake.process.stdout.fileno(), 30, 'the fake BlueZ')
        if line != 'READY':
            raise DemoError('the fake BlueZ printed %r instead of READY' % line)
        say('fake BlueZ ready: "Velocanto Bike" C0:FF:EE:00:00:01, "Velocanto HR" C0:FF:EE:00:00:02')
        self.driver = ride.Driver(self.system_bus)
        self.driver.start()

    def start_display(self):
        self.xvfb = self.options.xvfb or not os.environ.get('DISPLAY')
        if not self.xvfb:
            self.display = os.environ['DISPLAY']
            say('on display %s' % self.display)
            return
        if not shutil.which('Xvfb'):
            raise DemoError('no display and no Xvfb (package xvfb)')
        # The window's default size, so the screen shows the window and nothing else.
        xvfb, number = start_reporting_child(
            'Xvfb', lambda fd: ['Xvfb', '-displayfd', str(fd), '-screen', '0', '800x600x24', '-nolisten', 'tcp',
                                '-noreset'], self.path('xvfb.log'))
        self.own(xvfb)
        self.display = ':' + number
        say('under Xvfb on %s' % self.display)

    def program_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(('DBUS_', 'VELOCANTO_'))}
        env.update({
            'DBUS_SYSTEM_BUS_ADDRESS': self.system_bus,
            'DBUS_SESSION_BUS_ADDRESS': self.session_bus,
            'XDG_DATA_HOME': self.path('data'),
            'DISPLAY': self.display,
            # X11 even on a Wayland desktop, so the screenshot can see the window.
            'GDK_BACKEND': 'x11',
            'NO_AT_BRIDGE': '1',
            'GTK_A11Y': 'none',
        })
        if self.xvfb:
            runtime_dir = self.path('runtime')
            os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
            env['XDG_RUNTIME_DIR'] = runtime_dir
            env['LIBGL_ALWAYS_SOFTWARE'] = '1'
            env.pop('WAYLAND_DISPLAY', None)
        return env

    def start_program(self, binary):
        os.makedirs(self.path('data'), exist_ok=True)
        with open(self.path('velocanto.stderr'), 'wb') as err:
            self.app = self.own(Child('velocanto-dev', [binary], env=self.program_env(), stdout=subprocess.PIPE,
                                      stderr=err))
        self.echo = threading.Thread(target=self.echo_log, name='program log', daemon=True)
        self.echo.start()
        say('started %s (pid %d)' % (binary, self.app.pid))

    def echo_log(self):
        """The program's log lines: to the terminal (unless --quiet) and to velocanto.out; ends at EOF."""
        with open(self.path('velocanto.out'), 'wb') as out:
            for line in self.app.process.stdout:
                out.write(line)
                out.flush()
                if not self.options.quiet:
                    sys.stdout.write('  | ' + line.decode(errors='replace'))
                    sys.stdout.flush()

    # ---- waiting and the screenshot ----

    @staticmethod
    def live(report):
        shown = report.get('shown') or {}
        return (all(shown.get(k) not in (None, NO_VALUE) for k in ('speed', 'cadence', 'power', 'heart'))
                and (report.get('bike') or {}).get('updates', 0) >= UPDATES_SHOWN
                and (report.get('hr') or {}).get('updates', 0) >= UPDATES_SHOWN)

    def wait_for_live_data(self):
        deadline = time.monotonic() + self.options.timeout
        while True:
            report = self.server.reports.wait_for(self.live, 1.0)
            if report is not None:
                return report
            if not self.app.running():
                raise DemoError('velocanto-dev ended with status %s before data was shown' % self.app.process.poll())
            if time.monotonic() > deadline:
                last = self.server.reports.get()
                raise DemoError('no live data on screen after %s s; the page last reported %s'
                                % (self.options.timeout, last))

    def screenshot(self, target):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop('WAYLAND_DISPLAY', None)
        if shutil.which('xwd') and shutil.which('convert'):
            what = ['-root'] if self.xvfb else ['-name', 'Velocanto']
            xwd = subprocess.Popen(['xwd', '-silent'] + what, env=env, stdout=subprocess.PIPE)
            converted = subprocess.run(['convert', 'xwd:-', 'png:' + target], env=env, stdin=xwd.stdout)
            xwd.stdout.close()
            if xwd.wait() == 0 and converted.returncode == 0:
                return 'xwd | convert'
            say('xwd | convert failed; trying GDK')
        grabbed = subprocess.run([PYTHON, os.path.join(HERE, 'grab.py'), target], env=env)
        if grabbed.returncode != 0:
            raise DemoError('cannot save a screenshot of %s' % self.display)
        return 'GDK (python3-gi), the whole %s' % ('screen' if self.xvfb else 'root window')

    # ---- the run ----

    def run(self, binary):
        self.start_server()
        say('logs in %s' % self.tmp)
        self.start_buses()
        self.start_fake()
        self.start_display()
        self.start_program(binary)
        report = self.wait_for_live_data()
        shown = report['shown']
        say('live data on screen: %s km/h, %s rpm, %s W, %s bpm (%s, %s)'
            % (shown['speed'], shown['cadence'], shown['power'], shown['heart'],
               report['bike'].get('name'), report['hr'].get('name')))
        time.sleep(0.5)  # the frame with those values reaches the screen
        target = os.path.abspath(self.options.screenshot)
        method = self.screenshot(target)
        say('screenshot (%s): %s' % (method, target))
        if self.options.stay and not self.xvfb:
            say('close the window (or press Ctrl-C) to end the demo')
            self.app.process.wait()
        elif self.options.stay:
            say('--stay needs a display; under Xvfb the demo ends here')

    def stop(self):
        if self.driver is not None:
            self.driver.stop()
        for child in reversed(self.children):
            child.stop()
        if self.echo is not None:
            self.echo.join(5)
        if self.server is not None:
            self.server.stop()

    def tail(self, name, lines=15):
        try:
            with open(self.path(name), 'rb') as f:
                text = f.read().decode(errors='replace').splitlines()
        except OSError:
            return
        if text:
            say('last lines of %s:' % name)
            for line in text[-lines:]:
                print('  ' + line)


def find_binary():
    given = os.environ.get('VELOCANTO_DEV_BIN')
    if given:
        return given
    build = os.environ.get('VELOCANTO_BUILD_DIR', os.path.join(ROOT, 'build'))
    return os.path.join(build, 'src', 'main', 'velocanto-dev')


def on_terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    parser = argparse.ArgumentParser(description='A demo ride over the Bluetooth bridge with a fake BlueZ.')
    parser.add_argument('--screenshot', default=DEFAULT_SCREENSHOT, help='where to save the screenshot (%(default)s)')
    parser.add_argument('--xvfb', action='store_true', help='run under Xvfb even when there is a display')
    parser.add_argument('--stay', action='store_true', help='on a real display, keep the window until it is closed')
    parser.add_argument('--timeout', type=float, default=120, help='seconds to wait for live data (%(default)s)')
    parser.add_argument('--quiet', action='store_true', help="do not echo the program's log lines")
    options = parser.parse_args(argv[1:])

    binary = find_binary()
    if not os.access(binary, os.X_OK):
        print('demo: %s is not built (scripts/demo builds it)' % binary, file=sys.stderr)
        return 1
    if not shutil.which('dbus-daemon'):
        print('demo: dbus-daemon is missing (scripts/setup installs it)', file=sys.stderr)
        return 1

    signal.signal(signal.SIGTERM, on_terminate)
    demo = Demo(options)
    status = 1
    try:
        demo.run(binary)
        status = 0
    except DemoError as e:
        print('demo: %s' % e, file=sys.stderr)
    except KeyboardInterrupt:
        say('interrupted')
        status = 130
    finally:
        demo.stop()
    if status != 1 or not os.listdir(demo.tmp):
        shutil.rmtree(demo.tmp, ignore_errors=True)
        return status
    for name in ('velocanto.out', 'velocanto.stderr', 'fake-bluez.log'):
        demo.tail(name)
    say('logs kept in %s' % demo.tmp)
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
