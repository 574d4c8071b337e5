"""The system bus goes away (its daemon killed) while a connect, a read, a scan and a notification stream wait:
every waiting request is answered with the client's text for the lost bus, and the program keeps serving.

WebKit's helper processes (the network and web processes) use the system bus too, and GLib ends a process whose
system bus connection closes; with them gone the page would be gone. So the program is given a socket that stands
for the system bus: its own process's connections go to the bus of the fake BlueZ, which the test kills, and its
helpers' connections go to a spare bus that stays. For the program's BlueZ client this is the bus dying: its socket
is closed by the far end.
"""

import os
import signal
import socket
import struct
import threading
import time

import pytest

import harness

import faultkit as fk
from faultkit import BIKE, HR, Pending

FAKE_BLUEZ = 'fitness'


def _connect(address):
    """A socket connected to a D-Bus address of the form unix:path=... or unix:abstract=..."""
    fields = dict(item.split('=', 1) for item in address.split(':', 1)[1].split(','))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect('\0' + fields['abstract'] if 'abstract' in fields else fields['path'])
    return sock


class RoutingBusProxy:
    """A listening socket; each connection is relayed byte for byte to route(pid of the connecting process)."""

    def __init__(self, path, route):
        self.route = route
        self.address = 'unix:path=' + path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.sockets = []
        self.threads = [threading.Thread(target=self._accept, name='bus-proxy', daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            pid = struct.unpack('3i', client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                         struct.calcsize('3i')))[0]
            try:
                upstream = _connect(self.route(pid))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, upstream]
                for source, sink in ((client, upstream), (upstream, client)):
                    thread = threading.Thread(target=self._pump, args=(source, sink), name='bus-relay',
                                              daemon=True)
                    self.threads.append(thread)
                    thread.start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        for thread in self.threads:
            thread.join(5)


@pytest.fixture
def bus_for_the_program(environment):
    """The system bus address for the program: its own connections reach the fake's bus, others a spare one."""
    spare = harness.DBusDaemon(harness.SYSTEM_BUS_CONF, os.path.join(environment.tmp_dir, 'spare-bus.log'),
                               'spare system bus')
    binary = os.path.realpath(environment.binary)

    def route(pid):
        try:
            own = os.path.realpath('/proc/%d/exe' % pid) == binary
        except OSError:
            own = False
        return environment.system_bus.address if own else spare.address

    proxy = RoutingBusProxy(os.path.join(environment.tmp_dir, 'system_bus_socket'), route)
    yield proxy.address
    proxy.stop()
    spare.stop()


def test_the_system_bus_killed_while_requests_wait(environment, bluez, bus_for_the_program):
    app = environment.launch(env={'DBUS_SYSTEM_BUS_ADDRESS': bus_for_the_program})
    page = app.page
    control = bluez.control
    fk.scan_for(page, [BIKE, HR])
    fk.connect(page, BIKE)
    page.listen('notifyValue')
    page.listen('dropout')
    control.StartStream(fk.BIKE_DATA_PATH, 20, 0)
    page.wait_event('notifyValue', timeout=10)
    assert page.invoke('start_scan', {}) == ('ok', None)
    control.SetFault(fk.HR_PATH, 'Connect', {'no_answer': True})
    control.SetFault(fk.FEATURE_PATH, 'ReadValue', {'no_answer': True})
    connecting = Pending(page, 'connect', {'deviceId': HR})
    reading = Pending(page, 'read_value', fk.characteristic(BIKE, fk.FITNESS_MACHINE, fk.MACHINE_FEATURE))
    time.sleep(1.0)
    assert connecting.settled() is None and reading.settled() is None

    os.kill(environment.system_bus.pid, signal.SIGKILL)
    environment.system_bus.wait(10)
    killed_at = time.monotonic()

    assert connecting.result(timeout=10) == ('err', 'Failed to connect: ' + fk.LOST_CONNECTION)
    assert reading.result(timeout=10) == ('err', 'Failed to read value: ' + fk.LOST_CONNECTION)
    assert time.monotonic() - killed_at < 5
    # The scan's stream of devices ended with the bus, and the routine with it.
    app.wait_output(r'\[INFO \] velocanto::bluetooth: Scan ended$', timeout=10)

    # The program goes on serving what needs no bus.
    assert page.invoke('is_fullscreen') == ('ok', False)
    assert page.invoke('get_connected_devices')[0] == 'ok'
    # The bike's link can no longer be checked, which counts as a lost link: one drop-out, and its values stop.
    assert page.wait_event('dropout', timeout=6) == [{'deviceId': BIKE}]
    assert page.invoke('get_connected_devices') == ('ok', [])
    page.clear_events()
    time.sleep(1.0)
    assert page.events() == []

    # Bluetooth commands fail with the client's text, and nothing breaks.
    assert page.invoke('start_scan', {}) == ('ok', None)
    app.wait_output(r'\[WARN \] velocanto::bluetooth: Scan failed: ' + fk.LOST_CONNECTION + '$', timeout=10)
    outcome = page.invoke('connect', {'deviceId': BIKE})
    assert outcome[0] == 'err' and outcome[1].endswith(fk.LOST_CONNECTION), outcome
    assert page.invoke('disconnect', {'deviceId': BIKE}) == ('ok', None)
    assert page.invoke('set_fullscreen', {'fullscreen': False}) == ('ok', None)
    assert app.running()
