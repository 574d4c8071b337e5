#!/usr/bin/python3
"""The demo page's server on the development origin (127.0.0.1:5173).

Serves the files of this folder, and takes the page's reports: the page POSTs its state as JSON to /status, which
the demo waits on to know that live data is on screen. GET /status returns the latest report.

    demo/server.py        # serves until Ctrl-C
"""

import http.server
import json
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = '127.0.0.1'
PORT = 5173
PAGE_FILES = {'/': 'index.html', '/index.html': 'index.html', '/app.js': 'app.js', '/decoders.js': 'decoders.js',
              '/style.css': 'style.css'}
TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
         '.css': 'text/css; charset=utf-8'}
MAX_REPORT = 64 * 1024


class Reports:
    """The page's latest report, and a condition to wait for one that satisfies a test."""

    def __init__(self):
        self.condition = threading.Condition()
        self.latest = None

    def put(self, report):
        with self.condition:
            self.latest = report
            self.condition.notify_all()

    def wait_for(self, accept, timeout):
        """The first report for which accept(report) is true, or None after timeout seconds."""
        with self.condition:
            found = self.condition.wait_for(lambda: self.latest is not None and accept(self.latest), timeout)
            return self.latest if found else None

    def get(self):
        with self.condition:
            return self.latest


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = 'VelocantoDemo/1'

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.server.verbose:
            super().log_message(format, *args)

    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split('?', 1)[0].split('#', 1)[0]
        if path == '/status':
            body = json.dumps(self.server.reports.get()).encode()
            self.send_body(200, body, 'application/json')
            return
        name = PAGE_FILES.get(path)
        if name is None:
            self.send_body(404, b'not found\n', 'text/plain; charset=utf-8')
            return
        with open(os.path.join(HERE, name), 'rb') as f:
            body = f.read()
        self.send_body(200, body, TYPES[os.path.splitext(name)[1]])

    do_HEAD = do_GET

    def do_POST(self):
        if self.path != '/status':
            self.send_body(404, b'not found\n', 'text/plain; charset=utf-8')
            return
        try:
            length = int(self.headers.get('Content-Length', '0'))
        except ValueError:
            length = -1
        if not 0 < length <= MAX_REPORT:
            self.send_body(400, b'bad length\n', 'text/plain; charset=utf-8')
            return
        try:
            report = json.loads(self.rfile.read(length))
        except ValueError:
            self.send_body(400, b'not JSON\n', 'text/plain; charset=utf-8')
            return
        if not isinstance(report, dict):
            self.send_body(400, b'not an object\n', 'text/plain; charset=utf-8')
            return
        self.server.reports.put(report)
        self.send_body(204, b'', 'text/plain; charset=utf-8')


class PageServer(http.server.ThreadingHTTPServer):
    """Serves from a thread of its own between start() and stop()."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host=HOST, port=PORT, verbose=False):
        super().__init__((host, port), Handler)
        self.reports = Reports()
        self.verbose = verbose
        self.thread = threading.Thread(target=self.serve_forever, name='page server', daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        if self.thread.is_alive():
            self.shutdown()
            self.thread.join(10)
        self.server_close()


def main():
    try:
        server = PageServer(verbose=True)
    except OSError as e:
        print('cannot listen on %s:%d: %s' % (HOST, PORT, e.strerror), file=sys.stderr)
        return 1
    print('serving http://localhost:%d/' % PORT, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
