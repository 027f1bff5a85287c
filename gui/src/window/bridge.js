// Injected at document start into the app's own page (top frame only). Gives
// the page two globals: invoke(command, args) and listen(event, handler).
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmora;
  if (!channel || typeof window.__velmoraEmit === 'function') {
    return;
  }
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // The native side rejects with an Error whose message is the command's
  // error text; the page expects that text as a plain string.
  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  };

  // Results arrive as JSON text and are parsed here, which keeps the members
  // of objects in the order the native side wrote them.
  function invoke(command, args) {
    let argsJson;
    try {
      argsJson = stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    let sent;
    try {
      sent = post({ command: String(command), args: argsJson });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve(sent).then(
      (text) => (typeof text === 'string' ? parse(text) : text),
      (e) => { throw errorText(e); });
  }

  const listeners = new Map();

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') {
      throw new TypeError('listen: handler must be a function');
    }
    // Wrap so that the same function may be registered twice and each
    // registration is removed on its own.
    const entry = (e) => handler(e);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(entry);
    return () => {
      const s = listeners.get(name);
      if (s) {
        s.delete(entry);
        if (s.size === 0) listeners.delete(name);
      }
    };
  }

  function dispatch(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of Array.from(set)) {
      try {
        h({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Called by the native side with a batch of [name, payload JSON text] pairs,
  // in the order the events were sent. Payloads come as strings and are parsed
  // here: payload text can never become code.
  function emit(batch) {
    for (const [name, text] of batch) {
      let payload;
      try {
        payload = parse(text);
      } catch (e) {
        console.error('velmora: event ' + name + ' has an unreadable payload');
        continue;
      }
      dispatch(name, payload);
    }
  }

  // Whole states. Most of a state is the same from one to the next (one quote
  // moved), so its large members are sent once and afterwards named: the page
  // keeps the last value of each such member under the id the native side gave
  // it, and a state is put together from what is sent and what is kept. Kept
  // values go into every later payload that names them, so they are frozen:
  // no handler can change what another payload carries.
  const kept = new Map(); // member name → { id, value }

  const freeze = (v) => {
    if (v !== null && typeof v === 'object' && !Object.isFrozen(v)) {
      Object.freeze(v);
      for (const k of Object.keys(v)) freeze(v[k]);
    }
    return v;
  };

  const put = (obj, key, value) =>
    Object.defineProperty(obj, key, { value, writable: true, enumerable: true, configurable: true });

  // Whether every member `parts` names is kept (or sent earlier in the batch).
  function complete(batch) {
    const ids = new Map();
    for (const [name, v] of kept) ids.set(name, v.id);
    for (const item of batch) {
      if (item[1] !== null) continue;
      for (const part of item[2]) {
        if (!Array.isArray(part)) continue;
        if (part.length > 2) ids.set(part[0], part[1]);
        else if (ids.get(part[0]) !== part[1]) return false;
      }
    }
    return true;
  }

  // Parts, in the order of the state's text: an object (or its JSON text)
  // holds small members sent in full; [name, id] names a kept member;
  // [name, id, value] or [name, id, null, JSON text] sends a member to keep.
  function assemble(parts) {
    const state = {};
    for (const part of parts) {
      if (!Array.isArray(part)) {
        const members = typeof part === 'string' ? parse(part) : part;
        for (const k of Object.keys(members)) put(state, k, members[k]);
        continue;
      }
      const [name, id] = part;
      if (part.length > 2) {
        const value = freeze(part.length > 3 ? parse(part[3]) : part[2]);
        kept.set(name, { id, value });
      }
      put(state, name, kept.get(name).value);
    }
    return state;
  }

  // A batch of events in the order they were sent: [name, payload JSON text],
  // or [name, null, parts] for a whole state (payload { state }). Returns
  // false, having delivered nothing, when the batch names a member this page
  // does not keep (it was loaded afresh): the native side then sends it whole.
  function deliver(batch) {
    if (!complete(batch)) return false;
    for (const item of batch) {
      if (item[1] !== null) {
        emit([item]);
        continue;
      }
      let payload;
      try {
        payload = { state: assemble(item[2]) };
      } catch (e) {
        console.error('velmora: event ' + item[0] + ' has an unreadable payload');
        continue;
      }
      dispatch(item[0], payload);
    }
    return true;
  }

  window.invoke = invoke;
  window.listen = listen;
  Object.defineProperty(window, '__velmoraEmit', {
    value: emit, writable: false, enumerable: false, configurable: false,
  });
  Object.defineProperty(window, '__velmoraDeliver', {
    value: deliver, writable: false, enumerable: false, configurable: false,
  });
})();
