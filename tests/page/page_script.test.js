// The page script, run with vm against a small fake window: a fresh global per document, a fake window.ipc that
// records what is posted, and a console that records errors.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPT_PATH = process.env.VELOCANTO_PAGE_SCRIPT || path.join(__dirname, '..', '..', 'resources', 'page.js');
const TEMPLATE = fs.readFileSync(SCRIPT_PATH, 'utf8');
const SOURCE = TEMPLATE.replace("'__PLATFORM__'", "'linux'").replace("'__VERSION__'", "'1.1.0'");

// One document. `channel` is 'ipc' (window.ipc, as the program provides), 'webkit' (the fallback handler only),
// 'both' or 'none'. `before` runs in the document before the page script.
function makeDocument({ channel = 'ipc', before = '' } = {}) {
  const posted = [];
  const fallbackPosted = [];
  const consoleErrors = [];
  const context = vm.createContext({});
  context.console = { error: (...args) => consoleErrors.push(args), log() {}, warn() {} };
  vm.runInContext('globalThis.window = globalThis;', context);
  if (channel === 'ipc' || channel === 'both') {
    context.ipc = Object.freeze({ postMessage: (x) => { posted.push(x); } });
  }
  if (channel === 'webkit' || channel === 'both') {
    context.webkit = { messageHandlers: { native: { postMessage: (x) => { fallbackPosted.push(x); } } } };
  }
  if (before) vm.runInContext(before, context);
  const doc = {
    context,
    posted,
    fallbackPosted,
    consoleErrors,
    run: () => vm.runInContext(SOURCE, context, { filename: 'page.js' }),
    eval: (code) => vm.runInContext(code, context),
    get native() { return context.native; },
    requests: () => posted.map((text) => JSON.parse(text)),
  };
  doc.run();
  return doc;
}

// Lets pending promise reactions run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// Watches a promise from the moment it is made, so a rejection is never left unhandled.
const outcomes = new WeakMap();
function watch(promise) {
  outcomes.set(promise, 'pending');
  promise.then((v) => outcomes.set(promise, { ok: v }), (e) => outcomes.set(promise, { err: e }));
  return promise;
}

// 'pending', { ok: value } or { err: error }, once pending reactions have run.
async function stateOf(promise) {
  assert.ok(outcomes.has(promise), 'watch() the promise when it is made');
  await settle();
  return outcomes.get(promise);
}

test('the template holds each placeholder once, in single quotes, and begins with a block comment', () => {
  for (const placeholder of ['__PLATFORM__', '__VERSION__']) {
    assert.equal(TEMPLATE.split(placeholder).length - 1, 1, placeholder);
    assert.ok(TEMPLATE.includes(`'${placeholder}'`), placeholder);
  }
  assert.match(TEMPLATE, /^\/\*/);
});

test('defines window.isNative and window.native with its members', () => {
  const doc = makeDocument();
  assert.equal(doc.eval('window.isNative'), true);
  assert.equal(doc.native.platform, 'linux');
  assert.equal(doc.native.version, '1.1.0');
  for (const name of ['invoke', 'listen', '_resolve', '_emit']) {
    assert.equal(typeof doc.native[name], 'function', name);
  }
  // The private state stays private: nothing else lands on the global.
  const own = Object.keys(doc.context).sort();
  assert.deepEqual(own, ['console', 'ipc', 'isNative', 'native', 'window']);
});

test('requests are numbered from 1 and posted as compact JSON of id, cmd, args in that order', () => {
  const doc = makeDocument();
  doc.native.invoke('start_scan', { services: ['1826'], timeout: 5 });
  doc.native.invoke('stop_scan');
  doc.native.invoke('Get_Connected_Devices', []);
  assert.deepEqual(doc.posted, [
    '{"id":1,"cmd":"start_scan","args":{"services":["1826"],"timeout":5}}',
    '{"id":2,"cmd":"stop_scan","args":{}}',
    '{"id":3,"cmd":"Get_Connected_Devices","args":[]}',
  ]);
  // A new document starts again at 1.
  const next = makeDocument();
  next.native.invoke('x');
  assert.equal(next.requests()[0].id, 1);
});

test('args: omitted or undefined become {}, null and other values stay as they are', () => {
  const cases = [
    ['omitted', (n) => n.invoke('c'), '{}'],
    ['undefined', (n) => n.invoke('c', undefined), '{}'],
    ['null', (n) => n.invoke('c', null), 'null'],
    ['false', (n) => n.invoke('c', false), 'false'],
    ['zero', (n) => n.invoke('c', 0), '0'],
    ['empty text', (n) => n.invoke('c', ''), '""'],
    ['array', (n) => n.invoke('c', ['AA:BB', 1, true]), '["AA:BB",1,true]'],
    ['nested', (n) => n.invoke('c', { a: { b: [null, 'x'] } }), '{"a":{"b":[null,"x"]}}'],
  ];
  for (const [name, call, argsText] of cases) {
    const doc = makeDocument();
    call(doc.native);
    assert.equal(doc.posted[0], `{"id":1,"cmd":"c","args":${argsText}}`, name);
  }
});

test('byte buffers and every kind of view are sent as the bytes they cover, in memory order', () => {
  // Each case builds its value from the constructors it is given, so it runs with the page's own and with a
  // foreign realm's (a buffer made in another frame).
  const cases = [
    ['Uint8Array', (G) => new G.Uint8Array([1, 2, 255]), [1, 2, 255]],
    ['ArrayBuffer', (G) => new G.Uint8Array([1, 2, 255]).buffer, [1, 2, 255]],
    ['empty ArrayBuffer', (G) => new G.ArrayBuffer(0), []],
    ['view on part of a buffer', (G) => new G.Uint8Array(new G.Uint8Array([9, 1, 2, 255, 9]).buffer, 1, 3),
      [1, 2, 255]],
    ['Uint16Array of one element', (G) => { const a = new G.Uint16Array(1); new G.DataView(a.buffer).setUint16(0, 0x0102, true); return a; },
      [2, 1]],
    ['Int8Array', (G) => new G.Int8Array([-1, -128, 127]), [255, 128, 127]],
    ['Uint8ClampedArray', (G) => new G.Uint8ClampedArray([0, 300]), [0, 255]],
    ['Float32Array', (G) => new G.Float32Array([1]), [0, 0, 128, 63]],
    ['DataView on part of a buffer', (G) => new G.DataView(new G.Uint8Array([7, 8, 9, 10]).buffer, 1, 2), [8, 9]],
    ['Uint32Array on an offset', (G) => new G.Uint32Array(new G.Uint8Array([0, 0, 0, 0, 1, 2, 3, 4]).buffer, 4, 1),
      [1, 2, 3, 4]],
  ];
  for (const realm of ['page', 'foreign']) {
    for (const [name, make, expected] of cases) {
      const doc = makeDocument();
      const G = realm === 'page' ? doc.eval('globalThis') : globalThis;
      doc.native.invoke('write_value', { value: make(G) });
      assert.deepEqual(doc.requests()[0].args.value, expected, `${name} (${realm})`);
    }
  }
});

test('bytes are replaced at any depth and as the whole of args', () => {
  const doc = makeDocument();
  const value = new Uint8Array([1, 2, 255]);
  doc.native.invoke('a', value);
  doc.native.invoke('b', { outer: [{ inner: value }, value.buffer], n: 3 });
  doc.native.invoke('c', ['AA:BB:CC:DD:EE:FF', 'svc', 'chr', new Uint8Array(value.buffer, 2, 1)]);
  assert.deepEqual(doc.posted, [
    '{"id":1,"cmd":"a","args":[1,2,255]}',
    '{"id":2,"cmd":"b","args":{"outer":[{"inner":[1,2,255]},[1,2,255]],"n":3}}',
    '{"id":3,"cmd":"c","args":["AA:BB:CC:DD:EE:FF","svc","chr",[255]]}',
  ]);
});

test('a look-alike of a buffer is not taken for one', () => {
  const doc = makeDocument();
  const fake = { byteLength: 2, buffer: [1, 2], [Symbol.toStringTag]: 'ArrayBuffer' };
  doc.native.invoke('c', { fake });
  assert.deepEqual(doc.requests()[0].args.fake, { byteLength: 2, buffer: [1, 2] });
});

test('_resolve settles the matching request; unknown and settled numbers are ignored', async () => {
  const doc = makeDocument();
  const n = doc.native;
  const first = watch(n.invoke('one'));
  const second = watch(n.invoke('two'));
  const third = watch(n.invoke('three'));
  // Replies may come in any order; each reaches its own request.
  n._resolve(3, true, { devices: [] });
  n._resolve(1, false, 'Device not found: scan first');
  assert.equal(n._resolve(99, true, 'nobody'), undefined);
  n._resolve(0, true, 'nobody');
  assert.equal(await stateOf(second), 'pending');
  n._resolve(2, true, null);

  assert.deepEqual((await stateOf(third)).ok, { devices: [] });
  assert.equal((await stateOf(second)).ok, null);
  const rejected = (await stateOf(first)).err;
  assert.equal(rejected.message, 'Device not found: scan first');
  assert.ok(rejected instanceof doc.eval('Error'), 'an Error of the page');

  // Settled numbers: a second reply changes nothing and does not throw.
  n._resolve(1, true, 'late');
  n._resolve(3, false, 'late');
  assert.equal((await stateOf(first)).err, rejected);
  assert.deepEqual((await stateOf(third)).ok, { devices: [] });
});

test('_resolve: truthy and falsy flags, and failure texts kept exactly', async () => {
  const doc = makeDocument();
  const n = doc.native;
  const texts = ['', 'quote " backslash \\ newline \n tab \t', 'Invalid arguments: missing field `fullscreen`'];
  const failures = texts.map(() => watch(n.invoke('f')));
  texts.forEach((text, i) => n._resolve(i + 1, 0, text));
  for (let i = 0; i < texts.length; i++) {
    assert.equal((await stateOf(failures[i])).err.message, texts[i]);
  }
  const ok = watch(n.invoke('g'));
  n._resolve(texts.length + 1, 1, false);
  assert.deepEqual(await stateOf(ok), { ok: false });
});

test('a request stays pending until its reply comes', async () => {
  const doc = makeDocument();
  const p = watch(doc.native.invoke('connect', { deviceId: 'AA:BB:CC:DD:EE:FF' }));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(await stateOf(p), 'pending');
});

test('a throw while writing or posting rejects the promise with that error; numbers are not reused', async () => {
  const doc = makeDocument();
  const n = doc.native;
  const cyclic = {};
  cyclic.self = cyclic;
  const big = watch(n.invoke('c', { n: 10n }));
  const loop = watch(n.invoke('c', cyclic));
  const badJson = watch(n.invoke('c', { toJSON() { throw new RangeError('no JSON here'); } }));
  assert.equal((await stateOf(big)).err.name, 'TypeError');
  assert.equal((await stateOf(loop)).err.name, 'TypeError');
  assert.equal((await stateOf(badJson)).err.message, 'no JSON here');
  assert.equal(doc.posted.length, 0);

  n.invoke('after');
  assert.equal(doc.requests()[0].id, 4);

  // A channel that throws.
  const failing = makeDocument({ channel: 'none', before: 'window.ipc = { postMessage() { throw new Error("gone"); } };' });
  const p = watch(failing.native.invoke('x'));
  assert.equal((await stateOf(p)).err.message, 'gone');
  // A reply for that number afterwards is ignored.
  failing.native._resolve(1, true, 'late');
  assert.equal((await stateOf(p)).err.message, 'gone');
});

test('listen: a handler is held once per event, the remover stops it and is harmless twice', () => {
  const doc = makeDocument();
  const n = doc.native;
  const calls = [];
  const handler = (p) => calls.push(['h', p]);
  const other = (p) => calls.push(['o', p]);
  const removeFirst = n.listen('notifyValue', handler);
  const removeSecond = n.listen('notifyValue', handler);
  n.listen('notifyValue', other);
  n.listen('dropout', handler);
  n._emit('notifyValue', 1);
  assert.deepEqual(calls, [['h', 1], ['o', 1]]);

  calls.length = 0;
  assert.equal(removeFirst(), undefined);
  removeFirst();
  removeSecond();
  n._emit('notifyValue', 2);
  n._emit('dropout', 3);
  assert.deepEqual(calls, [['o', 2], ['h', 3]], 'removed from its event only');

  // Added again after removal: it is called again, now after `other`.
  calls.length = 0;
  n.listen('notifyValue', handler);
  n._emit('notifyValue', 4);
  assert.deepEqual(calls, [['o', 4], ['h', 4]]);
});

test('_emit calls handlers in the order added; nobody listening does nothing', () => {
  const doc = makeDocument();
  const n = doc.native;
  const order = [];
  for (const name of ['a', 'b', 'c']) n.listen('deviceDiscovered', (p) => order.push([name, p]));
  const payload = { deviceId: 'AA:BB:CC:DD:EE:FF', name: 'Bike' };
  assert.equal(n._emit('deviceDiscovered', payload), undefined);
  assert.deepEqual(order, [['a', payload], ['b', payload], ['c', payload]]);
  assert.equal(order[0][1], payload, 'the payload itself is passed');
  assert.equal(n._emit('nobodyListens', {}), undefined);
  assert.equal(doc.consoleErrors.length, 0);
});

test('a throwing handler is reported on the console and the others still run', () => {
  const doc = makeDocument();
  const n = doc.native;
  const seen = [];
  const thrown = new Error('boom');
  n.listen('dropout', () => seen.push(1));
  n.listen('dropout', () => { throw thrown; });
  n.listen('dropout', () => { throw 'a plain text'; });
  n.listen('dropout', () => seen.push(4));
  n._emit('dropout', { deviceId: 'X' });
  assert.deepEqual(seen, [1, 4]);
  assert.deepEqual(doc.consoleErrors, [
    ['[native] dropout listener threw', thrown],
    ['[native] dropout listener threw', 'a plain text'],
  ]);
});

test('the walk over the handlers is live', () => {
  const doc = makeDocument();
  const n = doc.native;
  const seen = [];
  let removeLast;
  const late = () => seen.push('late');
  n.listen('e', () => {
    seen.push('first');
    n.listen('e', late); // added during the emit: called in it
    removeLast(); // removed before its turn: not called
  });
  removeLast = n.listen('e', () => seen.push('removed'));
  n._emit('e', null);
  assert.deepEqual(seen, ['first', 'late']);
});

test('running again in the same document changes nothing', async () => {
  const doc = makeDocument();
  const before = doc.native;
  const invoke = before.invoke;
  const p = watch(before.invoke('one'));
  doc.run();
  assert.equal(doc.native, before);
  assert.equal(doc.native.invoke, invoke);
  doc.native.invoke('two');
  assert.deepEqual(doc.requests().map((r) => r.id), [1, 2], 'the numbering goes on');
  doc.native._resolve(1, true, 'kept');
  assert.deepEqual(await stateOf(p), { ok: 'kept' });
});

test('a page that defined window.native first keeps it, and isNative stays unset', () => {
  for (const value of ['{ mine: true }', '"text"', '1', 'function () {}']) {
    const doc = makeDocument({ before: `window.native = ${value};` });
    assert.equal(doc.eval('typeof window.isNative'), 'undefined', value);
    assert.equal(doc.eval(`JSON.stringify(window.native) === JSON.stringify(${value})`), true, value);
    assert.equal(doc.posted.length, 0);
  }
  // Falsy values do not count as defined.
  for (const value of ['null', 'false', '0', '""']) {
    const doc = makeDocument({ before: `window.native = ${value};` });
    assert.equal(doc.native.platform, 'linux', value);
    assert.equal(doc.eval('window.isNative'), true, value);
  }
});

test('posting channel: window.ipc first, the "native" message handler without it, and a missing one rejects',
  async () => {
    const both = makeDocument({ channel: 'both' });
    both.native.invoke('a');
    assert.equal(both.posted.length, 1);
    assert.equal(both.fallbackPosted.length, 0);

    const fallback = makeDocument({ channel: 'webkit' });
    fallback.native.invoke('a', { x: new Uint8Array([5]) });
    assert.deepEqual(fallback.fallbackPosted, ['{"id":1,"cmd":"a","args":{"x":[5]}}']);

    const falsy = makeDocument({ channel: 'webkit', before: 'window.ipc = 0;' });
    falsy.native.invoke('a');
    assert.equal(falsy.fallbackPosted.length, 1);

    // The choice is made once, when the script starts.
    fallback.context.ipc = { postMessage: () => { throw new Error('not chosen'); } };
    fallback.native.invoke('b');
    assert.equal(fallback.fallbackPosted.length, 2);

    const none = makeDocument({ channel: 'none' });
    const p = watch(none.native.invoke('a'));
    const outcome = await stateOf(p);
    assert.ok(outcome.err, 'rejected');
    assert.equal(outcome.err.name, 'TypeError');
    assert.ok((await stateOf(watch(none.native.invoke('b')))).err, 'every request rejects');
  });
