// Decoders of the two Bluetooth SIG formats that the demo shows (little-endian, as on the air). Sets
// demoDecoders on the global object, for the page and for tests.
(function (global) {
  'use strict';

  function reader(bytes) {
    const view = new DataView(Uint8Array.from(bytes).buffer);
    let at = 0;
    const take = (size, get) => {
      const value = get.call(view, at, true);
      at += size;
      return value;
    };
    return {
      u8: () => take(1, view.getUint8),
      u16: () => take(2, view.getUint16),
      s16: () => take(2, view.getInt16),
      u24: () => take(1, view.getUint8) | (take(2, view.getUint16) << 8),
      left: () => view.byteLength - at,
    };
  }

  // Indoor Bike Data (0x2AD2). Fields follow the flags in this order; bit 0 ("More Data") clear means the
  // Instantaneous Speed is present. Throws a RangeError for a value shorter than its flags promise.
  function decodeIndoorBikeData(bytes) {
    const r = reader(bytes);
    const flags = r.u16();
    const out = {};
    if (!(flags & 0x0001)) out.speedKmh = r.u16() / 100;
    if (flags & 0x0002) out.averageSpeedKmh = r.u16() / 100;
    if (flags & 0x0004) out.cadenceRpm = r.u16() / 2;
    if (flags & 0x0008) out.averageCadenceRpm = r.u16() / 2;
    if (flags & 0x0010) out.totalDistanceM = r.u24();
    if (flags & 0x0020) out.resistanceLevel = r.s16();
    if (flags & 0x0040) out.powerW = r.s16();
    if (flags & 0x0080) out.averagePowerW = r.s16();
    if (flags & 0x0100) {
      out.totalEnergyKcal = r.u16();
      out.energyPerHourKcal = r.u16();
      out.energyPerMinuteKcal = r.u8();
    }
    if (flags & 0x0200) out.heartRateBpm = r.u8();
    if (flags & 0x0400) out.metabolicEquivalent = r.u8() / 10;
    if (flags & 0x0800) out.elapsedTimeS = r.u16();
    if (flags & 0x1000) out.remainingTimeS = r.u16();
    return out;
  }

  // Heart Rate Measurement (0x2A37): an 8- or 16-bit rate, then energy expended and RR intervals when flagged.
  function decodeHeartRateMeasurement(bytes) {
    const r = reader(bytes);
    const flags = r.u8();
    const out = { heartRateBpm: flags & 0x01 ? r.u16() : r.u8() };
    const contact = (flags >> 1) & 0x03;
    if (contact >= 2) out.contact = contact === 3;
    if (flags & 0x08) out.energyExpendedKj = r.u16();
    if (flags & 0x10) {
      out.rrIntervalsS = [];
      while (r.left() >= 2) out.rrIntervalsS.push(r.u16() / 1024);
    }
    return out;
  }

  global.demoDecoders = { decodeIndoorBikeData, decodeHeartRateMeasurement };
})(globalThis);
