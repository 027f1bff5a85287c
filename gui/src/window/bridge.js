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
      const set = listeners.get(name);
      if (!set) continue;
      for (const h of Array.from(set)) {
        try {
          h({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  window.invoke = invoke;
  window.listen = listen;
  Object.defineProperty(window, '__velmoraEmit', {
    value: emit, writable: false, enumerable: false, configurable: false,
  });
})();
