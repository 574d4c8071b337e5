"""End-to-end harness: the real program under Xvfb, with private buses, a fake BlueZ and test pages over HTTP.

    environment = Environment(tmp_dir)          # Xvfb, session bus, system bus, page server on 127.0.0.1:5173
    app = environment.launch()                  # velocanto-dev, its own XDG_DATA_HOME and HOME
    page = app.wait_page()                      # the remote-controlled page in the top frame
    page.invoke('is_fullscreen')                # ('ok', False)
    app.close_window(); app.wait_exit()         # WM_DELETE_WINDOW, then the exit status
    environment.stop()

Every child is started in its own process group and ended by its PID at teardown.
"""

import ctypes
import ctypes.util
import http.server
import itertools
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
PAGES = os.path.join(ROOT, 'tests', 'fixtures', 'pages')
FAKEBLUEZ = os.path.join(ROOT, 'tests', 'fixtures', 'fakebluez')
SESSION_BUS_CONF = os.path.join(HERE, 'session-bus.conf')
SYSTEM_BUS_CONF = os.path.join(FAKEBLUEZ, 'system-bus.conf')

DEV_PORT = 5173
DEV_URL = 'http://localhost:%d/' % DEV_PORT
STARTUP_LINE = 'Velocanto 1.1.0 starting'
LOG_LINE = re.compile(r'^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z|\?{4}-\?\?-\?\? \?\?:\?\?:\?\?\.\?{3}Z) '
                      r'\[(ERROR|WARN |INFO )\] ([^:]+(?:::[^:]+)*): (.*)$')

# Generous: the machine is shared and WebKit's first start is slow.
START_TIMEOUT = 90
CALL_TIMEOUT = 30


def program_binary():
    """The velocanto-dev executable: $VELOCANTO_DEV_BIN, else the usual build folders."""
    given = os.environ.get('VELOCANTO_DEV_BIN')
    if given:
        return os.path.abspath(given)
    for folder in ('build-e2e', 'build'):
        candidate = os.path.join(ROOT, folder, 'src', 'main', 'velocanto-dev')
        if os.access(candidate, os.X_OK):
            return candidate
    return None


class HarnessError(Exception):
    pass


def wait_until(predicate, timeout, what, interval=0.02):
    """Calls predicate until it returns a truthy value, which is returned; raises after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError('timed out after %s s waiting for %s' % (timeout, what))
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------------------------
# Child processes


class Child:
    """A child in its own process group; stop() ends the whole group, by the child's PID."""

    def __init__(self, argv, name, env=None, stdout=None, stderr=None, pass_fds=(), cwd=None):
        self.name = name
        self.argv = argv
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                        pass_fds=pass_fds, start_new_session=True, cwd=cwd)
        self.pid = self.process.pid

    @property
    def returncode(self):
        return self.process.poll()

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError('%s (pid %d) did not exit within %s s' % (self.name, self.pid, timeout)) from None

    def _signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, timeout=10):
        """SIGTERM to the group, then SIGKILL; also reaps what is left of the group after the leader exited."""
        if self.process.poll() is None:
            self._signal_group(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.process.wait(timeout)
        # Helpers the child started (WebKit's processes) stay in its group; end them too. The group id stays
        # reserved while any member lives, so it names only the child's own helpers.
        if self._group_members():
            self._signal_group(signal.SIGKILL)

    def _group_members(self):
        members = []
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open('/proc/%s/stat' % entry) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.pid:
                members.append(int(entry))
        return members


def _read_fd_line(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b''
    import selectors
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while not data.endswith(b'\n'):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not selector.select(remaining):
                raise HarnessError('%s did not report within %s s' % (what, timeout))
            chunk = os.read(fd, 256)
            if not chunk:
                raise HarnessError('%s ended before reporting' % what)
            data += chunk
    return data.decode().strip()


class Xvfb(Child):
    """A virtual X display; Xvfb picks a free display number itself (-displayfd)."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        with open(log_path, 'wb') as log:
            try:
                super().__init__(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1280x800x24',
                                  '-nolisten', 'tcp', '-noreset'], 'Xvfb', stdout=log, stderr=log,
                                 pass_fds=(write_end,))
            finally:
                os.close(write_end)
        try:
            number = _read_fd_line(read_end, 30, 'Xvfb')
        except Exception:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.display = ':' + number


class DBusDaemon(Child):
    """A private dbus-daemon with the given config; address is its DBUS_*_BUS_ADDRESS value."""

    def __init__(self, config, log_path, name):
        read_end, write_end = os.pipe()
        with open(log_path, 'wb') as log:
            try:
                super().__init__(['dbus-daemon', '--nofork', '--config-file=' + config,
                                  '--print-address=%d' % write_end], name, stdout=log, stderr=log,
                                 pass_fds=(write_end,))
            finally:
                os.close(write_end)
        try:
            self.address = _read_fd_line(read_end, 30, name)
        except Exception:
            self.stop()
            raise
        finally:
            os.close(read_end)


# ---------------------------------------------------------------------------------------------------------------
# Test pages and their remote control


class PageError(Exception):
    """JavaScript that threw or rejected in the page: the error's message and name."""

    def __init__(self, message, name):
        super().__init__('%s: %s' % (name, message))
        self.message = message
        self.name = name


class ClientState:
    """One document that loaded control.js and said hello."""

    def __init__(self, client_id, href, top, server_port, order):
        self.id = client_id
        self.href = href
        self.top = top
        self.server_port = server_port
        self.order = order
        self.jobs = []
        self.results = {}
        self.events = []  # (seq, event, payload), kept sorted by seq


class ControlHub:
    """The shared state of every page server: the documents, their job queues, results and events."""

    POLL_SECONDS = 10

    def __init__(self):
        self.lock = threading.Condition()
        self.clients = {}
        self.order = itertools.count(1)
        self.job_ids = itertools.count(1)
        self.closed = False

    def hello(self, client_id, href, top, port):
        with self.lock:
            self.clients[client_id] = ClientState(client_id, href, top, port, next(self.order))
            self.lock.notify_all()

    def take_jobs(self, client_id, gone=lambda: False):
        """Long poll: the client's queued jobs, [] after POLL_SECONDS or once the peer is gone (a document that
        went away), None once the hub closed. A poll left open by a gone document would hold one of the browser's
        few connections to the host, so the poll watches its peer."""
        deadline = time.monotonic() + self.POLL_SECONDS
        with self.lock:
            while True:
                if self.closed:
                    return None
                if gone():
                    return []
                state = self.clients.get(client_id)
                if state is not None and state.jobs:
                    jobs, state.jobs = state.jobs, []
                    return jobs
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return []
                self.lock.wait(min(remaining, 0.2))

    def requeue(self, client_id, jobs):
        """Jobs whose delivery failed go back to the front of the queue."""
        with self.lock:
            state = self.clients.get(client_id)
            if state is not None:
                state.jobs[:0] = jobs
                self.lock.notify_all()

    def submit(self, client_id, code):
        with self.lock:
            job_id = next(self.job_ids)
            self.clients[client_id].jobs.append({'id': job_id, 'code': code})
            self.lock.notify_all()
            return job_id

    def result(self, client_id, body):
        with self.lock:
            state = self.clients.get(client_id)
            if state is not None:
                state.results[body.get('id')] = body
                self.lock.notify_all()

    def event(self, client_id, body):
        with self.lock:
            state = self.clients.get(client_id)
            if state is not None:
                entry = (body.get('seq', 0), body.get('event'), body.get('payload'))
                state.events.append(entry)
                state.events.sort(key=lambda e: e[0])
                self.lock.notify_all()

    def wait_result(self, client_id, job_id, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                state = self.clients[client_id]
                if job_id in state.results:
                    return state.results.pop(job_id)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(remaining)

    def wait_for(self, predicate, timeout):
        """Waits under the lock until predicate() (called with the lock held) is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(remaining)

    def close(self):
        with self.lock:
            self.closed = True
            self.lock.notify_all()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'VelocantoTest/1'

    def log_message(self, fmt, *args):
        self.server.access_log.append('%s %s' % (self.command, self.path))

    def _send(self, status, body=b'', content_type='text/plain; charset=utf-8', headers=()):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def _peer_gone(self):
        """True when the browser closed this connection (an aborted fetch): readable with nothing to read."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b''
        except (OSError, ValueError):
            return True

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/__control/poll':
            client = urllib.parse.parse_qs(url.query).get('client', [''])[0]
            jobs = self.server.hub.take_jobs(client, self._peer_gone)
            if jobs is None:
                self._send(410)
                return
            try:
                self._send(200, json.dumps(jobs).encode(), 'application/json')
                self.wfile.flush()
            except OSError:
                self.server.hub.requeue(client, jobs)
                raise
            return
        route = self.server.routes.get(url.path)
        if route is not None:
            status, body, content_type, headers = route
            self._send(status, body, content_type, headers)
            return
        name = 'index.html' if url.path in ('', '/') else url.path.lstrip('/')
        path = os.path.normpath(os.path.join(PAGES, urllib.parse.unquote(name)))
        if not path.startswith(PAGES + os.sep) or not os.path.isfile(path):
            self._send(404, b'not found')
            return
        with open(path, 'rb') as f:
            body = f.read()
        types = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8'}
        self._send(200, body, types.get(os.path.splitext(path)[1], 'application/octet-stream'))

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get('Content-Length') or 0)
        raw = self.rfile.read(length) if length else b''
        try:
            body = json.loads(raw or b'{}')
        except ValueError:
            self._send(400, b'bad json')
            return
        hub = self.server.hub
        client = body.get('client', '')
        if url.path == '/__control/hello':
            hub.hello(client, body.get('href', ''), bool(body.get('top')), self.server.server_address[1])
        elif url.path == '/__control/result':
            hub.result(client, body)
        elif url.path == '/__control/event':
            hub.event(client, body)
        else:
            self._send(404, b'not found')
            return
        self._send(204)


class PageServer(http.server.ThreadingHTTPServer):
    """Serves tests/fixtures/pages, extra routes and the remote-control endpoints on 127.0.0.1:port."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, hub, port=0, bind_timeout=30):
        self.hub = hub
        self.routes = {}
        self.access_log = []
        deadline = time.monotonic() + bind_timeout
        while True:
            try:
                super().__init__(('127.0.0.1', port), _Handler)
                break
            except OSError as e:
                # Another test run may still hold the fixed development port for a moment.
                if port == 0 or time.monotonic() > deadline:
                    hint = '' if port == 0 else ' (another run holds it? run the suite through tests/e2e/isolated.py)'
                    raise HarnessError('cannot listen on 127.0.0.1:%d: %s%s' % (port, e, hint)) from None
                time.sleep(0.5)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, name='page-server-%d' % self.port, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        # A page that goes away mid-request (navigation, the program's exit) is no fault of the test.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def url(self, path='/', host='127.0.0.1'):
        return 'http://%s:%d%s' % (host, self.port, path)

    def add_route(self, path, body, content_type='text/html; charset=utf-8', status=200, headers=()):
        """Serves body (text or bytes) at path, e.g. a page built by a test or one with special headers."""
        if isinstance(body, str):
            body = body.encode()
        self.routes[path] = (status, body, content_type, tuple(headers))

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(10)


class Page:
    """One document with the remote control, in the top frame or in a frame."""

    def __init__(self, hub, state):
        self.hub = hub
        self.state = state
        self.id = state.id
        self.href = state.href
        self.top = state.top

    def __repr__(self):
        return '<Page %s %s%s>' % (self.id, self.href, '' if self.top else ' (frame)')

    def eval(self, code, timeout=CALL_TIMEOUT):
        """Runs code as the body of an async function with `native` and `control` in scope; returns the awaited
        return value (JSON-converted), or raises PageError with the error's message."""
        job = self.hub.submit(self.id, code)
        reply = self.hub.wait_result(self.id, job, timeout)
        if reply is None:
            raise HarnessError('no result from %r within %s s for: %s' % (self, timeout, code[:200]))
        if not reply.get('ok'):
            raise PageError(reply.get('error'), reply.get('errorName'))
        return reply.get('value')

    def value(self, expression, timeout=CALL_TIMEOUT):
        """The value of one JavaScript expression."""
        return self.eval('return (%s);' % expression, timeout)

    def invoke(self, cmd, args=None, timeout=10, args_js=None, omit_args=False):
        """Calls native.invoke(cmd, args) and waits up to timeout seconds for it to settle.

        Returns ('ok', data), ('err', message) or ('timeout',). args is sent as JSON; args_js is JavaScript
        source for the argument instead (for byte buffers); omit_args calls invoke with the name alone.
        """
        if omit_args:
            call = 'native.invoke(%s)' % json.dumps(cmd)
        else:
            arg = args_js if args_js is not None else json.dumps(args)
            call = 'native.invoke(%s, %s)' % (json.dumps(cmd), arg)
        code = '''
            const settled = %s.then((data) => ({ status: 'ok', data: data === undefined ? null : data }),
                                    (err) => ({ status: 'err', message: err && err.message }));
            const timer = new Promise((resolve) => setTimeout(() => resolve({ status: 'timeout' }), %d));
            return await Promise.race([settled, timer]);
        ''' % (call, int(timeout * 1000))
        reply = self.eval(code, timeout + CALL_TIMEOUT)
        if reply['status'] == 'ok':
            return ('ok', reply['data'])
        if reply['status'] == 'err':
            return ('err', reply['message'])
        return ('timeout',)

    def listen(self, event):
        """Forwards the page's `event` events to the test; idempotent."""
        self.eval('control.listen(%s);' % json.dumps(event))

    def events(self, event=None):
        """The payloads of the forwarded events so far, oldest first (all events as (name, payload) when event is
        None)."""
        with self.hub.lock:
            entries = list(self.state.events)
        if event is None:
            return [(name, payload) for _, name, payload in entries]
        return [payload for _, name, payload in entries if name == event]

    def clear_events(self):
        with self.hub.lock:
            self.state.events.clear()

    def wait_event(self, event, predicate=None, timeout=15, count=1):
        """Waits until count payloads of event (matching predicate) have arrived; returns them all."""
        def matching():
            found = [p for _, name, p in self.state.events if name == event and (predicate is None or predicate(p))]
            return found if len(found) >= count else None
        found = self.hub.wait_for(matching, timeout)
        if found is None:
            raise HarnessError('%d %s event(s) not seen within %s s; seen: %r'
                               % (count, event, timeout, self.events()))
        return found

    def navigate(self, url, wait=True, timeout=START_TIMEOUT, top=True):
        """Sends the top frame to url; with wait, returns the Page of the new document (it must load control.js)."""
        since = self._latest_order()
        # No wait for the job's result: the document may be gone before its reply leaves.
        self.hub.submit(self.id, 'setTimeout(() => { location.href = %s; }, 0);' % json.dumps(url))
        if not wait:
            return None
        return wait_page(self.hub, since, timeout, top=top)

    def reload(self, timeout=START_TIMEOUT):
        since = self._latest_order()
        self.hub.submit(self.id, 'setTimeout(() => location.reload(), 0);')
        return wait_page(self.hub, since, timeout)

    def _latest_order(self):
        with self.hub.lock:
            return max((c.order for c in self.hub.clients.values()), default=0)


def wait_page(hub, after_order, timeout, top=True, href=None):
    """The first document (newest wins ties) that said hello after after_order, in the top frame or a frame."""
    def find():
        candidates = [c for c in hub.clients.values() if c.order > after_order and c.top == top
                      and (href is None or (href(c.href) if callable(href) else c.href == href))]
        return max(candidates, key=lambda c: c.order) if candidates else None
    state = hub.wait_for(find, timeout)
    if state is None:
        raise HarnessError('no %s page said hello within %s s' % ('top' if top else 'frame', timeout))
    return Page(hub, state)


# ---------------------------------------------------------------------------------------------------------------
# X11: the close request


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [('xclient', _XClientMessageEvent), ('pad', ctypes.c_long * 24)]


def _libx11():
    lib = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


def find_windows(display, name='Velocanto', pid=None, timeout=30):
    """The ids of the mapped windows titled exactly `name` (of process pid, when given), waiting for one."""
    env = dict(os.environ, DISPLAY=display)
    argv = ['xdotool', 'search', '--onlyvisible']
    if pid is not None:
        argv += ['--pid', str(pid)]
    argv += ['--name', '^%s$' % re.escape(name)]

    def search():
        found = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
        return [int(w) for w in found.stdout.split()]
    return wait_until(search, timeout, 'a window titled %r on %s' % (name, display), interval=0.2)


def send_delete_window(display, window):
    """Sends the WM_DELETE_WINDOW client message, as a window manager does when the user closes a window."""
    lib = _libx11()
    dpy = lib.XOpenDisplay(display.encode())
    if not dpy:
        raise HarnessError('cannot open display %s' % display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = lib.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
        event.xclient.format = 32
        event.xclient.data[0] = lib.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not lib.XSendEvent(dpy, window, 0, 0, ctypes.byref(event)):
            raise HarnessError('XSendEvent failed')
        lib.XSync(dpy, 0)
    finally:
        lib.XCloseDisplay(dpy)


# ---------------------------------------------------------------------------------------------------------------
# The program under test


class App(Child):
    """One run of the program, with its output captured to files."""

    def __init__(self, environment, binary, run_dir, env, data_home, args=()):
        self.environment = environment
        self.run_dir = run_dir
        self.data_home = data_home
        self.env = env
        self.stdout_path = os.path.join(run_dir, 'stdout.txt')
        self.stderr_path = os.path.join(run_dir, 'stderr.txt')
        self.started_order = environment.hub_order()
        with open(self.stdout_path, 'wb') as out, open(self.stderr_path, 'wb') as err:
            super().__init__([binary] + list(args), 'velocanto', env=env, stdout=out, stderr=err, cwd=run_dir)

    # Output

    def stdout(self):
        with open(self.stdout_path, 'r', encoding='utf-8', errors='replace') as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, 'r', encoding='utf-8', errors='replace') as f:
            return f.read()

    @property
    def log_path(self):
        """$XDG_DATA_HOME/velocanto/logs/velocanto.log (None without an absolute XDG_DATA_HOME)."""
        if not self.data_home:
            return None
        return os.path.join(self.data_home, 'velocanto', 'logs', 'velocanto.log')

    def log_text(self):
        try:
            with open(self.log_path, 'r', encoding='utf-8', errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def stdout_lines(self):
        return self.stdout().splitlines()

    def log_messages(self, target=None, level=None):
        """The messages of the log lines on standard output, optionally of one target and level."""
        found = []
        for line in self.stdout_lines():
            m = LOG_LINE.match(line)
            if m and (target is None or m.group(3) == target) and (level is None or m.group(2).strip() == level):
                found.append(m.group(4))
        return found

    def wait_output(self, pattern, timeout=CALL_TIMEOUT, count=1):
        """Waits until standard output holds count lines matching pattern (a regex); returns those lines."""
        regex = re.compile(pattern)

        def matching():
            lines = [line for line in self.stdout_lines() if regex.search(line)]
            return lines if len(lines) >= count else None
        try:
            return wait_until(matching, timeout, 'output matching %r' % pattern, interval=0.05)
        except HarnessError:
            raise HarnessError('no output line matching %r within %s s; stdout:\n%s\nstderr:\n%s'
                               % (pattern, timeout, self.stdout()[-4000:], self.stderr()[-4000:])) from None

    # The page and the window

    def wait_page(self, timeout=START_TIMEOUT, href=None):
        """The top-frame page that loaded after this launch (the start URL's remote-control page)."""
        try:
            return wait_page(self.environment.hub, self.started_order, timeout, href=href)
        except HarnessError:
            status = self.returncode
            raise HarnessError('no page loaded within %s s (program %s); stdout:\n%s\nstderr:\n%s'
                               % (timeout, 'running' if status is None else 'exited with %s' % status,
                                  self.stdout()[-4000:], self.stderr()[-4000:])) from None

    @property
    def page(self):
        """The newest top-frame page since this launch (after a navigation: the new document)."""
        return self.wait_page()

    def windows(self, timeout=30):
        """This process's mapped windows titled "Velocanto", waiting up to timeout for one."""
        return find_windows(self.environment.display, pid=self.pid, timeout=timeout)

    def close_window(self, timeout=30):
        """The close request of the window manager (WM_DELETE_WINDOW) to each of the program's windows."""
        for window in self.windows(timeout):
            send_delete_window(self.environment.display, window)

    def wait_exit(self, timeout=CALL_TIMEOUT):
        return self.wait(timeout)


class Environment:
    """Everything one test module shares: display, buses, page servers, optionally the fake BlueZ."""

    def __init__(self, tmp_dir, binary=None, display=True):
        self.tmp_dir = str(tmp_dir)
        self.binary = binary or program_binary()
        self.children = []
        self.apps = []
        self.servers = []
        self.fake = None
        self.hub = ControlHub()
        self.launch_count = itertools.count(1)
        try:
            self.runtime_dir = tempfile.mkdtemp(prefix='xdg-runtime-', dir=self.tmp_dir)
            os.chmod(self.runtime_dir, 0o700)
            self.xvfb = self._own(Xvfb(self._path('xvfb.log'))) if display else None
            self.display = self.xvfb.display if self.xvfb else None
            self.session_bus = self._own(DBusDaemon(SESSION_BUS_CONF, self._path('session-bus.log'), 'session bus'))
            self.system_bus = self._own(DBusDaemon(SYSTEM_BUS_CONF, self._path('system-bus.log'), 'system bus'))
            self.server = self.serve(DEV_PORT)
        except Exception:
            self.stop()
            raise

    def _path(self, name):
        return os.path.join(self.tmp_dir, name)

    def _own(self, child):
        self.children.append(child)
        return child

    def hub_order(self):
        with self.hub.lock:
            return max((c.order for c in self.hub.clients.values()), default=0)

    def serve(self, port=0):
        """Another page server with the same pages and remote control (port 0: a free port of 127.0.0.1)."""
        server = PageServer(self.hub, port)
        self.servers.append(server)
        return server

    def start_fake(self, preset='fitness'):
        """The fake BlueZ on the private system bus (tests/fixtures/fakebluez); start it before the program."""
        if self.fake is None:
            sys.path.insert(0, FAKEBLUEZ)
            import control  # noqa: E402  (the fake's own control library)
            self.fake = control.start_fake(self.system_bus.address, preset)
        return self.fake

    def program_env(self, data_home, home, display=True, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(('DBUS_', 'XDG_', 'WAYLAND', 'VELOCANTO_')) and k not in ('DISPLAY', 'HOME')}
        env.update({
            'DBUS_SESSION_BUS_ADDRESS': self.session_bus.address,
            'DBUS_SYSTEM_BUS_ADDRESS': self.system_bus.address,
            'XDG_RUNTIME_DIR': self.runtime_dir,
            'HOME': home,
            'GDK_BACKEND': 'x11',
            'NO_AT_BRIDGE': '1',
            'LIBGL_ALWAYS_SOFTWARE': '1',
        })
        if data_home is not None:
            env['XDG_DATA_HOME'] = data_home
        if display and self.display:
            env['DISPLAY'] = self.display
        if extra:
            for key, value in extra.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
        return env

    def launch(self, data_home=None, home=None, display=True, env=None, binary=None, wait_page=True, args=()):
        """Starts the program with a fresh XDG_DATA_HOME and HOME (or the given ones); with wait_page, waits for
        its top-frame page. env entries override (None removes); args go on the command line."""
        if not (binary or self.binary):
            raise HarnessError('velocanto-dev not built (set VELOCANTO_DEV_BIN)')
        n = next(self.launch_count)
        run_dir = self._path('run-%d' % n)
        os.makedirs(run_dir)
        if data_home is None:
            data_home = os.path.join(run_dir, 'data')
            os.makedirs(data_home)
        if home is None:
            home = os.path.join(run_dir, 'home')
            os.makedirs(home, exist_ok=True)
        if env and 'XDG_DATA_HOME' in env:
            data_home = env['XDG_DATA_HOME']
        app = App(self, binary or self.binary, run_dir, self.program_env(data_home, home, display, env),
                  data_home if data_home and os.path.isabs(data_home) else None, args)
        self.apps.append(app)
        if wait_page:
            app.wait_page()
        return app

    def stop(self):
        for app in reversed(self.apps):
            app.stop()
        self.hub.close()
        if self.fake is not None:
            try:
                self.fake.stop()
            except Exception:
                pass
        for server in self.servers:
            server.stop()
        for child in reversed(self.children):
            child.stop()
