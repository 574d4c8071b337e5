// The demo page's decoders (demo/decoders.js), loaded as the page loads them, in a global of their own.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const DEMO = path.join(__dirname, '..', '..', 'demo');
const context = vm.createContext({});
vm.runInContext(fs.readFileSync(path.join(DEMO, 'decoders.js'), 'utf8'), context);
const { decodeIndoorBikeData, decodeHeartRateMeasurement } = context.demoDecoders;

// Objects and errors made in the other global compare by value only after a plain copy, or by name.
const plain = (value) => JSON.parse(JSON.stringify(value));
const le16 = (n) => [n & 0xff, (n >> 8) & 0xff];

test('Indoor Bike Data fields follow their flags in order', () => {
  const cases = [
    { name: 'speed only (More Data clear)', bytes: [0x00, 0x00, ...le16(3345)], want: { speedKmh: 33.45 } },
    { name: 'More Data set: no speed', bytes: [0x41, 0x00, ...le16(500)], want: { powerW: 500 } },
    { name: 'negative power', bytes: [0x41, 0x00, ...le16(-20 & 0xffff)], want: { powerW: -20 } },
    {
      name: 'every field',
      bytes: [
        ...le16(0x1ffe),
        ...le16(3333), // instantaneous speed
        ...le16(3000), // average speed
        ...le16(180), // instantaneous cadence, 0.5 rpm
        ...le16(171), // average cadence
        0x45, 0x23, 0x01, // total distance, uint24
        ...le16(-5 & 0xffff), // resistance level
        ...le16(250), // instantaneous power
        ...le16(200), // average power
        ...le16(300), ...le16(600), 10, // energy: total, per hour, per minute
        140, // heart rate
        85, // metabolic equivalent, 0.1
        ...le16(3600), // elapsed time
        ...le16(1800), // remaining time
      ],
      want: {
        speedKmh: 33.33, averageSpeedKmh: 30, cadenceRpm: 90, averageCadenceRpm: 85.5, totalDistanceM: 0x012345,
        resistanceLevel: -5, powerW: 250, averagePowerW: 200, totalEnergyKcal: 300, energyPerHourKcal: 600,
        energyPerMinuteKcal: 10, heartRateBpm: 140, metabolicEquivalent: 8.5, elapsedTimeS: 3600, remainingTimeS: 1800,
      },
    },
  ];
  for (const c of cases) assert.deepEqual(plain(decodeIndoorBikeData(c.bytes)), c.want, c.name);
});

test('Heart Rate Measurement: value format, contact, energy and RR intervals', () => {
  const cases = [
    { name: '8-bit, no contact feature', bytes: [0x00, 72], want: { heartRateBpm: 72 } },
    { name: '16-bit', bytes: [0x01, ...le16(300)], want: { heartRateBpm: 300 } },
    { name: 'contact supported, not detected', bytes: [0x04, 61], want: { heartRateBpm: 61, contact: false } },
    { name: 'contact detected', bytes: [0x06, 61], want: { heartRateBpm: 61, contact: true } },
    {
      name: 'energy and two RR intervals',
      bytes: [0x18, 72, ...le16(16), ...le16(1024), ...le16(512)],
      want: { heartRateBpm: 72, energyExpendedKj: 16, rrIntervalsS: [1, 0.5] },
    },
  ];
  for (const c of cases) assert.deepEqual(plain(decodeHeartRateMeasurement(c.bytes)), c.want, c.name);
});

test('records shorter than their flags promise are rejected', () => {
  // Cadence and power are flagged but missing; a 16-bit heart rate is cut short.
  assert.throws(() => decodeIndoorBikeData([0x44, 0x00, ...le16(3000)]), { name: 'RangeError' });
  assert.throws(() => decodeIndoorBikeData([0x00]), { name: 'RangeError' });
  assert.throws(() => decodeHeartRateMeasurement([0x01, 72]), { name: 'RangeError' });
  assert.throws(() => decodeHeartRateMeasurement([]), { name: 'RangeError' });
});

test("the ride driver's records decode to the values it meant", () => {
  const script = [
    'import json, sys',
    'sys.path.insert(0, sys.argv[1])',
    'import ride',
    'bike = ride.indoor_bike_data(33.456, 86.5, 212.4)',
    'heart = ride.heart_rate_measurement(131, 0.5)',
    'print(json.dumps([list(bike), list(heart)]))',
  ].join('\n');
  const [bike, heart] = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, DEMO], { encoding: 'utf8' }));
  assert.deepEqual(plain(decodeIndoorBikeData(bike)), { speedKmh: 33.46, cadenceRpm: 86.5, powerW: 212 });
  assert.deepEqual(plain(decodeHeartRateMeasurement(heart)), {
    heartRateBpm: 131,
    contact: true,
    rrIntervalsS: [0.5],
  });
});
