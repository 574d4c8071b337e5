import json
import os
import subprocess
import time

import dbus
import pytest

OM = 'org.freedesktop.DBus.ObjectManager'
PROPS = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
HCI0 = '/org/bluez/hci0'
BIKE = HCI0 + '/dev_C0_FF_EE_00_00_01'
HR = HCI0 + '/dev_C0_FF_EE_00_00_02'
IBD = BIKE + '/service000a/char000b'  # Indoor Bike Data
FEATURE = BIKE + '/service000a/char000d'
CONTROL_POINT = BIKE + '/service000a/char000f'
CTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fixtures', 'fakebluez', 'ctl.py')


def u(short):
    return '0000%04x-0000-1000-8000-00805f9b34fb' % short


def managed(client):
    return client.call('/', OM, 'GetManagedObjects')


def signals(client, member=None):
    return [s for s in client.signals if member is None or s[2] == member]


def gatt_tree(objects, device):
    """{service uuid: {char uuid: flags}} of the GATT objects below a device."""
    tree = {}
    for path, ifaces in objects.items():
        if path.startswith(device + '/') and SERVICE in ifaces:
            tree[str(ifaces[SERVICE]['UUID'])] = {
                str(o[CHAR]['UUID']): [str(f) for f in o[CHAR]['Flags']]
                for p, o in objects.items() if CHAR in o and str(o[CHAR]['Service']) == path}
    return tree


def test_presets_publish_bluez_shapes(start):
    none = start('none')
    objects = managed(none.client)
    assert list(objects) == ['/org/bluez']  # no adapter, only BlueZ's manager object

    h = start('fitness')
    objects = managed(h.client)
    assert list(objects) == ['/org/bluez', HCI0, BIKE, HR]  # no GATT before a connect
    adapter = objects[HCI0][ADAPTER]
    assert isinstance(adapter['Powered'], dbus.Boolean) and adapter['Powered']
    assert isinstance(adapter['Address'], dbus.String)
    assert isinstance(adapter['Discovering'], dbus.Boolean)
    for path, alias, uuids in [(BIKE, 'Velocanto Bike', [u(0x1826), u(0x180a)]), (HR, 'Velocanto HR', [u(0x180d)])]:
        dev = objects[path][DEVICE]
        assert dev['Alias'] == alias and isinstance(dev['Alias'], dbus.String)
        assert isinstance(dev['UUIDs'], dbus.Array) and dev['UUIDs'].signature == 's'
        assert list(dev['UUIDs']) == uuids
        assert dev['Address'] == path[-17:].replace('_', ':')
        assert dev['Adapter'] == HCI0 and isinstance(dev['Adapter'], dbus.ObjectPath)
        assert dev['Connected'] is not None and not dev['Connected'] and not dev['ServicesResolved']
    assert h.client.get(HCI0, ADAPTER, 'Powered') == True  # noqa: E712


def test_connect_resolves_services_then_disconnect_removes_them(start):
    h = start()
    c = h.client
    c.call(BIKE, DEVICE, 'Connect')
    c.wait_for(lambda: any(s[2] == 'PropertiesChanged' and 'ServicesResolved' in s[3][1] for s in c.signals))
    assert all(s[0] == c.bluez_owner for s in c.signals)
    events = [(s[2], s[1], dict(s[3][1]) if s[2] == 'PropertiesChanged' else None) for s in c.signals]
    assert events[0] == ('PropertiesChanged', BIKE, {'Connected': True})
    assert events[-1] == ('PropertiesChanged', BIKE, {'ServicesResolved': True})
    added = [s[3][0] for s in c.signals[1:-1] if s[2] == 'InterfacesAdded' and s[1] == '/']
    assert len(added) == len(events) - 2 == 7
    # Every service comes before its characteristics.
    assert all(any(a == p.rsplit('/', 1)[0] for a in added[:i]) for i, p in enumerate(added) if '/char' in p)

    objects = managed(c)
    assert gatt_tree(objects, BIKE) == {
        u(0x1826): {u(0x2ad2): ['notify'], u(0x2acc): ['read'], u(0x2ad9): ['write', 'indicate']},
        u(0x180a): {u(0x2a29): ['read'], u(0x2a24): ['read']},
    }
    ibd = objects[IBD][CHAR]
    assert isinstance(ibd['Value'], dbus.ByteArray)
    assert isinstance(ibd['Flags'], dbus.Array) and ibd['Flags'].signature == 's'
    assert isinstance(ibd['Notifying'], dbus.Boolean)
    assert objects[BIKE + '/service000a'][SERVICE]['Device'] == BIKE
    assert c.get(BIKE, DEVICE, 'ServicesResolved')
    c.call(HR, DEVICE, 'Connect')
    c.wait_for(lambda: c.get(HR, DEVICE, 'ServicesResolved'))
    assert gatt_tree(managed(c), HR) == {u(0x180d): {u(0x2a37): ['notify'], u(0x2a38): ['read']}}

    c.settle()
    c.call(BIKE, DEVICE, 'Disconnect')
    c.pump(0.1)
    members = [(s[2], dict(s[3][1]) if s[2] == 'PropertiesChanged' else None) for s in c.signals]
    assert members[0] == ('PropertiesChanged', {'ServicesResolved': False})
    assert members[-1] == ('PropertiesChanged', {'Connected': False})
    assert [m for m, _ in members[1:-1]] == ['InterfacesRemoved'] * 7
    assert gatt_tree(managed(c), BIKE) == {}
    assert c.error_of(FEATURE, CHAR, 'ReadValue', 'a{sv}', [{}])[0] == 'org.freedesktop.DBus.Error.UnknownObject'
    assert c.error_of(BIKE, DEVICE, 'Disconnect')[0] == 'org.bluez.Error.NotConnected'


def test_resolve_delay_and_dropout(start):
    h = start()
    c = h.client
    path = h.ctl.AddDevice('hci0', 'C0:FF:EE:00:00:03', {'alias': 'Slow', 'uuids': [], 'gatt': 'heart_rate',
                                                         'resolve_delay_ms': 300})
    started = time.monotonic()
    c.call(path, DEVICE, 'Connect')
    assert c.get(path, DEVICE, 'Connected') and not c.get(path, DEVICE, 'ServicesResolved')
    c.wait_for(lambda: c.get(path, DEVICE, 'ServicesResolved'))
    assert time.monotonic() - started >= 0.3
    c.settle()
    h.ctl.SetConnected(path, False)
    c.pump(0.1)
    changes = [dict(s[3][1]) for s in signals(c, 'PropertiesChanged') if s[1] == path]
    assert changes == [{'ServicesResolved': False}, {'Connected': False}]


def test_device_without_alias_or_uuids(start):
    h = start()
    c = h.client
    path = h.ctl.AddDevice('hci0', 'aa:bb:cc:dd:ee:ff', {'alias': None, 'uuids': None})
    assert path == HCI0 + '/dev_AA_BB_CC_DD_EE_FF'
    c.pump(0.05)
    assert [s[3][0] for s in signals(c, 'InterfacesAdded')] == [path]
    props = managed(c)[path][DEVICE]
    assert 'UUIDs' not in props and 'Alias' not in props
    assert c.error_of(path, PROPS, 'Get', 'ss', [DEVICE, 'UUIDs'])[0] == 'org.freedesktop.DBus.Error.InvalidArgs'
    assert c.error_of(path, PROPS, 'Get', 'ss', [DEVICE, 'Alias'])[0] == 'org.bluez.Error.Failed'
    empty = h.ctl.AddDevice('hci0', 'AA:BB:CC:DD:EE:00', {'alias': '', 'uuids': []})
    assert c.get(empty, DEVICE, 'Alias') == '' and list(c.get(empty, DEVICE, 'UUIDs')) == []
    h.ctl.RemoveDevice('hci0', 'AA:BB:CC:DD:EE:FF')
    c.pump(0.05)
    assert signals(c, 'InterfacesRemoved')[-1][3] == [path, [
        'org.freedesktop.DBus.Introspectable', DEVICE, 'org.freedesktop.DBus.Properties']]


@pytest.mark.parametrize('fault, expect', [
    ({'error': 'org.bluez.Error.Failed', 'message': 'boom'}, ('org.bluez.Error.Failed', ['boom'])),
    ({'error': 'org.bluez.Error.NotPermitted'}, ('org.bluez.Error.NotPermitted', [''])),
    ({'error': 'com.example.Strange', 'message': None}, ('com.example.Strange', [])),  # no message at all
])
def test_error_faults(start, fault, expect):
    h = start()
    h.ctl.SetFault(FEATURE, 'ReadValue', fault)
    h.client.call(BIKE, DEVICE, 'Connect')
    h.client.wait_for(lambda: h.client.get(BIKE, DEVICE, 'ServicesResolved'))
    assert h.client.raw_error(FEATURE, CHAR, 'ReadValue', 'a{sv}', [{}]) == expect


def test_fault_count_property_and_clear(start):
    h = start()
    c = h.client
    h.ctl.SetFault(BIKE, 'Connect', {'error': 'org.bluez.Error.ConnectionAttemptFailed', 'message': 'Page Timeout',
                                     'count': 2})
    for _ in range(2):
        assert c.error_of(BIKE, DEVICE, 'Connect') == ('org.bluez.Error.ConnectionAttemptFailed', 'Page Timeout')
    c.call(BIKE, DEVICE, 'Connect')  # the fault is used up

    h.ctl.SetFault(HCI0, 'Get', {'error': 'org.bluez.Error.NotReady', 'property': 'Powered'})
    assert c.error_of(HCI0, PROPS, 'Get', 'ss', [ADAPTER, 'Powered'])[0] == 'org.bluez.Error.NotReady'
    assert c.get(HCI0, ADAPTER, 'Address')  # other properties still answer
    h.ctl.SetFault('/', 'GetManagedObjects', {'error': 'org.freedesktop.DBus.Error.AccessDenied'})
    assert c.error_of('/', OM, 'GetManagedObjects')[0] == 'org.freedesktop.DBus.Error.AccessDenied'
    h.ctl.ClearFaults()
    assert c.get(HCI0, ADAPTER, 'Powered')
    assert HCI0 in managed(c)


def test_delay_and_no_answer_keep_the_fake_serving(start):
    h = start()
    c = h.client
    h.ctl.SetFault(BIKE, 'Connect', {'delay_ms': 400})
    h.ctl.SetFault(HR, 'Connect', {'no_answer': True})
    started = time.monotonic()
    delayed = c.call_async(BIKE, DEVICE, 'Connect')
    silent = c.call_async(HR, DEVICE, 'Connect', timeout=0.8)
    assert c.get(HCI0, ADAPTER, 'Powered')  # served while both calls wait
    assert time.monotonic() - started < 0.3
    c.wait_for(lambda: 'at' in delayed and 'at' in silent, timeout=3)
    assert 'reply' in delayed and delayed['at'] - started >= 0.4
    assert c.get(BIKE, DEVICE, 'Connected')  # the delayed call took effect
    assert silent['error'] == 'org.freedesktop.DBus.Error.NoReply' and silent['at'] - started >= 0.8
    assert not c.get(HR, DEVICE, 'Connected')
    h.ctl.SetFault(HCI0, 'StartDiscovery', {'delay_ms': 200, 'error': 'org.bluez.Error.InProgress'})
    started = time.monotonic()
    assert c.error_of(HCI0, ADAPTER, 'StartDiscovery')[0] == 'org.bluez.Error.InProgress'
    assert time.monotonic() - started >= 0.2


def test_discovery_filter_and_sessions(start):
    h = start()
    c = h.client
    bluez_filter = dbus.Dictionary({'UUIDs': dbus.Array([], signature='s'), 'Transport': 'auto',
                                    'DuplicateData': True, 'Discoverable': False}, signature='sv')
    c.call(HCI0, ADAPTER, 'SetDiscoveryFilter', 'a{sv}', [bluez_filter])
    for bad in [{'Transport': 'zigbee'}, {'Bogus': True}, {'DuplicateData': 'yes'}]:
        assert c.error_of(HCI0, ADAPTER, 'SetDiscoveryFilter', 'a{sv}', [bad])[0] == \
            'org.bluez.Error.InvalidArguments'
    c.call(HCI0, ADAPTER, 'StartDiscovery')
    assert c.error_of(HCI0, ADAPTER, 'StartDiscovery')[0] == 'org.bluez.Error.InProgress'
    c.wait_for(lambda: h.ctl.IsDiscovering('hci0'))
    c.call(HCI0, ADAPTER, 'StopDiscovery')
    assert not h.ctl.IsDiscovering('hci0')
    assert c.error_of(HCI0, ADAPTER, 'StopDiscovery')[0] == 'org.bluez.Error.Failed'
    c.pump(0.05)
    assert [dict(s[3][1]) for s in signals(c, 'PropertiesChanged')] == [{'Discovering': True},
                                                                         {'Discovering': False}]
    # A client that leaves the bus loses its discovery, as with BlueZ.
    other = type(c)(h.bus.address)
    other.call(HCI0, ADAPTER, 'StartDiscovery')
    assert h.ctl.IsDiscovering('hci0')
    other.close()
    c.wait_for(lambda: not h.ctl.IsDiscovering('hci0'))
    h.ctl.SetPowered('hci0', False)
    assert c.error_of(HCI0, ADAPTER, 'StartDiscovery')[0] == 'org.bluez.Error.NotReady'


def test_adapters_come_and_go(start):
    h = start('none')
    c = h.client
    h.ctl.AddAdapter('hci1', True)
    h.ctl.AddAdapter('hci0', False)
    h.ctl.AddDevice('hci1', 'C0:FF:EE:00:00:09', {'alias': 'x', 'gatt': 'fitness', 'connected': True})
    assert [p for p in managed(c) if p.count('/') == 3] == ['/org/bluez/hci1', '/org/bluez/hci0']
    c.settle()
    h.ctl.SetPowered('hci0', False)  # signalled even when unchanged
    h.ctl.SetPowered('hci0', True)
    c.pump(0.05)
    powered = [dict(s[3][1]) for s in signals(c, 'PropertiesChanged') if s[1] == HCI0]
    assert powered == [{'Powered': False}, {'Powered': True}]
    c.settle()
    h.ctl.RemoveAdapter('hci1')
    c.pump(0.05)
    removed = [s[3][0] for s in signals(c, 'InterfacesRemoved')]
    assert removed[-1] == '/org/bluez/hci1' and len(removed) == 9  # 5 characteristics, 2 services, device
    assert list(managed(c)) == ['/org/bluez', HCI0]
    assert c.error_of('/org/bluez/hci1', PROPS, 'Get', 'ss', [ADAPTER, 'Powered'])[0] == \
        'org.freedesktop.DBus.Error.UnknownObject'


def test_read_write_and_records(start):
    h = start()
    c = h.client
    c.call(BIKE, DEVICE, 'Connect')
    c.wait_for(lambda: c.get(BIKE, DEVICE, 'ServicesResolved'))
    offset0 = dbus.Dictionary({'offset': dbus.UInt16(0)}, signature='sv')
    assert bytes(c.call(FEATURE, CHAR, 'ReadValue', 'a{sv}', [offset0])) == bytes([2, 0x40, 0, 0, 8, 0, 0, 0])
    assert bytes(c.call(FEATURE, CHAR, 'ReadValue', 'a{sv}', [{'offset': dbus.UInt16(6)}])) == b'\0\0'
    assert c.error_of(FEATURE, CHAR, 'ReadValue', 'a{sv}', [{'offset': dbus.UInt16(9)}])[0] == \
        'org.bluez.Error.InvalidOffset'
    assert c.error_of(FEATURE, CHAR, 'ReadValue', 'a{sv}', [{'offset': 0}])[0] == \
        'org.bluez.Error.InvalidArguments'  # offset must be 16-bit unsigned
    assert c.error_of(IBD, CHAR, 'ReadValue', 'a{sv}', [{}])[0] == 'org.bluez.Error.NotPermitted'

    request = dbus.Dictionary({'offset': dbus.UInt16(0), 'type': 'request', 'prepare-authorize': False},
                              signature='sv')
    c.call(CONTROL_POINT, CHAR, 'WriteValue', 'aya{sv}', [dbus.ByteArray(b'\x00'), request])
    c.call(CONTROL_POINT, CHAR, 'WriteValue', 'aya{sv}', [dbus.ByteArray(b''), request])
    command = dict(request, type='command')
    assert c.error_of(CONTROL_POINT, CHAR, 'WriteValue', 'aya{sv}', [dbus.ByteArray(b'\x07'), command])[0] == \
        'org.bluez.Error.NotSupported'
    assert h.ctl.GetWrites(CONTROL_POINT) == [
        {'value': [0], 'options': {'offset': 0, 'type': 'request', 'prepare-authorize': False},
         'option_types': {'offset': 'q', 'type': 's', 'prepare-authorize': 'b'}},
        {'value': [], 'options': {'offset': 0, 'type': 'request', 'prepare-authorize': False},
         'option_types': {'offset': 'q', 'type': 's', 'prepare-authorize': 'b'}},
    ]
    calls = h.ctl.GetCalls()
    assert calls[0] == {'path': BIKE, 'interface': DEVICE, 'member': 'Connect', 'args': [], 'signature': ''}
    assert calls[1] == {'path': BIKE, 'interface': PROPS, 'member': 'Get', 'args': [DEVICE, 'ServicesResolved'],
                        'signature': 'ss'}
    reads = [x for x in calls if x['member'] == 'ReadValue']
    assert [x['args'] for x in reads][:2] == [[{'offset': 0}], [{'offset': 6}]] and reads[0]['path'] == FEATURE
    write = [x for x in calls if x['member'] == 'WriteValue'][0]
    assert write['args'] == [[0], {'offset': 0, 'type': 'request', 'prepare-authorize': False}]
    h.ctl.ClearCalls()
    c.get(HCI0, ADAPTER, 'Powered')
    assert [x['member'] for x in h.ctl.GetCalls()] == ['Get']


def test_notify_and_emit_value(start):
    h = start()
    c = h.client
    assert h.ctl.IsNotifying(IBD) is False
    assert h.ctl.EmitValue(IBD, [1, 2]) is False  # not published yet
    c.call(BIKE, DEVICE, 'Connect')
    c.wait_for(lambda: c.get(BIKE, DEVICE, 'ServicesResolved'))
    assert c.error_of(FEATURE, CHAR, 'StartNotify')[0] == 'org.bluez.Error.NotSupported'
    assert c.error_of(IBD, CHAR, 'StopNotify')[0] == 'org.bluez.Error.Failed'
    assert h.ctl.EmitValue(IBD, [1]) is False  # not notifying
    c.call(IBD, CHAR, 'StartNotify')
    c.call(IBD, CHAR, 'StartNotify')  # a second start of the same client is accepted
    assert h.ctl.IsNotifying(IBD) and c.get(IBD, CHAR, 'Notifying')
    c.settle()
    assert h.ctl.EmitValue(IBD, [0x44, 0x02, 0x10]) is True
    assert h.ctl.EmitValue(IBD, []) is True
    c.wait_for(lambda: len(c.signals) == 2)
    for signal, value in zip(c.signals, [b'\x44\x02\x10', b'']):
        sender, path, member, args = signal
        assert (sender, path, member) == (c.bluez_owner, IBD, 'PropertiesChanged')
        assert args[0] == CHAR and isinstance(args[1]['Value'], dbus.ByteArray) and args[1]['Value'] == value
        assert list(args[2]) == []
    c.call(IBD, CHAR, 'StopNotify')
    assert not h.ctl.IsNotifying(IBD)
    assert h.ctl.EmitValue(IBD, [1]) is False


@pytest.mark.parametrize('rate, seconds', [(50, 1.0), (20000, 1.0)])
def test_stream_rate_and_format(start, rate, seconds):
    h = start()
    c = h.client
    h.ctl.SetConnected(BIKE, True)
    c.call(IBD, CHAR, 'StartNotify')
    c.settle()
    expected = int(rate * seconds)
    h.ctl.StartStream(IBD, rate, seconds)
    c.wait_for(lambda: len(c.signals) >= expected, timeout=seconds * 4 + 2)
    c.pump(0.1)
    values = [bytes(s[3][1]['Value']) for s in c.signals if s[1] == IBD]
    assert len(values) == expected
    stamps = [int.from_bytes(v[:8], 'little') for v in values]
    assert [int.from_bytes(v[8:12], 'little') for v in values] == list(range(expected))
    assert all(len(v) == 12 for v in values)
    assert stamps == sorted(stamps)
    assert abs(stamps[0] - time.clock_gettime_ns(time.CLOCK_MONOTONIC)) < 10e9  # CLOCK_MONOTONIC
    span = (stamps[-1] - stamps[0]) / 1e9
    stats = h.ctl.GetStreamStats(IBD)
    assert stats['sent'] == expected and not stats['running']
    # Loose bounds: the schedule is kept from the start time, so the span is close to the duration.
    assert (expected - 1) / rate * 0.9 <= span <= seconds * 2


def test_stream_skips_while_not_notifying_and_stops(start):
    h = start()
    c = h.client
    h.ctl.SetConnected(BIKE, True)
    h.ctl.StartStream(IBD, 200, 0)  # until stopped
    c.pump(0.2)
    c.call(IBD, CHAR, 'StartNotify')
    c.pump(0.2)
    h.ctl.StopStream(IBD)
    stats = h.ctl.GetStreamStats(IBD)
    c.pump(0.1)
    got = [s for s in c.signals if s[1] == IBD and 'Value' in s[3][1]]
    assert stats['skipped'] > 0 and stats['sent'] == len(got) > 0 and not stats['running']
    first_seq = int.from_bytes(bytes(got[0][3][1]['Value'])[8:12], 'little')
    assert first_seq == stats['skipped']  # the sequence counts skipped values too


def test_control_rejects_bad_input(start):
    h = start()
    from control import ControlError
    cases = [
        ('AddDevice', ('hci9', 'C0:FF:EE:00:00:05', {})),
        ('AddDevice', ('hci0', 'not-an-address', {})),
        ('AddDevice', ('hci0', 'C0:FF:EE:00:00:01', {})),  # exists
        ('AddDevice', ('hci0', 'C0:FF:EE:00:00:05', {'gatt': 'toaster'})),
        ('AddAdapter', ('hci0', True)),
        ('SetFault', (BIKE, 'Connect', {'delay': 5})),
        ('SetFault', (BIKE, 'Connect', {'error': 'not a name'})),
        ('AddCharacteristic', (BIKE + '/service000a', 'zz', ['read'], [])),
        ('AddCharacteristic', (BIKE + '/service000a', '2a00', ['fly'], [])),
        ('EmitValue', ('/org/bluez/nothing', [1])),
    ]
    for name, args in cases:
        with pytest.raises(ControlError) as info:
            h.ctl.call(name, *args)
        assert info.value.name == 'org.freedesktop.DBus.Error.InvalidArgs', (name, args)
    assert list(managed(h.client)) == ['/org/bluez', HCI0, BIKE, HR]  # nothing changed


def test_added_gatt_objects_and_ctl_cli(start):
    h = start('none')
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=h.bus.address)

    def ctl(*args):
        run = subprocess.run(['/usr/bin/python3', CTL, *args], env=env, capture_output=True, text=True, timeout=20)
        return run.returncode, json.loads(run.stdout) if run.returncode == 0 else run.stderr

    assert ctl('AddAdapter', 'hci0', 'true') == (0, None)
    status, dev = ctl('AddDevice', 'hci0', '00:11:22:33:44:55', '{"alias": "Custom", "uuids": ["1826"]}')
    assert status == 0 and dev == HCI0 + '/dev_00_11_22_33_44_55'
    status, service = ctl('AddService', dev, '1826')
    assert status == 0
    status, char = ctl('AddCharacteristic', service, '00002ad2-0000-1000-8000-00805f9b34fb', '["notify", "read"]',
                       '[7, 8]')
    assert status == 0 and char.startswith(service + '/char')
    assert list(h.client.get(dev, DEVICE, 'UUIDs')) == [u(0x1826)]
    assert ctl('SetConnected', dev, 'true') == (0, None)
    assert bytes(h.client.call(char, CHAR, 'ReadValue', 'a{sv}', [{}])) == b'\x07\x08'
    status, later = ctl('AddCharacteristic', service, '2a63', '["read"]', '[]')
    assert status == 0 and str(managed(h.client)[later][CHAR]['UUID']) == u(0x2a63)  # published at once
    status, err = ctl('AddAdapter', 'hci0', 'true')
    assert status == 1 and err.startswith('org.freedesktop.DBus.Error.InvalidArgs: ')
    status, calls = ctl('GetCalls')
    assert status == 0 and [x['member'] for x in calls] == ['Get', 'ReadValue', 'GetManagedObjects']
