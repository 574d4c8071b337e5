// The demo ride: finds a fitness machine and a heart-rate sensor through window.native, connects both and shows
// their live values. Reports its state to the demo server (POST /status) so the demo knows what is on screen.
(function () {
  'use strict';

  const uuid16 = (short) => '0000' + short + '-0000-1000-8000-00805f9b34fb';
  const FITNESS_MACHINE = uuid16('1826');
  const HEART_RATE_SERVICE = uuid16('180d');
  const INDOOR_BIKE_DATA = uuid16('2ad2');
  const HEART_RATE_MEASUREMENT = uuid16('2a37');

  const SCAN_AGAIN_MS = 25000; // a scan ends by itself after 30 s
  const RETRY_MS = 3000;
  const STALE_MS = 3000;
  const CHART_SPAN_MS = 60000;
  const RATE_SPAN_MS = 5000;

  const { decodeIndoorBikeData, decodeHeartRateMeasurement } = window.demoDecoders;

  // ---- State ----

  const roles = {
    bike: { key: 'bike', service: FITNESS_MACHINE, deviceId: null, name: null, state: 'searching', arrivals: [] },
    hr: { key: 'hr', service: HEART_RATE_SERVICE, deviceId: null, name: null, state: 'searching', arrivals: [] },
  };
  const known = new Map(); // deviceId -> 'connecting', a role key or 'other'
  const values = { speed: null, cadence: null, power: null, heart: null };
  const updates = { bike: 0, hr: 0 };
  const samples = []; // {t, power, heart}
  let lastError = null;
  let scanTimer = null;
  let scanning = false;

  const $ = (id) => document.getElementById(id);

  function say(text, isError) {
    const el = $('message');
    el.textContent = text;
    el.className = isError ? 'error' : '';
    if (isError) lastError = text;
  }

  function renderDevice(role) {
    const el = $('device-' + role.key);
    el.className = 'device ' + role.state;
    const label = role.name || role.deviceId || '';
    const texts = { searching: 'searching…', connected: label };
    $(role.key + '-name').textContent = texts[role.state];
    const now = performance.now();
    role.arrivals = role.arrivals.filter((t) => now - t <= RATE_SPAN_MS);
    const a = role.arrivals;
    const rate = a.length >= 2 ? ((a.length - 1) * 1000) / (a[a.length - 1] - a[0]) : null;
    $(role.key + '-rate').textContent = role.state === 'connected' && rate ? rate.toFixed(1) + ' Hz' : '';
  }

  function show(id, value, digits) {
    $(id).textContent = value === null || value === undefined ? '–' : value.toFixed(digits);
  }

  function renderValues() {
    show('speed', values.speed, 1);
    show('cadence', values.cadence, 0);
    show('power', values.power, 0);
    show('heart', values.heart, 0);
    const now = performance.now();
    const stale = (role) => !role.arrivals.length || now - role.arrivals[role.arrivals.length - 1] > STALE_MS;
    for (const id of ['tile-speed', 'tile-cadence', 'tile-power']) $(id).classList.toggle('stale', stale(roles.bike));
    $('tile-heart').classList.toggle('stale', stale(roles.hr));
  }

  function drawChart() {
    const canvas = $('chart');
    const ctx = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    ctx.strokeStyle = '#2a313d';
    ctx.lineWidth = 1;
    for (let i = 1; i < 4; i++) {
      ctx.beginPath();
      ctx.moveTo(0, Math.round((h * i) / 4) + 0.5);
      ctx.lineTo(w, Math.round((h * i) / 4) + 0.5);
      ctx.stroke();
    }
    const now = performance.now();
    while (samples.length && now - samples[0].t > CHART_SPAN_MS) samples.shift();
    const line = (key, max, colour) => {
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.beginPath();
      let started = false;
      for (const s of samples) {
        if (s[key] === null) continue;
        const x = w - ((now - s.t) / CHART_SPAN_MS) * w;
        const y = h - 4 - (Math.min(s[key], max) / max) * (h - 8);
        if (started) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        started = true;
      }
      ctx.stroke();
    };
    line('power', 400, '#f4b63f');
    line('heart', 200, '#f0566b');
    ctx.fillStyle = '#8a93a3';
    ctx.font = '12px sans-serif';
    ctx.fillText('400 W · 200 bpm', 6, 14);
  }

  function render() {
    renderDevice(roles.bike);
    renderDevice(roles.hr);
    renderValues();
    drawChart();
  }

  // ---- Reports to the demo server ----

  let reported = '';
  function report() {
    const text = JSON.stringify({
      native: !!window.isNative,
      bike: { state: roles.bike.state, name: roles.bike.name, updates: updates.bike },
      hr: { state: roles.hr.state, name: roles.hr.name, updates: updates.hr },
      shown: {
        speed: $('speed').textContent,
        cadence: $('cadence').textContent,
        power: $('power').textContent,
        heart: $('heart').textContent,
      },
      values: values,
      error: lastError,
    });
    if (text === reported) return;
    reported = text;
    fetch('/status', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text }).catch(() => {});
  }

  // ---- Bridge ----

  const missing = () => Object.values(roles).filter((role) => role.state !== 'connected');

  function scheduleScan(ms) {
    clearTimeout(scanTimer);
    scanTimer = setTimeout(scan, ms);
  }

  function scan() {
    scanTimer = null;
    if (!missing().length) return;
    window.native
      .invoke('start_scan', { filterUuids: [FITNESS_MACHINE, HEART_RATE_SERVICE] })
      .then(() => {
        scanning = true;
        say('Scanning for a fitness machine and a heart-rate sensor…');
        scheduleScan(SCAN_AGAIN_MS);
      })
      .catch((err) => {
        say('Cannot scan: ' + err.message + '; trying again', true);
        scheduleScan(RETRY_MS);
      });
  }

  function stopScan() {
    clearTimeout(scanTimer);
    scanTimer = null;
    if (!scanning) return;
    scanning = false;
    window.native.invoke('stop_scan').catch(() => {});
  }

  function roleOf(info) {
    const services = Object.keys(info.services || {});
    return Object.values(roles).find((role) => services.includes(role.service)) || null;
  }

  function adopt(info) {
    const role = roleOf(info);
    if (!role) {
      known.set(info.deviceId, 'other');
      window.native.invoke('disconnect', { deviceId: info.deviceId }).catch(() => {});
      return;
    }
    if (role.state === 'connected' && role.deviceId !== info.deviceId) {
      // One device per role: the first one stays.
      known.set(info.deviceId, 'other');
      window.native.invoke('disconnect', { deviceId: info.deviceId }).catch(() => {});
      return;
    }
    known.set(info.deviceId, role.key);
    role.deviceId = info.deviceId;
    role.name = info.deviceName;
    role.state = 'connected';
    if (missing().length) {
      say('Connected to ' + (info.deviceName || info.deviceId));
    } else {
      say('Both devices connected');
      stopScan();
    }
    render();
  }

  function onDiscovered(event) {
    if (known.has(event.deviceId)) return;
    known.set(event.deviceId, 'connecting');
    const label = event.deviceName || event.deviceId;
    say('Connecting to ' + label + '…');
    // Which role a device plays shows in its services, known once it is connected.
    window.native
      .invoke('connect', { deviceId: event.deviceId })
      .then(adopt)
      .catch((err) => {
        known.delete(event.deviceId); // a later scan finds it again
        say('Cannot connect ' + label + ': ' + err.message, true);
        scheduleScan(RETRY_MS);
      });
  }

  function onNotify(event) {
    const now = performance.now();
    try {
      if (event.characteristicUuid === INDOOR_BIKE_DATA) {
        const data = decodeIndoorBikeData(event.value);
        if (data.speedKmh !== undefined) values.speed = data.speedKmh;
        if (data.cadenceRpm !== undefined) values.cadence = data.cadenceRpm;
        if (data.powerW !== undefined) values.power = data.powerW;
        updates.bike += 1;
        roles.bike.arrivals.push(now);
      } else if (event.characteristicUuid === HEART_RATE_MEASUREMENT) {
        values.heart = decodeHeartRateMeasurement(event.value).heartRateBpm;
        updates.hr += 1;
        roles.hr.arrivals.push(now);
      } else {
        return;
      }
    } catch (err) {
      say('Malformed value from ' + event.deviceId + ': [' + event.value.join(',') + ']', true);
      return;
    }
    samples.push({ t: now, power: values.power, heart: values.heart });
    render();
  }

  function onDropout(event) {
    known.delete(event.deviceId);
    for (const role of Object.values(roles)) {
      if (role.deviceId !== event.deviceId) continue;
      role.state = 'searching';
      role.arrivals = [];
      if (role.key === 'bike') values.speed = values.cadence = values.power = null;
      else values.heart = null;
    }
    say('Lost ' + event.deviceId + '; scanning again', true);
    render();
    scheduleScan(0);
  }

  function start() {
    if (!window.isNative || !window.native) {
      $('bridge').textContent = 'No native bridge: open this page in velocanto-dev.';
      say('window.native is missing', true);
      report();
      return;
    }
    $('bridge').textContent = 'Bridge ' + window.native.platform + ' ' + window.native.version;
    window.native.listen('deviceDiscovered', onDiscovered);
    window.native.listen('notifyValue', onNotify);
    window.native.listen('dropout', onDropout);
    // After a reload the program may still hold connections; their notifications keep coming.
    window.native
      .invoke('get_connected_devices')
      .then((list) => list.forEach(adopt))
      .catch(() => {})
      .finally(() => scan());
    setInterval(render, 1000);
    setInterval(report, 500);
    render();
  }

  start();
})();
