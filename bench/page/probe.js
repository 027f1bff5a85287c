// Measurement probe loaded into the page under test (headless Chromium or the
// real window). It only observes: frame times, the latency from a hotkey's
// keydown to its place_order call, and from a moving quote's emission to the
// order bar showing it. It needs the bridge's window.invoke / window.listen.
(() => {
  'use strict';
  if (window.__probe) return;
  const probe = {
    frames: [],
    keyToOrder: [],
    quoteToText: [],
    depthToText: [],
    running: false,
    lastKeyTs: null,
    pendingBids: new Map(),
    pendingBooks: new Map(), // inside bid text → emission time of the book that has it
    orderTimes: [], // wall-clock ms of each place_order call
    orderDates: [], // and Date.now() then, to check the clocks against another process's
  };
  window.__probe = probe;

  // Hotkey keydown: the event's own timestamp is when the input event was
  // created, so queueing behind page work counts.
  window.addEventListener('keydown', (e) => {
    if (e.key === 'F2') probe.lastKeyTs = e.timeStamp;
  }, true);

  const wrapInvoke = () => {
    const inner = window.invoke;
    if (typeof inner !== 'function' || inner.__probed) return;
    const wrapped = (command, args) => {
      if (command === 'place_order' && probe.running) {
        probe.orderTimes.push(probe.wallClock());
        probe.orderDates.push(Date.now());
      }
      if (command === 'place_order' && probe.lastKeyTs !== null) {
        if (probe.running) probe.keyToOrder.push(performance.now() - probe.lastKeyTs);
        probe.lastKeyTs = null;
      }
      return inner(command, args);
    };
    wrapped.__probed = true;
    window.invoke = wrapped;
  };
  wrapInvoke();

  // The moving quote of the order bar's symbol carries its emission time (ms
  // since the epoch) in `timestamp`; remember it per bid text until shown.
  probe.watch = (symbol) => {
    window.listen('state-update', (e) => {
      const q = e && e.payload && e.payload.state && e.payload.state.prices && e.payload.state.prices[symbol];
      if (!q || typeof q.bid !== 'number' || typeof q.timestamp !== 'number') return;
      if (q.timestamp < Date.now() - 60000) return; // the reference state's own quote, not a moving one
      const text = q.bid.toFixed(2);
      if (!probe.pendingBids.has(text)) probe.pendingBids.set(text, q.timestamp);
    });
    const line = document.getElementById('ob-quote');
    new MutationObserver(() => {
      const bid = line.querySelector('.bid');
      if (!bid) return;
      const sent = probe.pendingBids.get(bid.textContent);
      if (sent === undefined) return;
      const now = Date.now();
      for (const [k, v] of probe.pendingBids) if (v <= sent) probe.pendingBids.delete(k);
      if (probe.running) probe.quoteToText.push(now - sent);
    }).observe(line, { childList: true, subtree: true, characterData: true });
  };

  // The same for a market whose prices come back to earlier values (a random
  // walk by the cent): the order bar's whole line (bid/ask/last) is matched to
  // the latest quote that had it, not to the first. `lineLag` holds
  // [wall-clock ms shown, ms since the quote's timestamp] for every change.
  probe.lineLag = [];
  probe.watchLine = (symbol) => {
    const pending = []; // { text, sent } in arrival order
    const line = document.getElementById('ob-quote');
    const lineText = () => ['.bid', '.ask', '.last'].map((c) => {
      const el = line.querySelector(c);
      return el ? el.textContent : '';
    }).join('/');
    const fmt = (v) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(2) : '');
    window.listen('state-update', (e) => {
      const q = e && e.payload && e.payload.state && e.payload.state.prices && e.payload.state.prices[symbol];
      if (!q || typeof q.timestamp !== 'number') return;
      const text = [q.bid, q.ask, q.last].map(fmt).join('/');
      const top = pending[pending.length - 1];
      if (text === (top ? top.text : lineText())) return; // nothing new to show
      pending.push({ text, sent: q.timestamp });
      if (pending.length > 2000) pending.splice(0, 1000);
    });
    new MutationObserver(() => {
      const text = lineText();
      let i = pending.length - 1;
      while (i >= 0 && pending[i].text !== text) i--;
      if (i < 0) return;
      const now = Date.now();
      if (probe.running) probe.lineLag.push([now, now - pending[i].sent]);
      pending.splice(0, i + 1);
    }).observe(line, { childList: true, subtree: true, characterData: true });
  };

  // The Level 2 pane: the inside bid of each book sent (`noteDepth`, with the
  // sender's time) until the ladder's top bid row shows it.
  probe.noteDepth = (best, sent) => {
    if (!probe.pendingBooks.has(best)) probe.pendingBooks.set(best, sent);
  };
  probe.watchLadder = () => {
    const body = document.getElementById('ladder-bids-body');
    new MutationObserver(() => {
      const cell = body.rows.length > 0 ? body.rows[0].cells[0] : null;
      if (!cell) return;
      const sent = probe.pendingBooks.get(cell.textContent);
      if (sent === undefined) return;
      const now = Date.now();
      for (const [k, v] of probe.pendingBooks) if (v <= sent) probe.pendingBooks.delete(k);
      if (probe.running) probe.depthToText.push(now - sent);
    }).observe(body, { childList: true, subtree: true, characterData: true });
  };

  // Wall-clock ms with the monotonic clock's resolution, anchored to Date.now()
  // when the probe starts (the benchmark anchors its own clock the same way):
  // the monotonic and the wall clock drift apart over a long run, and
  // Date.now() alone has whole milliseconds.
  let wallBase = Date.now();
  let perfBase = performance.now();
  probe.wallClock = () => wallBase + (performance.now() - perfBase);

  const onFrame = (t) => {
    if (!probe.running) return;
    probe.frames.push(t);
    requestAnimationFrame(onFrame);
  };
  probe.start = () => {
    wrapInvoke();
    wallBase = Date.now();
    perfBase = performance.now();
    probe.frames = [];
    probe.keyToOrder = [];
    probe.quoteToText = [];
    probe.depthToText = [];
    probe.orderTimes = [];
    probe.orderDates = [];
    probe.lineLag = [];
    probe.running = true;
    requestAnimationFrame(onFrame);
  };
  // Runs a measurement window without any call from outside during it.
  probe.schedule = (startInMs, lengthMs) => {
    setTimeout(() => {
      probe.start();
      setTimeout(() => { probe.result = probe.stop(); }, lengthMs);
    }, startInMs);
  };
  probe.stop = () => {
    probe.running = false;
    const gaps = [];
    for (let i = 1; i < probe.frames.length; i++) gaps.push(probe.frames[i] - probe.frames[i - 1]);
    return JSON.stringify({
      gaps, keyToOrder: probe.keyToOrder, quoteToText: probe.quoteToText, depthToText: probe.depthToText,
      clockDrift: probe.wallClock() - Date.now(),
      orderTimes: probe.orderTimes, orderDates: probe.orderDates, lineLag: probe.lineLag, tapeRows: document.querySelectorAll('#tape-body tr').length,
    });
  };
})();
