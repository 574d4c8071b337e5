"""What the fault tests share: the fake's devices and objects, requests left running in the page, and the texts
that BlueZ's error replies become on the page."""

import json

import harness

BIKE = 'C0:FF:EE:00:00:01'
HR = 'C0:FF:EE:00:00:02'
ADAPTER_PATH = '/org/bluez/hci0'
BIKE_PATH = ADAPTER_PATH + '/dev_C0_FF_EE_00_00_01'
HR_PATH = ADAPTER_PATH + '/dev_C0_FF_EE_00_00_02'


def uuid16(short):
    return '0000%04x-0000-1000-8000-00805f9b34fb' % short


FITNESS_MACHINE = uuid16(0x1826)
DEVICE_INFORMATION = uuid16(0x180A)
HEART_RATE = uuid16(0x180D)
INDOOR_BIKE_DATA = uuid16(0x2AD2)  # notify
MACHINE_FEATURE = uuid16(0x2ACC)  # read
CONTROL_POINT = uuid16(0x2AD9)  # write, indicate
MANUFACTURER = uuid16(0x2A29)  # read
HR_MEASUREMENT = uuid16(0x2A37)  # notify

BIKE_DATA_PATH = BIKE_PATH + '/service000a/char000b'
FEATURE_PATH = BIKE_PATH + '/service000a/char000d'
CONTROL_POINT_PATH = BIKE_PATH + '/service000a/char000f'
MANUFACTURER_PATH = BIKE_PATH + '/service0011/char0012'
HR_MEASUREMENT_PATH = HR_PATH + '/service000a/char000b'

FEATURE_VALUE = [0x02, 0x40, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00]

# Records the arguments of every reply script, as the program calls native._resolve.
RESOLVE_SPY = '''
    if (!window.__replies) {
      const resolve = native._resolve;
      native._resolve = function (id, ok, data) {
        window.__replies.push([id, ok, data]);
        return resolve(id, ok, data);
      };
    }
    window.__replies = [];
'''


def characteristic(device_id, service, char):
    return {'deviceId': device_id, 'serviceUuid': service, 'characteristicUuid': char}


def scan_for(page, devices, services=(FITNESS_MACHINE, HEART_RATE), timeout=30):
    """Scans until every id in devices was discovered, then stops the scan."""
    page.listen('deviceDiscovered')
    assert page.invoke('start_scan', {'filterUuids': list(services)}) == ('ok', None)
    try:
        for device in devices:
            page.wait_event('deviceDiscovered', lambda p, d=device: p['deviceId'] == d, timeout=timeout)
    finally:
        assert page.invoke('stop_scan') == ('ok', None)


def connect(page, device, timeout=30):
    outcome = page.invoke('connect', {'deviceId': device}, timeout=timeout)
    assert outcome[0] == 'ok', outcome
    return outcome[1]


class Pending:
    """A request started in the page and left to run; result() waits for it to settle.

    The page notes when the request was sent and when it settled (performance.now), so elapsed is the time the
    program took, without the remote control's own delays."""

    _keys = iter(range(1, 1 << 30))

    def __init__(self, page, cmd, args=None):
        self.page = page
        self.cmd = cmd
        self.key = 'p%d' % next(self._keys)
        page.eval('''
            window.__pending = window.__pending || {};
            const started = performance.now();
            window.__pending[%s] = native.invoke(%s, %s).then(
                (data) => ({ status: 'ok', data: data === undefined ? null : data, ms: performance.now() - started }),
                (err) => ({ status: 'err', message: err && err.message, ms: performance.now() - started }));
        ''' % (json.dumps(self.key), json.dumps(cmd), json.dumps({} if args is None else args)))
        self.elapsed = None

    def settled(self):
        """The outcome if the request has settled by now, else None."""
        return self.result(timeout=0.05, missing=None)

    def result(self, timeout=30, missing=('timeout',)):
        reply = self.page.eval('''
            const timer = new Promise((resolve) => setTimeout(() => resolve({ status: 'timeout' }), %d));
            return await Promise.race([window.__pending[%s], timer]);
        ''' % (int(timeout * 1000), json.dumps(self.key)), timeout + harness.CALL_TIMEOUT)
        if reply['status'] == 'timeout':
            return missing
        self.elapsed = reply['ms'] / 1000.0
        if reply['status'] == 'ok':
            return ('ok', reply['data'])
        return ('err', reply['message'])


def count_lines(app, message, level=None, target='velocanto::bluetooth'):
    return app.log_messages(target, level).count(message)


def wait_count(app, message, count, level=None, target='velocanto::bluetooth', timeout=15):
    """Waits until the log holds at least count lines with exactly this message."""
    harness.wait_until(lambda: count_lines(app, message, level, target) >= count, timeout,
                       '%d x %r in the log' % (count, message))


# ---------------------------------------------------------------------------------------------------------------
# BlueZ's error replies and the texts they become: the error name, the BlueZ kind's text and the client kind's text.

ERROR_ROWS = [
    ('org.bluez.Error.AlreadyConnected', 'Bluetooth device already connected', 'error'),
    ('org.bluez.Error.AlreadyExists', 'Bluetooth device already exists', 'error'),
    ('org.bluez.Error.AuthenticationCanceled', 'Bluetooth authentication canceled', 'error'),
    ('org.bluez.Error.AuthenticationFailed', 'Bluetooth authentication failed', 'error'),
    ('org.bluez.Error.AuthenticationRejected', 'Bluetooth authentication rejected', 'error'),
    ('org.bluez.Error.AuthenticationTimeout', 'Bluetooth authentication timeout', 'error'),
    ('org.bluez.Error.ConnectionAttemptFailed', 'Bluetooth connection attempt failed', 'connection failed'),
    ('org.bluez.Error.DoesNotExist', 'Bluetooth device does not exist', 'error'),
    ('org.bluez.Error.Failed', 'Bluetooth operation failed', 'error'),
    ('org.bluez.Error.InProgress', 'Bluetooth operation in progress', 'error'),
    ('org.bluez.Error.InvalidArguments', 'Invalid arguments for Bluetooth operation', 'invalid paramter'),
    ('org.bluez.Error.InvalidLength', 'the data provided is of invalid length', 'invalid paramter'),
    ('org.bluez.Error.InvalidOffset', 'invalid offset for Bluetooth GATT property', 'invalid paramter'),
    ('org.bluez.Error.NotAvailable', 'Bluetooth operation not available', 'error'),
    ('org.bluez.Error.NotAuthorized', 'Bluetooth operation not authorized', 'permission denied'),
    ('org.bluez.Error.NotPermitted', 'Bluetooth operation not permitted', 'permission denied'),
    ('org.bluez.Error.NotReady', 'Bluetooth device not ready', 'not ready'),
    ('org.bluez.Error.NotSupported', 'Bluetooth operation not supported', 'the Bluetooth operation is unsupported'),
]

# A message with the characters that quoting could disturb.
MESSAGE = 'Refused "now" \\ at 50%'


def error_cases():
    """(fault, expected client text) for every error name, with a message, plus the cases of the message's form."""
    cases = [({'error': name, 'message': MESSAGE}, '%s: %s: %s' % (kind, bluez_kind, MESSAGE))
             for name, bluez_kind, kind in ERROR_ROWS]
    cases += [
        # An empty message, and an error reply without any message: the cause ends after its kind's text.
        ({'error': 'org.bluez.Error.NotPermitted', 'message': ''},
         'permission denied: Bluetooth operation not permitted'),
        ({'error': 'org.bluez.Error.NotPermitted', 'message': None},
         'permission denied: Bluetooth operation not permitted'),
        # The object is gone: the reply's message is dropped.
        ({'error': 'org.freedesktop.DBus.Error.UnknownObject', 'message': MESSAGE},
         'not found: the target object was either not present or removed'),
        # A name outside the table.
        ({'error': 'org.velocanto.Error.Strange', 'message': MESSAGE},
         'error: internal error: D-Bus error org.velocanto.Error.Strange: %s' % MESSAGE),
        ({'error': 'org.velocanto.Error.Strange', 'message': ''},
         'error: internal error: D-Bus error org.velocanto.Error.Strange'),
    ]
    return cases


def once(fault):
    return dict(fault, count=1)


LOST_CONNECTION = 'error: internal error: lost connection to D-Bus'
NO_REPLY = 'error: internal error: D-Bus error org.freedesktop.DBus.Error.NoReply'
