/*
 * Velocanto page bridge.
 *
 * Injected at document start into the top frame. Defines window.native, through which the page sends requests to
 * the program (invoke) and subscribes to its events (listen), and sets window.isNative. The program answers by
 * evaluating native._resolve(id, ok, data) and native._emit(event, payload) in the page.
 */
(function () {
  'use strict';

  // Another script got here first (or this one ran already): leave it alone.
  if (window.native) {
    return;
  }

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const post = window.ipc
    ? function (message) { window.ipc.postMessage(message); }
    : function (message) { window.webkit.messageHandlers.native.postMessage(message); };

  // The byteLength getter throws for anything but an ArrayBuffer, which also recognises buffers made in other
  // frames, where instanceof would not.
  const bufferByteLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  function isArrayBuffer(value) {
    if (value === null || typeof value !== 'object') {
      return false;
    }
    try {
      bufferByteLength.call(value);
      return true;
    } catch (err) {
      return false;
    }
  }

  // Byte buffers and their views travel as arrays of byte numbers, in memory order.
  function bytes(key, value) {
    if (isArrayBuffer(value)) {
      return Array.from(new Uint8Array(value));
    }
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return value;
  }

  function invoke(cmd, args) {
    if (args === undefined) {
      args = {};
    }
    return new Promise(function (resolve, reject) {
      const id = nextId;
      nextId += 1;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(JSON.stringify({ id: id, cmd: cmd, args: args }, bytes));
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function listen(event, handler) {
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
    }
    handlers.add(handler);
    return function () {
      handlers.delete(handler);
    };
  }

  function _resolve(id, ok, data) {
    const entry = pending.get(id);
    if (!entry) {
      return;
    }
    pending.delete(id);
    if (ok) {
      entry.resolve(data);
    } else {
      entry.reject(new Error(data));
    }
  }

  function _emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) {
      return;
    }
    // A Set's iterator is live: handlers added now are reached, removed ones are skipped.
    for (const handler of handlers) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`[native] ${event} listener threw`, err);
      }
    }
  }

  window.isNative = true;
  window.native = {
    platform: '__PLATFORM__',
    version: '__VERSION__',
    invoke: invoke,
    listen: listen,
    _resolve: _resolve,
    _emit: _emit,
  };
})();
