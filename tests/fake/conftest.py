import os
import sys
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fixtures', 'fakebluez'))
import control  # noqa: E402

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

RULES = [
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
]


class Client:
    """A BlueZ client as the program is one: the three match rules, blocking and asynchronous calls."""

    def __init__(self, address):
        self.connection = dbus.bus.BusConnection(address)
        self.signals = []
        for rule in RULES:
            self.connection.add_match_string(rule)
        self.connection.add_message_filter(self._on_message)
        self.bluez_owner = self.connection.get_name_owner('org.bluez')

    def _on_message(self, conn, msg):
        if isinstance(msg, dbus.lowlevel.SignalMessage) and msg.get_interface() in (
                'org.freedesktop.DBus.ObjectManager', 'org.freedesktop.DBus.Properties'):
            self.signals.append((msg.get_sender(), msg.get_path(), msg.get_member(),
                                 msg.get_args_list(byte_arrays=True)))
        return None

    def call(self, path, iface, member, sig='', args=(), timeout=5):
        return self.connection.call_blocking('org.bluez', path, iface, member, sig, list(args), timeout=timeout,
                                             byte_arrays=True)

    def error_of(self, path, iface, member, sig='', args=(), timeout=5):
        with pytest.raises(dbus.exceptions.DBusException) as info:
            self.call(path, iface, member, sig, args, timeout)
        return info.value.get_dbus_name(), info.value.get_dbus_message()

    def get(self, path, iface, name):
        return self.call(path, 'org.freedesktop.DBus.Properties', 'Get', 'ss', (iface, name))

    def raw_error(self, path, iface, member, sig='', args=()):
        """The error reply itself: (name, its arguments), to see exactly what went on the wire."""
        msg = dbus.lowlevel.MethodCallMessage('org.bluez', path, iface, member)
        if sig:
            msg.append(*args, signature=sig)
        got = []
        self.connection.send_message_with_reply(msg, got.append, 5, require_main_loop=True)
        self.wait_for(lambda: got)
        assert isinstance(got[0], dbus.lowlevel.ErrorMessage)
        return got[0].get_error_name(), got[0].get_args_list()

    def call_async(self, path, iface, member, sig='', args=(), timeout=5):
        """Starts a call; the returned dict gets "reply" or "error" and "at" (monotonic seconds)."""
        outcome = {}

        def done(key, value):
            outcome.update({key: value, 'at': time.monotonic()})

        self.connection.call_async('org.bluez', path, iface, member, sig, list(args),
                                   lambda *r: done('reply', r), lambda e: done('error', e.get_dbus_name()),
                                   timeout=timeout)
        return outcome

    def settle(self):
        """Delivers the signals that arrived during blocking calls, then forgets them."""
        self.pump(0.05)
        self.signals.clear()

    def pump(self, seconds):
        self.wait_for(lambda: False, seconds, fail=False)

    def wait_for(self, predicate, timeout=5, fail=True):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                if fail:
                    raise AssertionError('condition not met within %s s' % timeout)
                return
            if not context.iteration(False):
                time.sleep(0.0005)

    def close(self):
        self.connection.close()


class Harness:
    def __init__(self, bus, fake, client):
        self.bus = bus
        self.fake = fake
        self.ctl = fake.control
        self.client = client


@pytest.fixture
def start(tmp_path):
    """start(preset) -> Harness with a private bus, the fake and a client; all ended after the test."""
    started = []

    def _start(preset='fitness'):
        bus = control.start_system_bus(tmp_path)
        started.append(bus)
        fake = control.start_fake(bus.address, preset)
        started.append(fake)
        client = Client(bus.address)
        started.append(client)
        return Harness(bus, fake, client)

    yield _start
    for item in reversed(started):
        (item.close if isinstance(item, Client) else item.stop)()
