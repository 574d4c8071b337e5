#!/usr/bin/python3
"""A simulated indoor ride for the fake BlueZ: Indoor Bike Data from the bike and Heart Rate Measurement from the
heart-rate sensor, sent with the fake's EmitValue about four times a second.

    DBUS_SYSTEM_BUS_ADDRESS=... demo/ride.py        # drives the fake's preset `fitness` until Ctrl-C

Values only reach the program while it has notifications on; until then EmitValue answers false and the ride
goes on regardless.
"""

import math
import os
import random
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FAKEBLUEZ = os.path.join(HERE, '..', 'tests', 'fixtures', 'fakebluez')

BIKE_DATA = '/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a/char000b'  # Indoor Bike Data, 0x2AD2
HEART_RATE = '/org/bluez/hci0/dev_C0_FF_EE_00_00_02/service000a/char000b'  # Heart Rate Measurement, 0x2A37

RATE_HZ = 4.0

# Indoor Bike Data flags. Bit 0 ("More Data") clear means Instantaneous Speed is present.
IBD_INSTANT_CADENCE = 1 << 2
IBD_INSTANT_POWER = 1 << 6

# Heart Rate Measurement flags: 8-bit value, sensor contact supported and detected, RR intervals present.
HRM_CONTACT_DETECTED = 0x06
HRM_RR_INTERVALS = 0x10


def indoor_bike_data(speed_kmh, cadence_rpm, power_w):
    """Flags, Instantaneous Speed (uint16, 0.01 km/h), Instantaneous Cadence (uint16, 0.5 rpm),
    Instantaneous Power (sint16, W), little-endian."""
    flags = IBD_INSTANT_CADENCE | IBD_INSTANT_POWER
    speed = max(0, min(0xffff, int(round(speed_kmh * 100))))
    cadence = max(0, min(0xffff, int(round(cadence_rpm * 2))))
    power = max(-0x8000, min(0x7fff, int(round(power_w))))
    return struct.pack('<HHHh', flags, speed, cadence, power)


def heart_rate_measurement(bpm, rr_s=None):
    """Flags, Heart Rate (uint8, bpm), then RR intervals (uint16, 1/1024 s) when given."""
    flags = HRM_CONTACT_DETECTED
    data = b''
    if rr_s is not None:
        flags |= HRM_RR_INTERVALS
        data = struct.pack('<H', max(0, min(0xffff, int(round(rr_s * 1024)))))
    return struct.pack('<BB', flags, max(0, min(0xff, int(round(bpm))))) + data


class Ride:
    """Steady riding with a hard minute every three: power leads, speed follows the physics of a road bike, heart
    rate follows the effort with a long lag."""

    MASS_KG = 82.0
    CRR = 0.0045
    CDA_M2 = 0.32
    AIR_KG_M3 = 1.2

    def __init__(self, seed=None):
        self.random = random.Random(seed)
        self.t = 0.0
        self.power = 120.0
        self.cadence = 80.0
        self.speed_ms = 7.0
        self.heart_rate = 92.0

    def target_power(self):
        in_effort = (self.t % 180.0) >= 120.0
        return (285.0 if in_effort else 185.0) + 12.0 * math.sin(self.t / 7.0)

    def steady_speed(self, power):
        """The speed at which rolling and air resistance take the given power (Newton's method)."""
        roll = self.CRR * self.MASS_KG * 9.81
        air = 0.5 * self.AIR_KG_M3 * self.CDA_M2
        v = 8.0
        for _ in range(20):
            f = air * v ** 3 + roll * v - power
            v -= f / (3 * air * v ** 2 + roll)
        return max(v, 0.0)

    @staticmethod
    def approach(value, target, dt, tau):
        return value + (target - value) * (1.0 - math.exp(-dt / tau))

    def step(self, dt):
        self.t += dt
        self.power = self.approach(self.power, self.target_power(), dt, 2.5)
        power = max(0.0, self.power + self.random.gauss(0.0, 6.0))
        self.cadence = self.approach(self.cadence, 86.0 + (self.power - 185.0) * 0.05, dt, 3.0)
        cadence = self.cadence + self.random.gauss(0.0, 0.8)
        self.speed_ms = self.approach(self.speed_ms, self.steady_speed(self.power), dt, 6.0)
        hr_target = 68.0 + 0.33 * self.power
        self.heart_rate = self.approach(self.heart_rate, hr_target, dt, 30.0 if hr_target > self.heart_rate else 45.0)
        heart_rate = self.heart_rate + self.random.gauss(0.0, 0.4)
        return {
            'speed_kmh': self.speed_ms * 3.6,
            'cadence_rpm': cadence,
            'power_w': power,
            'heart_rate_bpm': heart_rate,
            'rr_s': 60.0 / heart_rate,
        }


class Driver:
    """Sends the ride to the fake from a thread of its own until stop()."""

    def __init__(self, bus_address, rate_hz=RATE_HZ):
        sys.path.insert(0, FAKEBLUEZ)
        import control  # the fake's own control library

        self.control_error = control.ControlError
        self.control = control.Control(bus_address, timeout=5)
        self.interval = 1.0 / rate_hz
        self.ride = Ride()
        self.stopping = threading.Event()
        self.delivered = {BIKE_DATA: 0, HEART_RATE: 0}
        self.thread = threading.Thread(target=self.run, name='ride', daemon=True)

    def start(self):
        self.thread.start()

    def emit(self, path, value):
        try:
            if self.control.EmitValue(path, value):
                self.delivered[path] += 1
        except self.control_error:
            pass  # the device is not connected yet: its characteristic is not published

    def run(self):
        while not self.stopping.wait(self.interval):
            sample = self.ride.step(self.interval)
            self.emit(BIKE_DATA, indoor_bike_data(sample['speed_kmh'], sample['cadence_rpm'], sample['power_w']))
            self.emit(HEART_RATE, heart_rate_measurement(sample['heart_rate_bpm'], sample['rr_s']))

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(10)
        self.control.close()


def main():
    address = os.environ.get('DBUS_SYSTEM_BUS_ADDRESS')
    if not address:
        print('DBUS_SYSTEM_BUS_ADDRESS must name the bus of the fake BlueZ', file=sys.stderr)
        return 2
    driver = Driver(address)
    driver.start()
    try:
        driver.thread.join()
    except KeyboardInterrupt:
        pass
    finally:
        driver.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
