// Worker: sends whole-state "state-update" payloads as JSON text at a fixed
// rate, each moving one price, on its own thread (as the native side would).
// With a market template it also sends the watched symbol's Level 2 book
// ("depth-update") and one print ("time-and-sales") at their own rate.
// The main thread hands each text to the bridge's event entry point.
//
// States: mode "shell" (default) does what the window's event sink does: one
// delivery in the page at a time (the page answers each), a state that arrives
// meanwhile waits and is replaced by the next (this workload never changes
// orders or locates), and large members the page already keeps are named
// instead of sent again (bridge.js __velmoraDeliver). Each delivery goes as the
// text of the script's argument; the page reads it with JSON.parse, as the
// engine reads the script's literal. Mode "all" sends every state whole as
// JSON text, at once.
'use strict';
let timers = [];
let inFlight = false;
let waiting = null;
const kept = new Map(); // member name → id the page keeps it under
let nextId = 1;

function delivery(m, prices) {
  const parts = [m.head];
  const member = (name, text) => {
    if (kept.has(name) && name !== 'prices') return `["${name}",${kept.get(name)}]`;
    const id = nextId++;
    kept.set(name, id);
    return `["${name}",${id},${text}]`;
  };
  for (const name of ['positions', 'orders', 'instruments']) parts.push(member(name, m.members[name]));
  parts.push(member('prices', prices));
  parts.push(m.tail);
  parts.push(member('short_locate_requests', m.members.short_locate_requests));
  return '[["state-update",null,[' + parts.join(',') + ']]]';
}

// Every tick rewrites the whole book around a moving inside bid; `i` also
// varies the sizes so that each book differs from the last.
function depthText(m, i) {
  const bid = m.base + (i % 50000) * 0.01;
  const level = (price, k) => ({
    price: Math.round(price * 100) / 100,
    size: 100 * (1 + ((i + k) % 9)),
    makers: m.makers.slice(0, 1 + ((i + k) % 3)).map((name, j) => ({ name, size: 100 * (1 + j) })),
  });
  const bids = [];
  const asks = [];
  for (let k = 0; k < m.levels; k++) {
    bids.push(level(bid - k * 0.01, k));
    asks.push(level(bid + 0.02 + k * 0.01, k + 5));
  }
  return { text: JSON.stringify({ symbol: m.symbol, bids, asks }), best: bids[0].price.toFixed(2) };
}

function printText(m, i) {
  const bid = m.base + (i % 50000) * 0.01;
  const atAsk = i % 2 === 0;
  return JSON.stringify({
    prints: [{
      symbol: m.symbol, timeMs: Date.now(), price: atAsk ? bid + 0.02 : bid, size: 100 * (1 + (i % 7)),
      exchange: m.exchanges[i % m.exchanges.length], bid, ask: bid + 0.02,
    }],
  });
}

// Calls `each(i)` `count` times at `rate` per second, on its own timer.
function paced(rate, count, each) {
  const period = 1000 / rate;
  const start = performance.now();
  let i = 0;
  const slot = timers.length;
  const tick = () => {
    if (i >= count) return; // a fixed number: a page that falls behind still drains in finite time
    if (performance.now() >= start + i * period) {
      each(i);
      i++;
    }
    timers[slot] = setTimeout(tick, Math.max(0, start + i * period - performance.now()));
  };
  timers.push(null);
  tick();
}

onmessage = (msg) => {
  const m = msg.data;
  if (m.delivered) {
    inFlight = false;
    if (waiting !== null) {
      const text = waiting;
      waiting = null;
      inFlight = true;
      postMessage({ name: 'state-update', delivery: text });
    }
    return;
  }
  if (m.stop) {
    for (const t of timers) if (t !== null) clearTimeout(t);
    timers = [];
    return;
  }
  // m.parts[k] = [before bid, between bid and timestamp, after timestamp] for
  // moving symbol k; m.bases[k] its starting bid.
  paced(m.rate, m.count, (i) => {
    const k = i % m.parts.length;
    const [a, b, c] = m.parts[k];
    const bid = m.bases[k] + (i % 50000) * 0.01;
    const text = a + bid.toFixed(2) + b + String(Date.now()) + c;
    if (m.mode === 'all') {
      postMessage({ name: 'state-update', text: '{"state":' + text + '}' });
    } else if (inFlight) {
      waiting = delivery(m, text);
    } else {
      inFlight = true;
      postMessage({ name: 'state-update', delivery: delivery(m, text) });
    }
  });
  if (m.market) {
    const mk = m.market;
    const count = Math.round((m.count * mk.rate) / m.rate);
    paced(mk.rate, count, (i) => {
      const d = depthText(mk, i);
      postMessage({ name: 'depth-update', text: d.text, best: d.best, sent: Date.now() });
      postMessage({ name: 'time-and-sales', text: printText(mk, i) });
    });
  }
};
