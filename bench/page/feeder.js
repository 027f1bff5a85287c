// Worker: sends whole-state "state-update" payloads as JSON text at a fixed
// rate, each moving one price, on its own thread (as the native side would).
// The main thread hands each text to the bridge's event entry point.
'use strict';
let timer = null;
onmessage = (msg) => {
  const m = msg.data;
  if (m.stop) {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    return;
  }
  // m.parts[k] = [before bid, between bid and timestamp, after timestamp] for
  // moving symbol k; m.bases[k] its starting bid.
  const period = 1000 / m.rate;
  const start = performance.now();
  let i = 0;
  const tick = () => {
    if (i >= m.count) return; // a fixed number: a page that falls behind still drains in finite time
    const due = start + i * period;
    while (performance.now() >= due) {
      const k = i % m.parts.length;
      const [a, b, c] = m.parts[k];
      const bid = m.bases[k] + (i % 50000) * 0.01;
      postMessage('{"state":' + a + bid.toFixed(2) + b + String(Date.now()) + c + '}');
      i++;
      break;
    }
    timer = setTimeout(tick, Math.max(0, start + i * period - performance.now()));
  };
  tick();
};
