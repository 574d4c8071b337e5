// The page side of the benchmarks: timed loops over window.native, and a notifyValue recorder whose numbers are
// summarised here so only a few figures travel back to the runner. Times are performance.now() milliseconds.
(function () {
  'use strict';

  function percentile(sorted, p) {
    if (sorted.length === 0) return null;
    const rank = Math.max(1, Math.ceil(p * sorted.length));
    return sorted[Math.min(sorted.length, rank) - 1];
  }

  function summary(values) {
    const sorted = Float64Array.from(values).sort();
    let sum = 0;
    for (let i = 0; i < sorted.length; i += 1) sum += sorted[i];
    return {
      n: sorted.length,
      min: sorted.length ? sorted[0] : null,
      p50: percentile(sorted, 0.5),
      p99: percentile(sorted, 0.99),
      max: sorted.length ? sorted[sorted.length - 1] : null,
      mean: sorted.length ? sum / sorted.length : null,
    };
  }

  // The smallest non-zero step performance.now() takes.
  function clockStep() {
    let step = Infinity;
    let last = performance.now();
    for (let i = 0; i < 200000 && step > 0.001; i += 1) {
      const now = performance.now();
      if (now !== last) {
        step = Math.min(step, now - last);
        last = now;
      }
    }
    return step;
  }

  async function sequential(cmd, args, count) {
    const latencies = new Float64Array(count);
    let failures = 0;
    let lastError = null;
    const start = performance.now();
    for (let i = 0; i < count; i += 1) {
      const t0 = performance.now();
      try {
        await window.native.invoke(cmd, args);
      } catch (err) {
        failures += 1;
        lastError = String(err && err.message);
      }
      latencies[i] = performance.now() - t0;
    }
    const elapsed = performance.now() - start;
    const result = summary(latencies);
    result.ms = elapsed;
    result.perSecond = (count * 1000) / elapsed;
    result.failures = failures;
    result.lastError = lastError;
    return result;
  }

  async function concurrent(cmd, args, count) {
    let failures = 0;
    let lastError = null;
    const promises = new Array(count);
    const t0 = performance.now();
    for (let i = 0; i < count; i += 1) {
      promises[i] = window.native.invoke(cmd, args).then(null, function (err) {
        failures += 1;
        lastError = String(err && err.message);
      });
    }
    await Promise.all(promises);
    const elapsed = performance.now() - t0;
    return { n: count, ms: elapsed, perSecond: (count * 1000) / elapsed, failures: failures, lastError: lastError };
  }

  // Maps performance.now() to CLOCK_MONOTONIC milliseconds: the runner's server answers /__bench/clock with its
  // monotonic time; the exchange with the shortest round trip bounds the error by half of that round trip.
  async function calibrate(rounds) {
    let best = null;
    for (let i = 0; i < rounds; i += 1) {
      const t0 = performance.now();
      const response = await fetch('/__bench/clock', { cache: 'no-store' });
      const text = await response.text();
      const t1 = performance.now();
      const serverMs = Number(JSON.parse(text).monotonic_ns) / 1e6;
      if (best === null || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: serverMs - (t0 + t1) / 2 };
    }
    return best;
  }

  let recorder = null;
  let unlisten = null;

  function onNotify(payload) {
    const received = performance.now();
    const r = recorder;
    if (r === null || payload.characteristicUuid !== r.characteristic) return;
    const v = payload.value;
    if (v.length < 12) {
      r.short += 1;
      return;
    }
    const i = r.n;
    if (i >= r.capacity) {
      r.overflow += 1;
      return;
    }
    r.received[i] = received;
    // Send time: CLOCK_MONOTONIC nanoseconds, little-endian (exact in a double below 2^53 ns, about 104 days).
    r.sent[i] = v[0] + v[1] * 0x100 + v[2] * 0x10000 + v[3] * 0x1000000 +
        (v[4] + v[5] * 0x100 + v[6] * 0x10000 + v[7] * 0x1000000) * 0x100000000;
    r.seq[i] = (v[8] | (v[9] << 8) | (v[10] << 16) | (v[11] << 24)) >>> 0;
    r.n = i + 1;
  }

  function notifyBegin(characteristic, capacity) {
    recorder = {
      characteristic: characteristic,
      capacity: capacity,
      received: new Float64Array(capacity),
      sent: new Float64Array(capacity),
      seq: new Uint32Array(capacity),
      n: 0,
      short: 0,
      overflow: 0,
    };
    if (unlisten === null) unlisten = window.native.listen('notifyValue', onNotify);
    return true;
  }

  function notifyCount() {
    return recorder === null ? 0 : recorder.n;
  }

  // total: the number of values the stream scheduled; offset: calibrate()'s offset (monotonic ms - page ms).
  function notifyEnd(total, offset) {
    const r = recorder;
    recorder = null;
    const seen = new Uint8Array(total);
    let distinct = 0;
    let duplicates = 0;
    let outOfRange = 0;
    let reordered = 0;
    let lastSeq = -1;
    const latencies = new Float64Array(r.n);
    for (let i = 0; i < r.n; i += 1) {
      const s = r.seq[i];
      if (s < lastSeq) reordered += 1;
      lastSeq = s;
      if (s >= total) {
        outOfRange += 1;
      } else if (seen[s]) {
        duplicates += 1;
      } else {
        seen[s] = 1;
        distinct += 1;
      }
      latencies[i] = r.received[i] + offset - r.sent[i] / 1e6;
    }
    const span = r.n > 1 ? r.received[r.n - 1] - r.received[0] : 0;
    return {
      delivered: r.n,
      distinct: distinct,
      lost: total - distinct,
      duplicates: duplicates,
      outOfRange: outOfRange,
      reordered: reordered,
      short: r.short,
      overflow: r.overflow,
      receiveRate: span > 0 ? ((r.n - 1) * 1000) / span : null,
      latency: summary(latencies),
    };
  }

  window.bench = {
    info: function () {
      return { isolated: self.crossOriginIsolated === true, step: clockStep(), native: !!window.native };
    },
    sequential: sequential,
    concurrent: concurrent,
    calibrate: calibrate,
    notifyBegin: notifyBegin,
    notifyCount: notifyCount,
    notifyEnd: notifyEnd,
  };
})();
