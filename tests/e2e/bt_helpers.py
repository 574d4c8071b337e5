"""Shared pieces of the Bluetooth end-to-end tests: the fake's objects, the `bt` fixture (events, log and call
look-ups, scans and connects) and commands started in the page without waiting for them.

A test module imports the fixture (`from bt_helpers import bt`) and sets FAKE_BLUEZ = 'fitness'.
"""

import json

import pytest

import harness

BT = 'velocanto::bluetooth'
IPC = 'velocanto::ipc'
EVENTS = ('deviceDiscovered', 'notifyValue', 'dropout')


def uuid16(short):
    return '0000%04x-0000-1000-8000-00805f9b34fb' % short


FTMS = uuid16(0x1826)
DEVICE_INFORMATION = uuid16(0x180A)
HEART_RATE = uuid16(0x180D)
BIKE_DATA_UUID = uuid16(0x2AD2)
FEATURE_UUID = uuid16(0x2ACC)
CONTROL_POINT_UUID = uuid16(0x2AD9)
MAKER_UUID = uuid16(0x2A29)
MODEL_UUID = uuid16(0x2A24)
HR_MEASUREMENT_UUID = uuid16(0x2A37)
HR_LOCATION_UUID = uuid16(0x2A38)

ADAPTER = 'hci0'
ADAPTER_PATH = '/org/bluez/hci0'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'
DEVICE_IFACE = 'org.bluez.Device1'

BIKE = 'C0:FF:EE:00:00:01'
HR = 'C0:FF:EE:00:00:02'
FEATURE_VALUE = [0x02, 0x40, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00]


def device_path(address, adapter=ADAPTER_PATH):
    return '%s/dev_%s' % (adapter, address.replace(':', '_'))


BIKE_PATH = device_path(BIKE)
HR_PATH = device_path(HR)
BIKE_DATA = BIKE_PATH + '/service000a/char000b'
BIKE_FEATURE = BIKE_PATH + '/service000a/char000d'
BIKE_CONTROL = BIKE_PATH + '/service000a/char000f'
BIKE_MAKER = BIKE_PATH + '/service0011/char0012'
BIKE_MODEL = BIKE_PATH + '/service0011/char0014'
HR_MEASUREMENT = HR_PATH + '/service000a/char000b'

# The bike's record as connect gives it without a filter.
BIKE_INFO = {
    'deviceId': BIKE,
    'deviceName': 'Velocanto Bike',
    'services': {
        FTMS: {
            BIKE_DATA_UUID: {'props': ['notify'], 'value': None},
            FEATURE_UUID: {'props': ['read'], 'value': FEATURE_VALUE},
            CONTROL_POINT_UUID: {'props': ['write', 'indicate'], 'value': None},
        },
        DEVICE_INFORMATION: {
            MAKER_UUID: {'props': ['read'], 'value': list(b'Velocanto')},
            MODEL_UUID: {'props': ['read'], 'value': list(b'VB-1')},
        },
    },
}

# The fitness preset, to put back what a test removed.
PRESET_DEVICES = [
    (BIKE, {'alias': 'Velocanto Bike', 'uuids': [FTMS, DEVICE_INFORMATION], 'gatt': 'fitness'}),
    (HR, {'alias': 'Velocanto HR', 'uuids': [HEART_RATE], 'gatt': 'heart_rate'}),
]


def restore_preset(control):
    """Puts hci0 (powered) and the preset's devices back where a test removed or changed them."""
    try:
        control.AddAdapter(ADAPTER, True)
    except Exception:
        control.SetPowered(ADAPTER, True)
    for address, options in PRESET_DEVICES:
        try:
            control.AddDevice(ADAPTER, address, options)
        except Exception:
            pass


def log_messages(lines, target=BT, level=None):
    found = []
    for line in lines:
        m = harness.LOG_LINE.match(line)
        if m and (target is None or m.group(3) == target) and (level is None or m.group(2).strip() == level):
            found.append(m.group(4))
    return found


class Pending:
    """A command started in the page without waiting; settle() waits for its outcome."""

    def __init__(self, bt, key):
        self.bt = bt
        self.key = key

    def done(self):
        return self.bt.page.value('window.__pending[%s].done' % json.dumps(self.key))

    def settle(self, timeout=30):
        key = json.dumps(self.key)
        harness.wait_until(lambda: self.bt.page.value('window.__pending[%s].done' % key), timeout,
                           'the reply to %s' % self.key, interval=0.05)
        entry = self.bt.page.value('window.__pending[%s]' % key)
        self.elapsed = entry['elapsed'] / 1000.0
        self.order = entry['order']
        return ('ok', entry['data']) if entry['ok'] else ('err', entry['message'])


class Bt:
    """One test's view of the program, its page and the fake BlueZ."""

    def __init__(self, app, page, fake):
        self.app = app
        self.page = page
        self.fake = fake
        self.control = fake.control
        self.mark = len(app.stdout_lines())
        self.added = []
        self.pending = 0
        self.restore = []  # callables run at teardown, newest first

    # The log since the test began (or since begin())

    def begin(self):
        """Starts the log and the fake's call record afresh, after a test's preparations."""
        self.mark = len(self.app.stdout_lines())
        self.control.ClearCalls()

    def lines(self):
        return self.app.stdout_lines()[self.mark:]

    def messages(self, target=BT, level=None):
        return log_messages(self.lines(), target, level)

    def wait_log(self, message, target=BT, level=None, timeout=15, count=1):
        """Waits until count lines with exactly this message were logged since the test began."""
        try:
            harness.wait_until(lambda: self.messages(target, level).count(message) >= count, timeout,
                               repr(message), interval=0.05)
        except harness.HarnessError:
            raise harness.HarnessError('%r not logged %d time(s) within %s s; log since the test began:\n%s'
                                       % (message, count, timeout, '\n'.join(self.lines()[-60:]))) from None

    # Page commands and events

    def invoke(self, cmd, args=None, timeout=15, **kwargs):
        return self.page.invoke(cmd, args, timeout=timeout, **kwargs)

    def start(self, cmd, args=None):
        """Sends cmd now and returns at once; the page records its reply and the order among the events."""
        self.pending += 1
        key = '%s-%d' % (cmd, self.pending)
        self.page.eval('''
            window.__pending = window.__pending || {};
            window.__order = window.__order || [];
            const key = %s, started = performance.now();
            const entry = window.__pending[key] = { done: false };
            native.invoke(%s, %s).then(
              (data) => Object.assign(entry, { ok: true, data: data === undefined ? null : data }),
              (err) => Object.assign(entry, { ok: false, message: err && err.message }),
            ).then(() => {
              entry.elapsed = performance.now() - started;
              window.__order.push('reply:' + key);
              entry.order = window.__order.slice();
              entry.done = true;
            });
        ''' % (json.dumps(key), json.dumps(cmd), json.dumps(args)))
        return Pending(self, key)

    def track_order(self, event):
        """Records each `event` in the same order list as the replies of start()."""
        self.page.eval('''
            window.__order = window.__order || [];
            native.listen(%s, (p) => window.__order.push(%s + ':' + JSON.stringify(p.value)));
        ''' % (json.dumps(event), json.dumps(event)))

    def events(self, event):
        return self.page.events(event)

    def wait_event(self, event, predicate=None, timeout=15, count=1):
        return self.page.wait_event(event, predicate, timeout=timeout, count=count)

    def discovered(self, device_id):
        return [p for p in self.events('deviceDiscovered') if p.get('deviceId') == device_id]

    def notified(self, device_id=None, characteristic=None):
        return [p for p in self.events('notifyValue')
                if (device_id is None or p.get('deviceId') == device_id)
                and (characteristic is None or p.get('characteristicUuid') == characteristic)]

    # Scans and connects

    def scan(self, args=None, wait_for=(BIKE,), timeout=20):
        """start_scan (arguments as given, {} by default); waits for a new report of each id in wait_for."""
        before = {d: len(self.discovered(d)) for d in wait_for}
        assert self.invoke('start_scan', {} if args is None else args) == ('ok', None)
        for device_id in wait_for:
            self.wait_event('deviceDiscovered', lambda p, d=device_id: p.get('deviceId') == d, timeout=timeout,
                            count=before[device_id] + 1)

    def discover(self, *device_ids):
        """A scan for the fitness machine and heart rate services until every id was reported, then stop_scan;
        the ids are then in the discovered table."""
        self.scan({'filterUuids': [FTMS, HEART_RATE]}, wait_for=device_ids or (BIKE,))
        assert self.invoke('stop_scan') == ('ok', None)

    def connect(self, device_id=BIKE, filter_uuids=None, timeout=30):
        args = {'deviceId': device_id}
        if filter_uuids is not None:
            args['filterUuids'] = filter_uuids
        return self.invoke('connect', args, timeout=timeout)

    def connected_ids(self):
        outcome = self.invoke('get_connected_devices')
        assert outcome[0] == 'ok', outcome
        return sorted(d['deviceId'] for d in outcome[1])

    # The fake

    def calls(self, member=None, path=None):
        return [c for c in self.control.GetCalls()
                if (member is None or c['member'] == member) and (path is None or c['path'] == path)]

    def property_reads(self, name, path=None):
        return [c for c in self.calls('Get', path) if len(c['args']) == 2 and c['args'][1] == name]

    def add_device(self, address, **options):
        path = self.control.AddDevice(ADAPTER, address, options)
        self.added.append(address)
        return path

    def remove_device(self, address):
        self.control.RemoveDevice(ADAPTER, address)
        self.added.remove(address)

    def wait_notifying(self, path, timeout=15):
        harness.wait_until(lambda: self.control.IsNotifying(path), timeout, 'notifications on %s' % path)

    def emit_value(self, path, value):
        assert self.control.EmitValue(path, bytes(value)), 'not notifying: %s' % path

    def set_flags(self, path, flags, original):
        """Changes a characteristic's flags at the fake; original comes back at teardown."""
        self.control.SetProperty(path, CHARACTERISTIC_IFACE, 'Flags', flags)
        self.restore.append(lambda: self.control.SetProperty(path, CHARACTERISTIC_IFACE, 'Flags', original))

    def teardown(self):
        failures = []

        def attempt(action):
            try:
                action()
            except Exception as e:  # teardown goes on; the first failure is raised at the end
                failures.append(e)
        attempt(self.control.ClearFaults)
        attempt(lambda: self.page.invoke('stop_scan', timeout=10))
        # A stopped scan's StopDiscovery may still be on its way; the next test's call record starts after it.
        attempt(lambda: harness.wait_until(lambda: not self.control.IsDiscovering(ADAPTER), 10,
                                           'the discovery to end'))
        try:
            connected = self.page.invoke('get_connected_devices', timeout=10)
            ids = [d['deviceId'] for d in connected[1]] if connected[0] == 'ok' else []
        except Exception as e:
            failures.append(e)
            ids = []
        for device_id in ids:
            attempt(lambda d=device_id: self.page.invoke('disconnect', {'deviceId': d}, timeout=15))
        for action in reversed(self.restore):
            attempt(action)
        for address in list(self.added):
            attempt(lambda a=address: self.control.RemoveDevice(ADAPTER, a))
        # The preset's devices go back to unconnected, whatever a test left at the fake.
        for path in (BIKE_PATH, HR_PATH):
            attempt(lambda p=path: self.control.SetConnected(p, False))
        attempt(self.control.ClearCalls)
        if failures:
            raise failures[0]


@pytest.fixture
def bt(environment, app, page):
    """The running program, its page (listening to the Bluetooth events, none seen yet) and the fake BlueZ, with
    its faults and call record cleared; at the end scans are stopped, devices disconnected, additions removed."""
    fake = environment.fake
    assert fake is not None, 'the module needs FAKE_BLUEZ'
    fake.control.ClearFaults()
    for event in EVENTS:
        page.listen(event)
    page.clear_events()
    state = Bt(app, page, fake)
    fake.control.ClearCalls()
    yield state
    state.teardown()
